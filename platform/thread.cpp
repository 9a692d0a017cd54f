// Sleep and GetCurrentThreadId: the calls a thread makes about itself; and
// the tick count that messages and timers carry.
#include "platform/internal.h"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>
#include <unistd.h>

extern "C" void WINAPI Sleep(DWORD milliseconds)
{
    // The kernel may end a sleep late by the thread's timer slack (50 us
    // unless set); the least there is keeps a poll of short sleeps on time.
    // The slack is the thread's own, so it is set once in each thread.
    static thread_local bool slackSet = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
    (void)slackSet;
    timespec left = {static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

extern "C" DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(gettid()); }

namespace platform {

DWORD TickCount()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

} // namespace platform
