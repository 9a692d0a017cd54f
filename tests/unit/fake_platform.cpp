/*
 * Answers the Win32, multimedia and C runtime calls of code under test without a real system
 * behind them. Each call first appends its name and arguments to one log as text, then returns
 * what the shared script prescribes or a fixed success. Bytes written and processes started are
 * kept beside the log, and a single last-error value links the failing calls to GetLastError. A
 * test calls Reset, fills in the script, runs the code and then reads back the log and the
 * records. The state is plain globals with no locking.
 */
#include "tests/unit/fake_platform.h"

#include <cstdarg>
#include <cstdio>

namespace fake {

// The answers a test prepares. The fakes read it at the moment of each call, so a change takes
// effect from the next call on.
Script script;

namespace {

std::vector<std::string> calls;
std::vector<std::uint8_t> written;
// Holds failed starts too, so an index here is the number of the attempt.
std::vector<ProcessStart> starts;
// Set by scripted failures, by a successful CreateFileA and by SetLastError; other calls leave it
// as it was.
DWORD lastError = ERROR_SUCCESS;
int polls = 0;

// A player that never ends would hang the test; this many polls end it.
constexpr int RUNAWAY_POLLS = 100000;

// Declared apart from its definition because GCC does not accept the attribute after the
// parameters of a definition. It has the compiler check the arguments against the format.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    // Text past 511 characters is cut off, so a very long argument shortens its log line.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// The quotes tell a null pointer, NULL, from a string that reads "NULL".
std::string Quoted(LPCSTR text) { return text == nullptr ? "NULL" : "\"" + std::string(text) + "\""; }

// A resource name or type: an integer resource as #n, else the string.
std::string ResourceName(LPCSTR name)
{
    // Null is tested first because IS_INTRESOURCE accepts any value below 0x10000, zero included,
    // and would log it as #0.
    if (name != nullptr && IS_INTRESOURCE(name))
        return Format("#%u", static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name)));
    return Quoted(name);
}

void Log(std::string line) { calls.push_back(std::move(line)); }

} // namespace

// Clears the script as well as the records, so it must come before a test's own settings.
void Reset()
{
    script = Script();
    calls.clear();
    written.clear();
    starts.clear();
    lastError = ERROR_SUCCESS;
    polls = 0;
}

// A reference to the live log: later calls add to it and Reset empties it. Copy it to keep a
// snapshot.
const std::vector<std::string>& Calls() { return calls; }

// Matches the start of the line, in call order: "midiInSt" finds both midiInStart and midiInStop,
// and an empty prefix finds everything.
std::vector<std::string> CallsOf(const std::string& prefix)
{
    std::vector<std::string> found;
    for (const auto& call : calls)
        if (call.compare(0, prefix.size(), prefix) == 0)
            found.push_back(call);
    return found;
}

// Leaves out reads and writes of the last error, so that a comparison does not depend on how often
// the code saves or checks it.
std::vector<std::string> Effects()
{
    std::vector<std::string> found;
    for (const auto& call : calls)
        if (call.rfind("GetLastError(", 0) != 0 && call.rfind("SetLastError(", 0) != 0)
            found.push_back(call);
    return found;
}

const std::vector<std::uint8_t>& Written() { return written; }
const std::vector<ProcessStart>& Starts() { return starts; }

// Process and thread handles never coincide: start 0 has 0x1001 and 0x1002, start 1 has 0x1011 and
// 0x1012. A test can thus name a handle before the process is started.
HANDLE ProcessHandle(int start) { return reinterpret_cast<HANDLE>(0x1001 + 0x10 * start); }
HANDLE ThreadHandle(int start) { return reinterpret_cast<HANDLE>(0x1002 + 0x10 * start); }
DWORD ThreadId(int start) { return 7000 + static_cast<DWORD>(start); }
HANDLE FileHandle() { return reinterpret_cast<HANDLE>(0xF11E); }
HMIDIIN MidiHandle(UINT device) { return reinterpret_cast<HMIDIIN>(0x3100 + device); }

// Tests can build expected log lines with this, as the fakes format handles the same way.
std::string Pointer(const void* pointer)
{
    if (pointer == nullptr)
        return "NULL";
    return Format("0x%llx", static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(pointer)));
}

// The window is null, as it is for a message posted to a thread.
MSG Message(UINT message, WPARAM wParam, LPARAM lParam)
{
    return MSG{nullptr, message, wParam, lParam, 0, {0, 0}};
}

} // namespace fake

using fake::Format;
using fake::Log;
using fake::Pointer;
using fake::Quoted;
using fake::script;

