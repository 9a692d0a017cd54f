// What a kernel HANDLE of the layer stands for.
#pragma once

#include "platform/win32.h"

#include <sys/types.h>

namespace platform {

struct KernelObject {
    enum Kind { File, Process, Thread } kind;
    int descriptor; // the file, or a pidfd of the process
    pid_t pid;
    bool exited;    // the exit status has been reaped and kept
    DWORD exitCode;
};

// The object a handle stands for; null for NULL and INVALID_HANDLE_VALUE.
inline KernelObject* ObjectOf(HANDLE handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    return static_cast<KernelObject*>(handle);
}

// ... and only when it is of that kind.
inline KernelObject* ObjectOf(HANDLE handle, KernelObject::Kind kind)
{
    KernelObject* object = ObjectOf(handle);
    return object != nullptr && object->kind == kind ? object : nullptr;
}

// Reaps the process if it has ended, keeping its status; waitid's options
// say whether to wait for that.
void ReapProcess(KernelObject* process, int options);

} // namespace platform
