// What the benchmarks share: the monotonic clock, a recorder of the sound
// sink's monitor placed on that clock, and per-process children, name, CPU
// and memory.
#pragma once

#include <pulse/pulseaudio.h>

#include <dirent.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

constexpr std::uint32_t RATE = 44100;       // libpulse's recorder
constexpr std::uint32_t GRAPH_RATE = 48000; // PipeWire's graph, as the test servers run it
constexpr int THRESHOLD = 1000;    // about 4 steps of an 8-bit sound

inline double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

inline void SleepUntil(double when)
{
    timespec t;
    t.tv_sec = static_cast<time_t>(when);
    t.tv_nsec = static_cast<long>((when - double(t.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) != 0) {
    }
}

[[noreturn]] inline void Fail(const char* what)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
    std::exit(1);
}

inline void SignalLoop(pa_context*, void* loop)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// A context connected to the sound server, on a started threaded main loop
// whose lock the caller holds; exits with what when there is no server.
inline pa_context* ConnectContext(pa_threaded_mainloop* loop, const char* name, const char* what)
{
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), name);
    pa_context_set_state_callback(context, SignalLoop, loop);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        Fail(what);
    while (pa_context_get_state(context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            Fail(what);
        pa_threaded_mainloop_wait(loop);
    }
    return context;
}

// A recording of the sink's monitor, S16 stereo at rate(), with marks that
// place its frames on CLOCK_MONOTONIC; the recorders fill it.
class Recording {
public:
    explicit Recording(std::uint32_t rate = RATE) : rate_(rate) {}
    virtual ~Recording() = default;
    std::uint32_t rate() const { return rate_; }
    virtual void Start() = 0;
    virtual void Stop() = 0;

    // The first onset after a clock time, within a window, in seconds after it; negative if none.
    // With quietSeconds > 0, only a sample that follows that long below the
    // threshold counts: the tail of an earlier sound is not taken for an onset.
    double OnsetAfter(double when, double window, double quietSeconds = 0) const
    {
        long quiet = std::lround(quietSeconds * rate_);
        long first = FrameAt(when);
        long last = first + std::lround(window * rate_);
        long frames = static_cast<long>(samples_.size() / 2);
        long run = quiet;
        for (long n = std::max(0L, first - quiet); n < std::min(last, frames); n++) {
            if (std::abs(samples_[2 * n]) > THRESHOLD || std::abs(samples_[2 * n + 1]) > THRESHOLD) {
                if (n >= first && run >= quiet)
                    return TimeOfFrame(n, when) - when;
                run = 0;
            } else {
                run++;
            }
        }
        return -1.0;
    }

    // How far the chunks near a time disagree on where the recording lies (5 to 95 %).
    double SpreadNear(double when) const
    {
        std::vector<double> offsets = OffsetsNear(when);
        return offsets[offsets.size() * 95 / 100] - offsets[offsets.size() * 5 / 100];
    }

protected:
    // The frame that sounds at a time, and the time at which a frame found
    // after it sounds.
    virtual long FrameAt(double when) const { return std::lround((when - OffsetNear(when)) * rate_); }
    virtual double TimeOfFrame(long n, double when) const { return OffsetNear(when) + double(n) / rate_; }

    struct Mark {
        double clock;        // when the chunk was read
        double latency;      // how long before that its last frame sounded (negative: after)
        std::uint64_t frames; // frames read up to the chunk's end
    };

    // Frame n sounds at offset + n / rate_. The offset drifts a little as the
    // server changes its latency, so it is taken from the chunks read within
    // 100 ms of the time asked about.
    std::vector<double> OffsetsNear(double when) const
    {
        auto from = std::lower_bound(marks_.begin(), marks_.end(), when - 0.1,
                                     [](const Mark& m, double t) { return m.clock < t; });
        auto to = std::lower_bound(marks_.begin(), marks_.end(), when + 0.1,
                                   [](const Mark& m, double t) { return m.clock < t; });
        if (to - from < 3) { // too few: the nearest ones
            from = std::max(marks_.begin(), from - 5);
            to = std::min(marks_.end(), to + 5);
        }
        std::vector<double> offsets;
        for (auto m = from; m != to; ++m)
            offsets.push_back(m->clock - m->latency - double(m->frames) / rate_);
        std::sort(offsets.begin(), offsets.end());
        return offsets;
    }

    double OffsetNear(double when) const
    {
        std::vector<double> offsets = OffsetsNear(when);
        return offsets[offsets.size() / 2];
    }

    std::uint32_t rate_;
    std::vector<std::int16_t> samples_;
    std::vector<Mark> marks_;
};

