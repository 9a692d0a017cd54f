// player_latency [--count N] [--fresh N] [--idle-seconds S] [--player PATH]
//
// Starts channel players, posts pad codes to them at random intervals and
// records the sound sink's monitor meanwhile. Each post is stamped on
// CLOCK_MONOTONIC; the recording is put on the same clock from the record
// stream's own latency figures, and each post's onset is the first sample
// above a threshold after it. Prints:
//   - post to onset over N posts to one running player (min, median, p95, p99, max);
//   - the first code of fresh players, posted as soon as each one's queue exists;
//   - an idle player (corked, kept alive by keepalives): CPU over S seconds, resident memory.
// Run it beside a sound server (scripts/with-servers). It prints figures only.
#include "bench/common/measure.h"
#include "platform/win32.h"

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace bench;

constexpr unsigned CODE = 0;       // Bass Drum, both sides, 105 ms
constexpr unsigned KEEPALIVE = 255;

pid_t StartPlayer(const char* path)
{
    pid_t pid;
    char* argv[] = {const_cast<char*>(path), nullptr};
    if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0)
        Fail("cannot start the player");
    return pid;
}

bool Post(pid_t pid, unsigned message, unsigned code)
{
    return PostThreadMessageA(static_cast<DWORD>(pid), message, code, 0) != 0;
}

// Posts keepalives until the player's queue takes one.
void WaitForQueue(pid_t pid)
{
    double deadline = Now() + 5.0;
    while (!Post(pid, WM_USER, KEEPALIVE)) {
        if (Now() > deadline)
            Fail("the player's queue never appeared");
        usleep(200);
    }
}

int EndPlayer(pid_t pid)
{
    Post(pid, WM_QUIT, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

void PrintFigures(const char* title, std::vector<double> ms, std::size_t missed)
{
    if (ms.empty()) {
        std::printf("%s: no onset found (%zu missed)\n", title, missed);
        return;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * double(ms.size())))]; };
    std::printf("%s over %zu posts (ms): min %.1f  median %.1f  p95 %.1f  p99 %.1f  max %.1f", title,
                ms.size(), ms.front(), at(0.5), at(0.95), at(0.99), ms.back());
    if (missed > 0)
        std::printf("  (%zu without onset)", missed);
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    int count = 200, fresh = 10;
    double idleSeconds = 10.0;
    const char* player = PLAYER_PATH;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--count" && i + 1 < argc)
            count = std::atoi(argv[++i]);
        else if (arg == "--fresh" && i + 1 < argc)
            fresh = std::atoi(argv[++i]);
        else if (arg == "--idle-seconds" && i + 1 < argc)
            idleSeconds = std::atof(argv[++i]);
        else if (arg == "--player" && i + 1 < argc)
            player = argv[++i];
        else {
            std::fprintf(stderr, "usage: player_latency [--count N] [--fresh N] [--idle-seconds S] [--player PATH]\n");
            return 2;
        }
    }

    Recorder recorder;
    recorder.Start();
    SleepUntil(Now() + 0.3); // the recording flows and its timing is known
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> gap(0.15, 0.35);

    // Fresh players: the first code as soon as the queue takes posts.
    std::vector<double> freshPosts;
    for (int i = 0; i < fresh; i++) {
        pid_t pid = StartPlayer(player);
        WaitForQueue(pid);
        freshPosts.push_back(Now());
        Post(pid, WM_USER, CODE);
        SleepUntil(Now() + 0.3);
        EndPlayer(pid);
        SleepUntil(Now() + 0.1);
    }

    // One running player, codes at random intervals.
    pid_t pid = StartPlayer(player);
    WaitForQueue(pid);
    Post(pid, WM_USER, CODE); // the stream is open before the first timed post
    SleepUntil(Now() + 0.3);
    std::vector<double> posts;
    double next = Now();
    for (int i = 0; i < count; i++) {
        next += gap(random);
        SleepUntil(next);
        posts.push_back(Now());
        Post(pid, WM_USER, CODE);
    }
    SleepUntil(Now() + 0.3);
    recorder.Stop();

    // The idle player: corked, kept alive as the pad window does, every 600 ms.
    double cpuBefore = CpuSeconds(pid), mainBefore = CpuSeconds(pid, true);
    double start = Now();
    while (Now() - start < idleSeconds) {
        SleepUntil(std::min(start + idleSeconds, Now() + 0.6));
        Post(pid, WM_USER, KEEPALIVE);
    }
    double cpuAfter = CpuSeconds(pid), mainAfter = CpuSeconds(pid, true);
    double elapsed = Now() - start;
    double resident = ResidentMb(pid);
    int status = EndPlayer(pid);

    std::vector<double> latencies, freshLatencies;
    std::size_t missed = 0, freshMissed = 0;
    // Onsets within window seconds of each post, in ms; posts without one are counted.
    auto collect = [&recorder](const std::vector<double>& sent, double window,
                               std::vector<double>& found, std::size_t& none) {
        for (double post : sent) {
            double onset = recorder.OnsetAfter(post, window);
            if (onset < 0)
                none++;
            else
                found.push_back(onset * 1000.0);
        }
    };
    collect(posts, 0.12, latencies, missed);
    collect(freshPosts, 0.25, freshLatencies, freshMissed);
    std::vector<double> spreads;
    for (double post : posts)
        spreads.push_back(recorder.SpreadNear(post) * 1000.0);
    std::sort(spreads.begin(), spreads.end());
    if (!spreads.empty())
        std::printf("recording placed on the clock to within %.1f ms (median 5-95 %% spread of the chunks near a post)\n",
                    spreads[spreads.size() / 2]);
    PrintFigures("post to onset", latencies, missed);
    PrintFigures("first code of a fresh player", freshLatencies, freshMissed);
    std::printf("idle player over %.1f s: %.3f %% of a core (poll loop %.3f %%, sound thread %.3f %%), %.1f MB resident\n",
                elapsed, 100.0 * (cpuAfter - cpuBefore) / elapsed, 100.0 * (mainAfter - mainBefore) / elapsed,
                100.0 * ((cpuAfter - mainAfter) - (cpuBefore - mainBefore)) / elapsed, resident);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("the player ended with status %d\n", status);
    return 0;
}
