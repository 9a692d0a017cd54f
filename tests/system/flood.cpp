// flood THREAD-ID COUNT [QUIT-CODE]: posts COUNT messages to one thread's
// queue through PostThreadMessageA as fast as the queue takes them, cycling
// through every kind of message id (WM_QUIT left out) and every class of
// wParam and lParam; a post that a full queue refuses is tried again after
// a pause of 20 microseconds.
// Then, with QUIT-CODE, posts WM_QUIT with that wParam until it is taken.
// Prints "posted N refused R ms T"; status 1 as soon as a post fails for any
// reason other than a full queue (the receiver has gone, for instance).
#include "platform/win32.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <time.h>

namespace {

const UINT MessageIds[] = {0x0000, 0x0001, 0x0011, 0x0013, 0x03FF,     WM_USER,   WM_USER + 1,
                           0x7FFF, 0x8000, 0xC000, 0xFFFF, 0x10000,    0x7FFFFFFF, 0xFFFFFFFF};
const LPARAM LParams[] = {0, 1, -1, INT64_MIN, INT64_MAX};

// 0..255, then the values past a byte and past 32 bits.
WPARAM WParamOf(std::uint64_t index)
{
    const std::uint64_t wide[] = {256, 0xFFFFFFFFull, 0x100000000ull, 1ull << 63, ~0ull};
    index %= 256 + sizeof wide / sizeof wide[0];
    return static_cast<WPARAM>(index < 256 ? index : wide[index - 256]);
}

bool Post(DWORD thread, UINT message, WPARAM wParam, LPARAM lParam, std::uint64_t* refused)
{
    while (!PostThreadMessageA(thread, message, wParam, lParam)) {
        DWORD error = GetLastError();
        if (error != ERROR_NOT_ENOUGH_QUOTA) {
            std::fprintf(stderr, "flood: post refused with error %u\n", static_cast<unsigned>(error));
            return false;
        }
        ++*refused;
        // The receiver is behind: give it the processor for a moment.
        timespec pause = {0, 20000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: flood THREAD-ID COUNT [QUIT-CODE]\n");
        return 2;
    }
    DWORD thread = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 0));
    std::uint64_t count = std::strtoull(argv[2], nullptr, 0), refused = 0;
    constexpr std::uint64_t idCount = sizeof MessageIds / sizeof MessageIds[0];
    auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < count; i++) {
        if (!Post(thread, MessageIds[i % idCount], WParamOf(i / idCount), LParams[i % 5], &refused))
            return 1;
    }
    if (argc == 4 && !Post(thread, WM_QUIT, std::strtoull(argv[3], nullptr, 0), 0, &refused))
        return 1;
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::printf("posted %llu refused %llu ms %.1f\n", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(refused), ms.count());
    return 0;
}