extern "C" {

BOOL WINAPI PeekMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax,
                         UINT removeFlags)
{
    Log(Format("PeekMessageA(%s, %u, %u, %u)", Pointer(window).c_str(), filterMin, filterMax,
               removeFlags));
    // Counted before the test, so the first 100000 polls follow the script and each later one gets
    // WM_QUIT with wParam 0xDEAD.
    if (++fake::polls > fake::RUNAWAY_POLLS) {
        *message = fake::Message(WM_QUIT, 0xDEAD);
        return TRUE;
    }
    if (script.polls.empty())
        return FALSE;
    // Copied before the pop destroys it. An empty entry is one poll that finds nothing: an empty
    // entry and then a message give FALSE, then TRUE. Every poll uses up an entry, whatever its
    // filters and flags.
    std::optional<MSG> next = script.polls.front();
    script.polls.pop_front();
    if (!next)
        return FALSE;
    *message = *next;
    return TRUE;
}

// Returns at once, so tests spend no real time waiting.
void WINAPI Sleep(DWORD milliseconds) { Log(Format("Sleep(%u)", milliseconds)); }

BOOL WINAPI PlaySoundA(LPCSTR sound, HMODULE module, DWORD flags)
{
    Log(Format("PlaySoundA(%s, %s, 0x%x)", fake::ResourceName(sound).c_str(),
               Pointer(module).c_str(), flags));
    // A null sound is a request to stop, which succeeds even when the script makes starts fail.
    return sound == nullptr ? TRUE : script.startResult;
}

MMRESULT GetSoundStartError(void)
{
    Log("GetSoundStartError()");
    return script.startError;
}

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    Log(Format("MessageBoxA(%s, %s, %s, 0x%x)", Pointer(owner).c_str(), Quoted(text).c_str(),
               Quoted(caption).c_str(), type));
    return IDOK;
}

HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type)
{
    Log(Format("FindResourceA(%s, %s, %s)", Pointer(module).c_str(),
               fake::ResourceName(name).c_str(), fake::ResourceName(type).c_str()));
    if (script.resource == nullptr)
        fake::lastError = script.resourceError;
    return script.resource;
}

HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource)
{
    Log(Format("LoadResource(%s, %s)", Pointer(module).c_str(), Pointer(resource).c_str()));
    // A handle other than the scripted one gets null, so passing on the wrong handle shows up as a
    // failed load.
    return resource == script.resource ? script.loaded : nullptr;
}

LPVOID WINAPI LockResource(HGLOBAL data)
{
    Log(Format("LockResource(%s)", Pointer(data).c_str()));
    // Null is refused by itself, since script.loaded may be null too and would then match.
    if (data == nullptr || data != script.loaded || script.lockGivesNull)
        return nullptr;
    // Points into the script's own image, so it holds only until the image is changed or Reset.
    return script.image.data();
}

DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource)
{
    Log(Format("SizeofResource(%s, %s)", Pointer(module).c_str(), Pointer(resource).c_str()));
    return resource != nullptr && resource == script.resource
               ? static_cast<DWORD>(script.image.size())
               : 0;
}

HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile)
{
    Log(Format("CreateFileA(%s, 0x%x, %u, %s, %u, 0x%x, %s)", Quoted(fileName).c_str(),
               desiredAccess, shareMode, Pointer(securityAttributes).c_str(), creationDisposition,
               flagsAndAttributes, Pointer(templateFile).c_str()));
    if (script.createFileError != ERROR_SUCCESS) {
        fake::lastError = script.createFileError;
        return INVALID_HANDLE_VALUE;
    }
    // Success overwrites the last error too, so an older value does not survive an open.
    fake::lastError = ERROR_SUCCESS;
    return fake::FileHandle();
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped)
{
    Log(Format("WriteFile(%s, %u, %s)", Pointer(file).c_str(), bytesToWrite,
               Pointer(overlapped).c_str()));
    // Zeroed ahead of the failure check, so a failed write reports 0 bytes.
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    if (script.writeError != ERROR_SUCCESS) {
        fake::lastError = script.writeError;
        return FALSE;
    }
    // A short write still returns TRUE and shows only in the count: 100 bytes become 99. Zero
    // stays zero, as subtracting would wrap the unsigned count.
    DWORD count = script.writeShort && bytesToWrite > 0 ? bytesToWrite - 1 : bytesToWrite;
    auto bytes = static_cast<const std::uint8_t*>(buffer);
    fake::written.insert(fake::written.end(), bytes, bytes + count);
    if (bytesWritten != nullptr)
        *bytesWritten = count;
    return TRUE;
}

BOOL WINAPI CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                           LPSECURITY_ATTRIBUTES processAttributes,
                           LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                           DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                           LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInformation)
{
    Log(Format("CreateProcessA(%s, %s, %s, %s, %d, 0x%x, %s, %s)", Quoted(applicationName).c_str(),
               Quoted(commandLine).c_str(), Pointer(processAttributes).c_str(),
               Pointer(threadAttributes).c_str(), inheritHandles, creationFlags,
               Pointer(environment).c_str(), Pointer(currentDirectory).c_str()));
    // The structures are copied as the caller passed them, before the result overwrites
    // processInformation; their addresses are kept as well.
    fake::ProcessStart start = {};
    if (startupInfo != nullptr)
        start.startupSeen = *startupInfo;
    if (processInformation != nullptr)
        start.processSeen = *processInformation;
    start.startup = startupInfo;
    start.process = processInformation;
    int index = static_cast<int>(fake::starts.size());
    fake::starts.push_back(start);
    // Numbered from 0, so failingStart 1 fails the second attempt. The attempt is already
    // recorded, and processInformation is left untouched.
    if (index == script.failingStart) {
        fake::lastError = script.startProcessError;
        return FALSE;
    }
    *processInformation = PROCESS_INFORMATION{fake::ProcessHandle(index), fake::ThreadHandle(index),
                                              5000 + static_cast<DWORD>(index),
                                              fake::ThreadId(index)};
    return TRUE;
}

