// graph-record ORIGIN_NS FILE: records the sound sink's output on PipeWire
// into FILE as raw signed 16-bit stereo at 44100 Hz, frame n sounding at
// CLOCK_MONOTONIC ORIGIN_NS + n / 44100 s. Prints "flowing" once the first
// buffer is in; on SIGINT or SIGTERM writes FILE and FILE.holes, and exits.
// FILE.holes tells the stretches that no buffer covered, "FROM TO" in frames
// (TO not included), one a line: the recorder's missed cycles, whose silence
// in FILE says nothing about what the sink played.
//
// Each buffer is placed by its graph cycle's start time less the delay that
// the stream reports, so that a cycle missed under load, or a change of the
// graph's quantum, leaves a gap or an overlap at that point and moves
// nothing after it. (pipewire-pulse's recordings are placed by what arrives:
// a fragment dropped when the server is busy moves everything after it.)
// Buffers that follow on within a few ms are laid end to end, so that the
// jitter of the reported times does not cut or stretch a sound.
#include "tests/support/graph_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

namespace {

constexpr std::uint32_t RATE = 44100;
constexpr std::int64_t FOLLOW_ON = RATE * 3 / 1000; // frames a buffer may sit off its predecessor's end
constexpr std::size_t LONGEST = std::size_t{RATE} * 600; // frames kept, 10 minutes

std::int16_t* g_samples;                 // LONGEST frames, zero until recorded
std::uint8_t* g_covered;                 // LONGEST flags, set where a buffer was placed
std::int64_t g_origin;                   // ns
std::int64_t g_next = -1;                // where the last buffer ended, in frames
std::atomic<std::int64_t> g_end{0};      // frames recorded so far, the file's length
std::atomic<bool> g_flowing{false};
volatile sig_atomic_t g_stop = 0;

void OnStop(int) { g_stop = 1; }

void Place(const std::int16_t* samples, std::uint32_t frames, const pw_time& time)
{
    if (frames == 0 || time.rate.denom == 0)
        return;
    double start_ns = support::BufferStartNs(time) - double(g_origin);
    auto at = static_cast<std::int64_t>(start_ns * RATE / 1e9 + (start_ns < 0 ? -0.5 : 0.5));
    if (g_next >= 0 && at > g_next - FOLLOW_ON && at < g_next + FOLLOW_ON)
        at = g_next;
    g_next = at + frames;
    std::int64_t from = std::max<std::int64_t>(at, 0), to = std::min<std::int64_t>(at + frames, LONGEST);
    if (from < to) {
        std::memcpy(&g_samples[2 * from], samples + 2 * (from - at), std::size_t(to - from) * 4);
        std::memset(&g_covered[from], 1, std::size_t(to - from));
    }
    if (to > g_end.load(std::memory_order_relaxed))
        g_end.store(to, std::memory_order_release);
    g_flowing.store(true, std::memory_order_release);
}

bool WriteAll(int fd, const void* data, std::size_t size)
{
    auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= std::size_t(n);
    }
    return true;
}

// The uncovered stretches of frames [0, end), as FILE.holes has them.
bool WriteHoles(int fd, std::int64_t end)
{
    std::string lines;
    for (std::int64_t frame = 0; frame < end;) {
        if (g_covered[frame]) {
            frame++;
            continue;
        }
        std::int64_t from = frame;
        while (frame < end && !g_covered[frame])
            frame++;
        lines += std::to_string(from) + " " + std::to_string(frame) + "\n";
    }
    return WriteAll(fd, lines.data(), lines.size());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::sscanf(argv[1], "%" SCNd64, &g_origin) != 1) {
        std::fprintf(stderr, "usage: graph-record ORIGIN_NS FILE\n");
        return 2;
    }
    std::string holesPath = std::string(argv[2]) + ".holes";
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int holesFd = fd < 0 ? -1 : open(holesPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || holesFd < 0) {
        std::fprintf(stderr, "graph-record: %s: %s\n", fd < 0 ? argv[2] : holesPath.c_str(), std::strerror(errno));
        return 1;
    }
    // calloc's pages are mapped as they are first written: only what is recorded costs memory.
    g_samples = static_cast<std::int16_t*>(std::calloc(2 * LONGEST, sizeof *g_samples));
    g_covered = static_cast<std::uint8_t*>(std::calloc(LONGEST, 1));
    if (g_samples == nullptr || g_covered == nullptr) {
        std::fprintf(stderr, "graph-record: out of memory\n");
        return 1;
    }
    struct sigaction stop {};
    stop.sa_handler = OnStop;
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    {
        support::GraphStream stream("graph-record", support::SinkCaptureProperties(), PW_DIRECTION_INPUT, RATE,
                                    Place);
        bool told = false;
        while (!g_stop) {
            if (!told && g_flowing.load(std::memory_order_acquire)) {
                std::puts("flowing");
                std::fflush(stdout);
                told = true;
            }
            usleep(1000);
        }
    } // the stream is gone: nothing writes the samples any more
    std::int64_t end = g_end.load();
    bool written = WriteAll(fd, g_samples, std::size_t(end) * 4);
    if (!written || close(fd) != 0) {
        std::fprintf(stderr, "graph-record: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    if (!WriteHoles(holesFd, end) || close(holesFd) != 0) {
        std::fprintf(stderr, "graph-record: %s: %s\n", holesPath.c_str(), std::strerror(errno));
        return 1;
    }
    return 0;
}
