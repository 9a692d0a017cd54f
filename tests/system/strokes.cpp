// strokes THREAD-ID CODE COUNT PERIOD-US: posts WM_USER with CODE to one
// thread's queue COUNT times, one every PERIOD-US microseconds by the
// monotonic clock, and prints the clock's time of each post in seconds, one a
// line, so that a recording can be laid against the posts without a
// process's start-up between them. Status 1 as soon as a post fails. A post
// that woke late is followed by the next no sooner than half a period after
// it: catching up at once would post two strokes together.
#include "platform/win32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <time.h>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: strokes THREAD-ID CODE COUNT PERIOD-US\n");
        return 2;
    }
    DWORD thread = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    WPARAM code = static_cast<WPARAM>(std::strtoul(argv[2], nullptr, 10));
    long count = std::strtol(argv[3], nullptr, 10);
    long long period = std::strtoll(argv[4], nullptr, 10) * 1000;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long i = 0; i < count; i++) {
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (!PostThreadMessageA(thread, WM_USER, code, 0)) {
            std::fprintf(stderr, "strokes: post %ld refused with error %u\n", i, static_cast<unsigned>(GetLastError()));
            return 1;
        }
        std::printf("%lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
        auto at = [](const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; };
        long long due = std::max(at(next) + period, at(now) + period / 2);
        next.tv_sec = static_cast<time_t>(due / 1000000000);
        next.tv_nsec = static_cast<long>(due % 1000000000);
    }
    return 0;
}
