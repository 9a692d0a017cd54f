// CreateFileA and WriteFile, for the one file the launcher writes.
//
// The file may sit in a folder that others can write to, so a create never
// follows a symbolic link, never writes through a file that another user owns
// or that has other names, and leaves the file writable by its owner only.
#include "platform/handles.h"
#include "platform/internal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD,
                                     LPSECURITY_ATTRIBUTES, DWORD creationDisposition, DWORD,
                                     HANDLE)
{
    if (fileName == nullptr || desiredAccess != GENERIC_WRITE ||
        creationDisposition != CREATE_ALWAYS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // O_NONBLOCK keeps a FIFO planted under the name from blocking the open.
    int descriptor = open(fileName, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (descriptor < 0) {
        platform::SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    struct stat status;
    int error = 0;
    if (fstat(descriptor, &status) != 0)
        error = errno;
    else if (!S_ISREG(status.st_mode) || status.st_uid != geteuid() || status.st_nlink != 1)
        error = EACCES;
    else if (fchmod(descriptor, status.st_mode & ~(S_IWGRP | S_IWOTH) & 07777) != 0 ||
             ftruncate(descriptor, 0) != 0 ||
             fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        close(descriptor);
        platform::SetLastErrorFromErrno(error);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return new platform::KernelObject{platform::KernelObject::File, descriptor, 0, false, 0};
}

extern "C" BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                                 LPDWORD bytesWritten, LPOVERLAPPED)
{
    auto object = platform::ObjectOf(file, platform::KernelObject::File);
    if (bytesWritten != nullptr)
        *bytesWritten = 0;
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t wrote = write(object->descriptor, bytes + done, bytesToWrite - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            platform::SetLastErrorFromErrno(wrote < 0 ? errno : ENOSPC); // no room left
            if (bytesWritten != nullptr)
                *bytesWritten = done;
            return FALSE;
        }
        done += static_cast<DWORD>(wrote);
    }
    if (bytesWritten != nullptr)
        *bytesWritten = done;
    return TRUE;
}