DWORD WINAPI GetLastError(void)
{
    Log("GetLastError()");
    return fake::lastError;
}

void WINAPI SetLastError(DWORD error)
{
    Log(Format("SetLastError(%u)", error));
    fake::lastError = error;
}

INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND owner,
                               DLGPROC dialogProc, LPARAM initParam)
{
    Log(Format("DialogBoxParamA(%s, %s, %s, %s, %lld)", Pointer(instance).c_str(),
               fake::ResourceName(templateName).c_str(), Pointer(owner).c_str(),
               Pointer(reinterpret_cast<const void*>(dialogProc)).c_str(),
               static_cast<long long>(initParam)));
    // Runs inside the call, as a modal dialog would, so whatever the callback makes the procedure
    // do is logged before DialogBoxParamA returns. The result comes from the script, not from
    // EndDialog.
    if (script.dialog)
        script.dialog(dialogProc);
    return script.dialogResult;
}

BOOL WINAPI PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    Log(Format("PostThreadMessageA(%u, 0x%x, %llu, %lld)", threadId, message,
               static_cast<unsigned long long>(wParam), static_cast<long long>(lParam)));
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    // The timeout is logged in hex, so INFINITE reads 0xffffffff.
    Log(Format("WaitForSingleObject(%s, 0x%x)", Pointer(handle).c_str(), milliseconds));
    return WAIT_OBJECT_0;
}

BOOL WINAPI CloseHandle(HANDLE handle)
{
    Log(Format("CloseHandle(%s)", Pointer(handle).c_str()));
    return TRUE;
}

UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc)
{
    // No timer runs: timerProc is logged but not called from here.
    Log(Format("SetTimer(%s, %llu, %u, %s)", Pointer(window).c_str(),
               static_cast<unsigned long long>(id), elapse,
               Pointer(reinterpret_cast<const void*>(timerProc)).c_str()));
    return id;
}

BOOL WINAPI SetWindowTextA(HWND window, LPCSTR text)
{
    Log(Format("SetWindowTextA(%s, %s)", Pointer(window).c_str(), Quoted(text).c_str()));
    return TRUE;
}

BOOL WINAPI EndDialog(HWND dialog, INT_PTR result)
{
    Log(Format("EndDialog(%s, %lld)", Pointer(dialog).c_str(), static_cast<long long>(result)));
    return TRUE;
}

UINT WINAPI midiInGetNumDevs(void)
{
    Log("midiInGetNumDevs()");
    return script.midiDevices;
}

MMRESULT WINAPI midiInOpen(LPHMIDIIN input, UINT deviceId, DWORD_PTR callback,
                           DWORD_PTR callbackInstance, DWORD flags)
{
    Log(Format("midiInOpen(%u, %s, %llu, 0x%x)", deviceId,
               Pointer(reinterpret_cast<const void*>(callback)).c_str(),
               static_cast<unsigned long long>(callbackInstance), flags));
    // Asked per device, so a test can let one device fail and others open. A failed open stores a
    // null handle.
    MMRESULT result = script.midiOpenResult(deviceId);
    *input = result == MMSYSERR_NOERROR ? fake::MidiHandle(deviceId) : nullptr;
    return result;
}

MMRESULT WINAPI midiInStart(HMIDIIN input)
{
    Log(Format("midiInStart(%s)", Pointer(input).c_str()));
    // Takes the device number back out of the handle MidiHandle made: 0x3102 is device 2.
    return script.midiStartResult(static_cast<UINT>(reinterpret_cast<ULONG_PTR>(input) - 0x3100));
}

MMRESULT WINAPI midiInStop(HMIDIIN input)
{
    Log(Format("midiInStop(%s)", Pointer(input).c_str()));
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInReset(HMIDIIN input)
{
    Log(Format("midiInReset(%s)", Pointer(input).c_str()));
    return MMSYSERR_NOERROR;
}

MMRESULT WINAPI midiInClose(HMIDIIN input)
{
    Log(Format("midiInClose(%s)", Pointer(input).c_str()));
    return MMSYSERR_NOERROR;
}

// The C runtime's remove, reached through the linker's --wrap.
int __wrap_remove(const char* path)
{
    Log(Format("remove(%s)", Quoted(path).c_str()));
    return script.removeResult;
}

} // extern "C"
