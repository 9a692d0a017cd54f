// GetLastError and the errno values it is made from.
#include "platform/internal.h"

#include <cerrno>

// Each thread has its own copy, starting at ERROR_SUCCESS, so a failure on one thread cannot
// overwrite the code another is about to read.
static thread_local DWORD LastError = ERROR_SUCCESS;

extern "C" DWORD WINAPI GetLastError(void) { return LastError; }
extern "C" void WINAPI SetLastError(DWORD error) { LastError = error; }

namespace platform {

// Works on the value passed in and never reads errno itself, so a caller can save errno before
// cleanup calls change it.
DWORD Win32ErrorFromErrno(int error)
{
    switch (error) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED; // a folder opened for writing, as on Windows
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ETXTBSY:
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOEXEC:
    case ELIBBAD: return ERROR_BAD_EXE_FORMAT;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENOSPC: return ERROR_DISK_FULL;
    case EDQUOT:
    case EAGAIN: return ERROR_NOT_ENOUGH_QUOTA;
    case ESRCH: return ERROR_INVALID_THREAD_ID;
    // An errno without a case still counts as a failure, but gives the same code as EINVAL.
    default: return ERROR_INVALID_PARAMETER;
    }
}

// Passing 0 stores ERROR_SUCCESS, which clears this thread's earlier error.
void SetLastErrorFromErrno(int error) { SetLastError(Win32ErrorFromErrno(error)); }

} // namespace platform
