// A recording stand-in for the platform layer, linked with the programs' code
// in place of the real one. Every call is logged as one line of text with its
// arguments, in order; results come from a script that each test sets up.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fake {

// What CreateProcessA was handed, copied at the call.
struct ProcessStart {
    STARTUPINFOA startupSeen;        // the start-up record's contents
    PROCESS_INFORMATION processSeen; // the process record's contents before the call
    LPSTARTUPINFOA startup;
    LPPROCESS_INFORMATION process;
};

struct Script {
    // PeekMessageA: each poll takes the front entry; an empty optional is an
    // empty poll, and so is every poll once the list is used up.
    std::deque<std::optional<MSG>> polls;

    // PlaySoundA: a stop (no name) always succeeds; a start gives this, and
    // a failed start leaves startError for GetSoundStartError.
    BOOL startResult = TRUE;
    MMRESULT startError = MMSYSERR_NOERROR;

    // The player image resource: the lookup's results, step by step.
    HRSRC resource = reinterpret_cast<HRSRC>(0x5E50);
    DWORD resourceError = ERROR_RESOURCE_NAME_NOT_FOUND;
    HGLOBAL loaded = reinterpret_cast<HGLOBAL>(0x10AD);
    bool lockGivesNull = false;
    std::vector<std::uint8_t> image{'M', 'Z', 0, 1};

    // CreateFileA and WriteFile.
    DWORD createFileError = ERROR_SUCCESS; // nonzero: CreateFileA fails with it
    DWORD writeError = ERROR_SUCCESS;      // nonzero: WriteFile fails with it
    bool writeShort = false;               // WriteFile succeeds but writes one byte less

    // CreateProcessA: the start with this index (0 for the first) fails.
    int failingStart = -1;
    DWORD startProcessError = ERROR_ACCESS_DENIED;

    // DialogBoxParamA runs this, if set, before it returns.
    std::function<void(DLGPROC)> dialog;
    INT_PTR dialogResult = IDCANCEL;

    // The C runtime's remove.
    int removeResult = 0;

    // MIDI input: how many devices there are, and what opening or starting
    // the device with an index gives. An open device's handle is MidiHandle(index).
    UINT midiDevices = 0;
    std::function<MMRESULT(UINT)> midiOpenResult = [](UINT) { return MMSYSERR_NOERROR; };
    std::function<MMRESULT(UINT)> midiStartResult = [](UINT) { return MMSYSERR_NOERROR; };
};

extern Script script;

// Forgets all calls and restores the default script.
void Reset();

// Every call so far, one line each.
const std::vector<std::string>& Calls();
// The calls whose line starts with prefix.
std::vector<std::string> CallsOf(const std::string& prefix);
// The calls without GetLastError and SetLastError, which only move the error
// number about.
std::vector<std::string> Effects();

// The bytes written to the file, in order, and what each start was given.
const std::vector<std::uint8_t>& Written();
const std::vector<ProcessStart>& Starts();

// The handles and thread id that the start with this index hands out.
HANDLE ProcessHandle(int start);
HANDLE ThreadHandle(int start);
DWORD ThreadId(int start);
HANDLE FileHandle();
HMIDIIN MidiHandle(UINT device);

// How a pointer appears in a call line.
std::string Pointer(const void* pointer);
// A message as PeekMessageA hands it out.
MSG Message(UINT message, WPARAM wParam, LPARAM lParam = 0);

} // namespace fake
