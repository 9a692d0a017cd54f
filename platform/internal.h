// What the layer's facilities share among themselves; not for the programs.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <span>

namespace platform {

// The Win32 error number for an errno value.
DWORD Win32ErrorFromErrno(int error);
void SetLastErrorFromErrno(int error);

// This thread's message queue: a datagram socket that PostThreadMessageA
// reaches by thread id. Created on first use (the start-up code creates the
// primary thread's at once); -1 when it cannot be.
int ThreadQueueDescriptor();
// Takes the oldest message of this thread's queue without blocking.
bool TakeThreadMessage(MSG* message);
// A modal loop that takes a WM_QUIT hands it back with this, so that the
// caller's next PeekMessageA sees it, as the platform's modal loops do.
void KeepQuitMessage(WPARAM exitCode);

// Milliseconds since an arbitrary start, as GetTickCount counts them.
DWORD TickCount();

// The compiled resources embedded in this executable; empty when it has none.
std::span<const std::uint8_t> ModuleResources();

// The X display, opened on first use; false when no display can be reached,
// in which case windows must not be created (the toolkit would exit).
bool OpenDisplay();

} // namespace platform
