// WaitForSingleObject and CloseHandle, for every kind of handle the layer
// gives out: files, processes and their primary threads.
#include "platform/handles.h"
#include "platform/internal.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using platform::KernelObject;

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    KernelObject* object = platform::ObjectOf(handle);
    if (object == nullptr || object->kind == KernelObject::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    bool process = object->kind == KernelObject::Process;
    if (process && object->exited)
        return WAIT_OBJECT_0;
    // A pidfd becomes readable when the process ends.
    pollfd ended = {object->descriptor, POLLIN, 0};
    int timeout = milliseconds == INFINITE ? -1
                  : milliseconds > INT_MAX ? INT_MAX
                                           : static_cast<int>(milliseconds);
    int ready;
    while ((ready = poll(&ended, 1, timeout)) < 0 && errno == EINTR) {
    }
    if (ready < 0) {
        platform::SetLastErrorFromErrno(errno);
        return WAIT_FAILED;
    }
    if (ready == 0)
        return WAIT_TIMEOUT;
    if (process)
        platform::ReapProcess(object, 0);
    return WAIT_OBJECT_0;
}

extern "C" BOOL WINAPI CloseHandle(HANDLE handle)
{
    KernelObject* object = platform::ObjectOf(handle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->kind == KernelObject::Process)
        platform::ReapProcess(object, WNOHANG); // no zombie is left behind once it has ended
    int failed = close(object->descriptor);
    int error = errno;
    delete object;
    if (failed != 0) {
        platform::SetLastErrorFromErrno(error);
        return FALSE;
    }
    return TRUE;
}
