// What the layer's facilities share among themselves; not for the programs.
#pragma once

#include "platform/win32.h"

#include <csignal>
#include <cstdint>
#include <span>
#include <sys/socket.h>
#include <sys/un.h>

namespace platform {

// The Win32 error number for an errno value.
DWORD Win32ErrorFromErrno(int error);
void SetLastErrorFromErrno(int error);

// This thread's message queue: a datagram socket that PostThreadMessageA
// reaches by thread id. Created on first use (the start-up code creates the
// primary thread's at once); -1 with errno set when it cannot be, tried again
// at the next use.
int ThreadQueueDescriptor();
// The socket address of a thread's queue, making the folder of this user's
// queues if asked to; 0, or the errno value of why there is none.
int QueueAddress(DWORD threadId, bool makeFolder, sockaddr_un* address, socklen_t* length);
// Takes the oldest message of this thread's queue without blocking.
bool TakeThreadMessage(MSG* message);
// A modal loop that takes a WM_QUIT hands it back with this, so that the
// caller's next PeekMessageA sees it, as the platform's modal loops do.
void KeepQuitMessage(WPARAM exitCode);

// Milliseconds since an arbitrary start, as GetTickCount counts them.
DWORD TickCount();

// The compiled resources embedded in this executable; empty when it has none.
std::span<const std::uint8_t> ModuleResources();

// The X display, opened on first use; false when no display can be reached
// or the connection has been lost, in which case windows must not be
// created (the toolkit would exit).
bool OpenDisplay();
// Whether the connection to the display is gone: nothing more is to be
// asked of it.
bool DisplayIsLost();

// Takes SIGINT, SIGTERM and SIGHUP as requests to end the program, but for
// those ignored at the start; the start-up code calls it.
void CatchEndRequests();
// Ignores SIGPIPE, unless it was ignored or caught at the start: a write to a
// peer that has gone (the X server's socket among them) then fails with
// EPIPE, so that a display lost in the middle of a request is a display lost,
// and not the end of the program by a signal. The start-up code calls it.
void IgnoreBrokenPipes();
// Gives the signals that CatchEndRequests and IgnoreBrokenPipes took their
// default action back; a child between fork and exec calls it before it
// unblocks them. Async-signal-safe.
void DefaultEndSignals();
// A descriptor that turns readable when an end is asked for, for a loop to
// watch; made on first use, -1 when it cannot be.
int EndRequestDescriptor();
// Marks the end as asked for from inside the layer (the display went away).
void AskEnd();
// Whether an end has been asked for from outside (a signal, or the display
// going away): it stays asked for the rest of the run.
bool TakeEndRequest();

// Blocks the end signals in this thread while it lives. A thread made meanwhile
// (a sound server's loop, a graph's data thread) starts with them blocked,
// so that the handler only ever runs on the program's own threads.
class EndSignalsBlocked {
  public:
    EndSignalsBlocked();
    ~EndSignalsBlocked();
    EndSignalsBlocked(const EndSignalsBlocked&) = delete;
    EndSignalsBlocked& operator=(const EndSignalsBlocked&) = delete;

  private:
    sigset_t saved_;
};

} // namespace platform