// Records the sink's monitor, S16 stereo, and keeps for every chunk read the
// clock and the record stream's latency, which place the frames on the clock.
class Recorder : public Recording {
public:
    void Start() override
    {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr || pa_threaded_mainloop_start(loop_) < 0)
            Fail("cannot start the PulseAudio main loop");
        samples_.reserve(std::size_t{RATE} * 2 * 120);
        pa_threaded_mainloop_lock(loop_);
        context_ = ConnectContext(loop_, program_invocation_short_name, "cannot reach the sound server");
        pa_sample_spec spec = {PA_SAMPLE_S16LE, RATE, 2};
        stream_ = pa_stream_new(context_, "monitor", &spec, nullptr);
        pa_stream_set_state_callback(stream_, SignalStream, this);
        pa_stream_set_read_callback(stream_, OnRead, this);
        pa_buffer_attr attr;
        std::memset(&attr, 0xff, sizeof attr);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(2000, &spec));
        const char* sink = std::getenv("PADORELLO_SINK");
        std::string device = sink != nullptr ? std::string(sink) + ".monitor" : "@DEFAULT_MONITOR@";
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                    PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_record(stream_, device.c_str(), &attr, flags) < 0)
            Fail("cannot record the monitor");
        while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
                Fail("cannot record the monitor");
            pa_threaded_mainloop_wait(loop_);
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    void Stop() override
    {
        pa_threaded_mainloop_lock(loop_);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        if (marks_.empty())
            Fail("the recording has no timing");
    }

private:
    static void SignalStream(pa_stream*, void* self) { pa_threaded_mainloop_signal(static_cast<Recorder*>(self)->loop_, 0); }

    static void OnRead(pa_stream* stream, std::size_t, void* self)
    {
        auto* r = static_cast<Recorder*>(self);
        const void* data;
        std::size_t bytes;
        while (pa_stream_readable_size(stream) > 0) {
            if (pa_stream_peek(stream, &data, &bytes) < 0)
                Fail("cannot read the monitor");
            if (bytes == 0)
                break;
            const std::int16_t* in = static_cast<const std::int16_t*>(data);
            std::size_t count = bytes / 2;
            if (data == nullptr) // a hole: silence
                r->samples_.insert(r->samples_.end(), count, 0);
            else
                r->samples_.insert(r->samples_.end(), in, in + count);
            pa_stream_drop(stream);
            pa_usec_t latency;
            int negative = 0;
            if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
                double seconds = double(latency) * 1e-6;
                r->marks_.push_back({Now(), negative ? -seconds : seconds, r->samples_.size() / 2});
            }
        }
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};


// The sum of read(task folder, thread id) over the process's threads, or -1
// when the process is gone.
template <typename Read> double SumOverThreads(pid_t pid, Read read)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(path.c_str());
    if (tasks == nullptr)
        return -1.0;
    double total = 0.0;
    while (dirent* task = readdir(tasks))
        if (task->d_name[0] != '.')
            total += read(path + "/" + task->d_name, static_cast<pid_t>(std::atoi(task->d_name)));
    closedir(tasks);
    return total;
}

// CPU seconds that all threads of the process have run, to the nanosecond
// (the scheduler's own account, finer than the tick counts of /proc/PID/stat).
// With onlyMain, the primary thread alone: the poll loop without the sound thread.
inline double CpuSeconds(pid_t pid, bool onlyMain = false)
{
    return SumOverThreads(pid, [&](const std::string& task, pid_t thread) {
        unsigned long long ns = 0;
        if (onlyMain && thread != pid)
            return 0.0;
        std::ifstream(task + "/schedstat") >> ns;
        return double(ns) * 1e-9;
    });
}

// Times that the process's threads have gone to sleep and so been woken
// again: the wake-ups that keep a CPU from its idle states.
inline double Wakeups(pid_t pid)
{
    return SumOverThreads(pid, [](const std::string& task, pid_t) {
        std::ifstream in(task + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                return std::atof(line.c_str() + 24);
        return 0.0;
    });
}

inline double ResidentMb(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return -1.0;
    char line[256];
    double kb = -1.0;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kb = std::atof(line + 6);
    }
    std::fclose(file);
    return kb / 1024.0;
}

// The running children of a process.
inline std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> found;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", parent, parent);
    std::ifstream in(path);
    pid_t pid;
    while (in >> pid)
        found.push_back(pid);
    return found;
}

inline std::string Comm(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Resident and proportional set, kB, from smaps_rollup.
inline std::pair<double, double> Memory(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    double value, rss = 0, pss = 0;
    while (in >> key) {
        if (key == "Rss:" && in >> value)
            rss = value;
        else if (key == "Pss:" && in >> value)
            pss = value;
    }
    return {rss, pss};
}

} // namespace bench
