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

inline KernelObject* ObjectOf(HANDLE handle, KernelObject::Kind kind)
{
    auto object = static_cast<KernelObject*>(handle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || object->kind != kind)
        return nullptr;
    return object;
}

} // namespace platform
