// CreateProcessA and GetExitCodeProcess.
//
// A process handle holds a pidfd, so waits never race with pid reuse. The
// image is opened once, checked, and that very file is executed, so nothing
// can be swapped in between. An image that another user owns (the system's
// own, root's, excepted) or that others may write is not started, since the
// folder it comes from may be shared.
#include "platform/handles.h"
#include "platform/internal.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using platform::KernelObject;

// The command line split as the runtime splits it into argv: blanks separate
// words, double quotes group them.
std::vector<std::string> SplitCommandLine(const char* line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (const char* c = line; *c != '\0'; c++) {
        if (*c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((*c == ' ' || *c == '\t') && !quoted) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += *c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

// An environment block: "NAME=value" strings one after another, ended by an
// empty one.
std::vector<char*> EnvironmentOf(LPVOID block)
{
    std::vector<char*> entries;
    if (block == nullptr) {
        for (char** entry = environ; *entry != nullptr; entry++)
            entries.push_back(*entry);
    } else {
        for (char* entry = static_cast<char*>(block); *entry != '\0'; entry += strlen(entry) + 1)
            entries.push_back(entry);
    }
    entries.push_back(nullptr);
    return entries;
}

int CheckImage(int image)
{
    struct stat status;
    if (fstat(image, &status) != 0)
        return errno;
    if (!S_ISREG(status.st_mode))
        return EACCES;
    if (status.st_uid != geteuid() && status.st_uid != 0)
        return EACCES;
    if (status.st_mode & (S_IWGRP | S_IWOTH))
        return EACCES;
    // A file one has just written is runnable at once, as on Windows.
    if (!(status.st_mode & S_IXUSR) && status.st_uid == geteuid() &&
        fchmod(image, (status.st_mode | S_IXUSR) & 07777) != 0)
        return errno;
    return 0;
}

void CloseAllBut(int keepA, int keepB)
{
    int low = keepA < keepB ? keepA : keepB, high = keepA < keepB ? keepB : keepA;
    syscall(SYS_close_range, 3u, static_cast<unsigned>(low - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(high + 1), UINT_MAX, 0u);
}

// Ends a child that is of no use to the caller, leaving no zombie.
void Abandon(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Starts the checked image at path in directory (when not null). Gives the
// child's pid and a pidfd for it, or the errno that kept it from running.
struct Spawned {
    pid_t pid;
    int pidfd;
    int error;
};

Spawned SpawnOnce(const char* path, char* const* arguments, char* const* environment,
                  const char* directory)
{
    int image = open(path, O_RDONLY | O_CLOEXEC);
    if (image < 0)
        return {-1, -1, errno};
    if (int error = CheckImage(image)) {
        close(image);
        return {-1, -1, error};
    }
    // The child tells why its exec failed through this pipe; a successful
    // exec closes it empty.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        int error = errno;
        close(image);
        return {-1, -1, error};
    }
    // An end signal that comes between fork and exec is the child's to
    // die of, not our handler's to take in the child: the child gives the
    // signals their default action before it unblocks them.
    std::optional<platform::EndSignalsBlocked> blocked(std::in_place);
    pid_t pid = fork();
    if (pid == 0) {
        // No handle of ours reaches the child.
        CloseAllBut(image, report[1]);
        platform::DefaultEndSignals();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int error = 0;
        if (directory != nullptr && chdir(directory) != 0)
            error = errno;
        if (error == 0) {
            syscall(SYS_execveat, image, "", arguments, environment, AT_EMPTY_PATH);
            error = errno;
        }
        while (write(report[1], &error, sizeof error) < 0 && errno == EINTR) {
        }
        _exit(127);
    }
    int forkError = errno;
    blocked.reset();
    close(report[1]);
    close(image);
    if (pid < 0) {
        close(report[0]);
        return {-1, -1, forkError};
    }
    int execError = 0;
    ssize_t got;
    while ((got = read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got > 0) {
        waitpid(pid, nullptr, 0);
        return {-1, -1, execError};
    }
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int error = errno;
        Abandon(pid);
        return {-1, -1, error};
    }
    fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return {pid, pidfd, 0};
}

// While another process has the image open for writing, it cannot be
// executed (ETXTBSY). That is brief when it is a second launcher's create,
// which finds the file held and lets go: the start is tried again for a while.
Spawned Spawn(const char* path, char* const* arguments, char* const* environment,
              const char* directory)
{
    constexpr auto PATIENCE = std::chrono::seconds(1);
    constexpr auto PAUSE = std::chrono::milliseconds(5);
    auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    Spawned child = SpawnOnce(path, arguments, environment, directory);
    while (child.error == ETXTBSY && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(PAUSE);
        child = SpawnOnce(path, arguments, environment, directory);
    }
    return child;
}

} // namespace

void platform::ReapProcess(KernelObject* process, int options)
{
    if (process->exited)
        return;
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(process->pid), &info, WEXITED | options) != 0 ||
        info.si_pid == 0)
        return;
    process->exited = true;
    process->exitCode = info.si_code == CLD_EXITED ? static_cast<DWORD>(info.si_status)
                                                   : 128u + static_cast<DWORD>(info.si_status);
}

extern "C" BOOL WINAPI CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                                      LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                      LPVOID environment, LPCSTR currentDirectory,
                                      LPSTARTUPINFOA, LPPROCESS_INFORMATION information)
{
    std::vector<std::string> words;
    if (commandLine != nullptr)
        words = SplitCommandLine(commandLine);
    std::string path = applicationName != nullptr ? applicationName
                       : words.empty()            ? std::string()
                                                  : words.front();
    if (path.empty() || information == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (words.empty())
        words.push_back(path); // the command line is the application name alone
    std::vector<char*> arguments;
    for (auto& word : words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    std::vector<char*> environmentEntries = EnvironmentOf(environment);

    Spawned child = Spawn(path.c_str(), arguments.data(), environmentEntries.data(),
                          currentDirectory);
    // The thread handle waits on the same process through a descriptor of its own.
    int threadFd = child.error == 0 ? fcntl(child.pidfd, F_DUPFD_CLOEXEC, 0) : -1;
    if (child.error == 0 && threadFd < 0) {
        child.error = errno;
        close(child.pidfd);
        Abandon(child.pid);
    }
    if (child.error != 0) {
        platform::SetLastErrorFromErrno(child.error);
        return FALSE;
    }
    information->hProcess =
        new KernelObject{KernelObject::Process, child.pidfd, child.pid, false, 0};
    information->hThread = new KernelObject{KernelObject::Thread, threadFd, child.pid, false, 0};
    // A single-threaded child's primary thread id is its process id.
    information->dwProcessId = static_cast<DWORD>(child.pid);
    information->dwThreadId = static_cast<DWORD>(child.pid);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE handle, LPDWORD exitCode)
{
    auto process = platform::ObjectOf(handle, KernelObject::Process);
    if (process == nullptr || exitCode == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    platform::ReapProcess(process, WNOHANG);
    *exitCode = process->exited ? process->exitCode : STILL_ACTIVE;
    return TRUE;
}
