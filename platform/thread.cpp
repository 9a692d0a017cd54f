// Sleep and GetCurrentThreadId: the calls a thread makes about itself.
#include "platform/internal.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

extern "C" void WINAPI Sleep(DWORD milliseconds)
{
    timespec left = {static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

extern "C" DWORD WINAPI GetCurrentThreadId(void) { return static_cast<DWORD>(gettid()); }
