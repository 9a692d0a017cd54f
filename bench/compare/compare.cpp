// compare latency [--count N] [--fresh N] [--rows ROW,...] [--player PATH] [--wav FILE]
//                 [--wine-player EXE --poster EXE] [--recorder pulse|pipewire]
//                 [--graph-latency N/RATE] [--pauses N] [--pause S]
// compare system  [--keys N] [--runs N] [--idle-seconds S] [--launcher PATH]
// compare idle    [--idle-seconds S] [--drummer-seconds S] [--player PATH]
//
// latency: post-to-onset of one sound (Bass Drum, 105 ms, both sides) by
// several routes, each over N starts at random intervals, all recorded from
// the sink's monitor by one recorder placed on CLOCK_MONOTONIC: libpulse's,
// or on PipeWire the native one placed on the graph's cycles (then each row
// also gives the graph's quantum at its starts). --graph-latency keeps a
// native stream at that node.latency playing silence all along, as another
// client would. The rows:
//   player  our player, a code posted through the layer's PostThreadMessageA;
//   fresh   the first code of a fresh player, posted as soon as its queue
//           takes posts, over --fresh starts (a new player each);
//   floor   this process itself: one libpulse stream opened beforehand, the
//           sound written at the read position and uncorked at the post, with
//           no queue and no poll in between;
//   paplay  `paplay FILE` spawned per start;
//   wine    the Win32 player under Wine, posted to by a Win32 poster program
//           (poster.exe) under Wine: its QueryPerformanceCounter stamp, taken
//           just before its PostThreadMessageA, is placed on CLOCK_MONOTONIC by
//           round trips through its pipes (the least-delayed of 30, before and
//           after the run; the error is half that round trip);
//   check   on PipeWire, the case whose answer is known (CheckRoute): it tells
//           whether the recorder holds (VALUE check-valid);
//   pause, pause-floor  our player, and the floor corked between starts, each
//           start --pause S after the last (--pauses of them).
// system: the whole padorello on the X server: spawn to pad window mapped and
// six queues taking posts, key (XTEST) to onset, idle CPU and memory of the
// seven processes and the sound server, Esc to the launcher's exit.
// idle: on PipeWire, six players at rest against none, and a drummer's
// minute on all six (RunIdle).
//
// Each figure line starts with a tag and is tab-separated, for scripts/bench:
//   ROW name count missed min median p95 p99 max   (milliseconds; count heard,
//       missed posted and not heard within the press's own window, which ends
//       before the next press)
//   VALUE name figure unit
#include "bench/common/display.h"
#include "bench/common/measure.h"
#include "bench/common/pipewire.h"
#include "platform/wave.h"
#include "platform/win32.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

extern char** environ;

namespace {

using namespace bench;

constexpr unsigned CODE = 0; // Bass Drum, both sides
constexpr unsigned KEEPALIVE = 255;
constexpr int PLAYERS = 6;
constexpr double QUIET_S = 0.003; // an onset follows 3 ms below the threshold
// A press's onset is looked for from its post until just before the next
// press: a press that was not heard counts as lost, never as the next one's
// late onset.
constexpr double BEFORE_NEXT_S = 0.005;

struct Options {
    int count = 300, fresh = 30, pauses = 12;
    double pause = 8;                 // seconds before each start of the pause rows
    std::string recorder = "pulse";  // or "pipewire": the graph recorder
    std::string graphLatency;        // node.latency of a client kept playing during the run
    std::vector<std::string> rows = {"floor", "player", "paplay"};
    std::string player = PLAYER_PATH;
    std::string launcher = LAUNCHER_PATH;
    std::string wav = WAV_PATH;
    std::string winePlayer, poster;
    int keys = 300, runs = 10;
    double idleSeconds = 30;
    double drummerSeconds = 60;
};

void PrintRow(const std::string& name, std::vector<double> ms, std::size_t missed)
{
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms.empty() ? -1.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * double(ms.size())))];
    };
    std::printf("ROW\t%s\t%zu\t%zu\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f\n", name.c_str(), ms.size(), missed,
                ms.empty() ? -1.0 : ms.front(), at(0.5), at(0.95), at(0.99), ms.empty() ? -1.0 : ms.back());
    std::fflush(stdout);
}

void PrintValue(const char* name, double value, const char* unit)
{
    std::printf("VALUE\t%s\t%.3f\t%s\n", name, value, unit);
    std::fflush(stdout);
}

pid_t Spawn(const std::vector<std::string>& args, const char* folder = nullptr, bool quiet = true)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (folder != nullptr)
        posix_spawn_file_actions_addchdir_np(&actions, folder);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid;
    int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        Fail(("cannot start " + args[0]).c_str());
    return pid;
}

bool Post(pid_t thread, unsigned message, unsigned code)
{
    return PostThreadMessageA(static_cast<DWORD>(thread), message, code, 0) != 0;
}

// ---- the routes to a sound -----------------------------------------------------

// One way of starting the sound. Start() returns the clock time at which the
// start was asked for, or a negative number when it could not be asked.
struct Route {
    virtual ~Route() = default;
    virtual double Start() = 0;
    virtual void Idle() {} // between starts of a pause row: keep the route's processes alive
    virtual void Rest() {} // a while after each start of a pause row: as when idle
    double minGap = 0.13, maxGap = 0.25; // seconds between starts
    int count = 0;                        // starts in the row; 0: as many as the others
};

// Starts a player and waits until its queue takes posts.
pid_t StartPlayer(const std::string& path)
{
    pid_t pid = Spawn({path}, nullptr, false);
    double deadline = Now() + 5;
    while (!Post(pid, WM_USER, KEEPALIVE)) {
        if (Now() > deadline)
            Fail("the player's queue never appeared");
        usleep(200);
    }
    return pid;
}

void EndPlayer(pid_t pid)
{
    Post(pid, WM_QUIT, 0);
    waitpid(pid, nullptr, 0);
}

// How many of a process's threads run real-time (SCHED_FIFO or SCHED_RR),
// and the highest real-time priority among them.
int RealTimeThreads(pid_t pid, int* priority)
{
    *priority = 0;
    int count = 0;
    SumOverThreads(pid, [&](const std::string& task, pid_t) {
        std::ifstream in(task + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2)); // from field 3, the state
        std::string field;
        int policy = 0, rtPriority = 0;
        for (int n = 3; n <= 41 && fields >> field; n++) {
            if (n == 40)
                rtPriority = std::atoi(field.c_str());
            else if (n == 41)
                policy = std::atoi(field.c_str());
        }
        if (policy == SCHED_FIFO || policy == SCHED_RR) {
            count++;
            *priority = std::max(*priority, rtPriority);
        }
        return 0.0;
    });
    return count;
}

// Says whether the player's sound thread runs real-time, as the desktop granted.
void ReportRealTime(pid_t pid)
{
    int priority = 0;
    int threads = RealTimeThreads(pid, &priority);
    std::printf("NOTE\tthe player's threads: %s\n",
                threads > 0 ? ("real-time: " + std::to_string(threads) + " at priority " + std::to_string(priority)).c_str()
                            : "none real-time");
    PrintValue("player-realtime-threads", threads, "threads");
}

struct PlayerRoute : Route {
    pid_t pid;
    explicit PlayerRoute(const std::string& path) : pid(StartPlayer(path))
    {
        Post(pid, WM_USER, CODE); // the stream is open before the first timed start
        SleepUntil(Now() + 0.3);
    }
    ~PlayerRoute() override { EndPlayer(pid); }
    void Idle() override { Post(pid, WM_USER, KEEPALIVE); }
    double Start() override
    {
        double t = Now();
        return Post(pid, WM_USER, CODE) ? t : -1;
    }
};

// A fresh player per start: its first code, posted as soon as its queue
// takes posts, opens its sound stream too.
struct FreshRoute : Route {
    std::string path;
    pid_t pid = -1;
    explicit FreshRoute(std::string player, int starts) : path(std::move(player))
    {
        minGap = 0.4, maxGap = 0.6;
        count = starts;
    }
    ~FreshRoute() override
    {
        if (pid > 0)
            EndPlayer(pid);
    }
    double Start() override
    {
        if (pid > 0)
            EndPlayer(pid);
        pid = StartPlayer(path);
        double t = Now();
        return Post(pid, WM_USER, CODE) ? t : -1;
    }
};

// The sound as 16-bit stereo frames, converted as the layer converts it.
std::vector<std::int16_t> ReadSound(const std::string& path, std::uint32_t* rate)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::Wave wave;
    if (!platform::ParseWave(file, &wave))
        Fail("cannot read the WAVE file");
    std::vector<std::int16_t> out(wave.Frames() * 2);
    for (std::size_t i = 0; i < wave.Frames(); i++)
        platform::ConvertFrame(wave, i, &out[2 * i]);
    *rate = wave.rate;
    return out;
}

// The floor: the fewest libpulse calls that start a sound on a stream opened
// beforehand, made at the moment of the start.
struct FloorRoute : Route {
    pa_threaded_mainloop* loop;
    pa_context* context;
    pa_stream* stream;
    std::vector<std::int16_t> sound;

    static void SignalStream(pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    explicit FloorRoute(const std::string& wav)
    {
        std::uint32_t rate;
        sound = ReadSound(wav, &rate);
        sound.resize(sound.size() + rate / 25 * 2, 0); // 40 ms of silence after it, as the layer writes
        loop = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        context = ConnectContext(loop, "floor", "floor: cannot reach the sound server");
        pa_sample_spec spec = {PA_SAMPLE_S16LE, rate, 2};
        stream = pa_stream_new(context, "floor", &spec, nullptr);
        pa_stream_set_state_callback(stream, SignalStream, loop);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec));
        attr.prebuf = 0;
        attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(2000, &spec));
        attr.fragsize = static_cast<std::uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr);
        while (pa_stream_get_state(stream) != PA_STREAM_READY) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
                Fail("floor: cannot open a playback stream");
            pa_threaded_mainloop_wait(loop);
        }
        pa_threaded_mainloop_unlock(loop);
    }
    ~FloorRoute() override
    {
        pa_threaded_mainloop_lock(loop);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
    double Start() override
    {
        double t = Now();
        pa_threaded_mainloop_lock(loop);
        pa_stream_write(stream, sound.data(), sound.size() * 2, nullptr, 0, PA_SEEK_RELATIVE_ON_READ);
        pa_operation_unref(pa_stream_cork(stream, 0, nullptr, nullptr));
        pa_threaded_mainloop_unlock(loop);
        return t;
    }
    // Corked while idle, as a libpulse player corks its stream between sounds.
    void Rest() override
    {
        pa_threaded_mainloop_lock(loop);
        pa_operation_unref(pa_stream_cork(stream, 1, nullptr, nullptr));
        pa_operation_unref(pa_stream_flush(stream, nullptr, nullptr));
        pa_threaded_mainloop_unlock(loop);
    }
};

struct PaplayRoute : Route {
    std::string wav;
    std::vector<pid_t> running;
    explicit PaplayRoute(std::string file) : wav(std::move(file)) { minGap = 0.25, maxGap = 0.45; }
    ~PaplayRoute() override
    {
        for (pid_t pid : running)
            waitpid(pid, nullptr, 0);
    }
    double Start() override
    {
        Reap();
        double t = Now();
        running.push_back(Spawn({"paplay", wav}));
        return t;
    }
    void Reap()
    {
        std::erase_if(running, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; });
    }
};

// The case whose answer is known, for the graph recorder: an always-active
// native stream at 128 of 48000 frames, filled on the graph's thread, that
// writes a click at the start of the first buffer after a start. The graph
// takes that buffer at its next cycle: the click sounds one to two quanta
// after the start. The recorder takes the sink's output at the graph's rate,
// with no resampler in between, so that is the whole answer; CHECK_EARLY_MS
// and CHECK_LATE_MS leave room for the onset's frame and the cycle times'
// jitter.
constexpr double CHECK_EARLY_MS = 0.2, CHECK_LATE_MS = 0.3;

// A native playback stream asking for a latency (node.latency, N/RATE).
pw_properties* PlaybackProperties(const char* latency)
{
    return pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_NODE_LATENCY,
                             latency, nullptr);
}

struct CheckRoute : Route {
    static constexpr std::uint32_t CLICK_FRAMES = 480;
    std::atomic<bool> asked{false};
    std::uint32_t clickLeft = 0; // on the graph's thread
    std::unique_ptr<GraphStream> stream;
    CheckRoute()
    {
        stream = std::make_unique<GraphStream>(
            "check", PlaybackProperties("128/48000"), PW_DIRECTION_OUTPUT, 48000,
            [this](std::int16_t* samples, std::uint32_t frames, const pw_time&) {
                if (asked.exchange(false))
                    clickLeft = CLICK_FRAMES;
                for (std::uint32_t i = 0; i < frames; i++) {
                    std::int16_t v = clickLeft > 0 ? 16000 : 0;
                    clickLeft -= clickLeft > 0;
                    samples[2 * i] = samples[2 * i + 1] = v;
                }
            });
        SleepUntil(Now() + 0.5);
    }
    double Start() override
    {
        double t = Now();
        asked = true;
        return t;
    }
};

// Another client playing silence all along at a latency, which sets the
// graph's quantum while nothing asks for a smaller one.
std::unique_ptr<GraphStream> PlaySilence(const std::string& latency)
{
    return std::make_unique<GraphStream>("other-client", PlaybackProperties(latency.c_str()), PW_DIRECTION_OUTPUT, 48000,
                                         [](std::int16_t* samples, std::uint32_t frames, const pw_time&) {
                                             std::fill(samples, samples + 2 * frames, 0);
                                         });
}

// The Win32 player under Wine, started and posted to by poster.exe.
struct WineRoute : Route {
    pid_t pid = -1;
    FILE* to = nullptr;
    FILE* from = nullptr;
    double frequency = 0;
    struct Sync {
        double offset, error;
    };
    Sync before{}, after{};
    double firstQpc = 0, lastQpc = 0;
    std::vector<std::pair<double, bool>> stamps; // QPC seconds of each post, and whether it went

    static std::string WindowsPath(const std::string& path)
    {
        std::string out = "Z:" + path;
        std::replace(out.begin(), out.end(), '/', '\\');
        return out;
    }

    WineRoute(const std::string& poster, const std::string& player)
    {
        minGap = 0.25, maxGap = 0.45;
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            Fail("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string winPlayer = WindowsPath(player);
        char* argv[] = {const_cast<char*>("wine"), const_cast<char*>(poster.c_str()),
                        const_cast<char*>(winPlayer.c_str()), nullptr};
        if (posix_spawnp(&pid, "wine", &actions, nullptr, argv, environ) != 0)
            Fail("cannot start wine");
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
        setvbuf(to, nullptr, _IONBF, 0);
        std::string line = Line();
        if (std::sscanf(line.c_str(), "ready %lf", &frequency) != 1 || frequency <= 0)
            Fail(("poster: " + line).c_str());
        // The first start opens Wine's sound stream; the timed ones follow.
        std::fputs("p 0\n", to);
        Line();
        SleepUntil(Now() + 0.5);
        before = Synchronise();
    }
    ~WineRoute() override
    {
        if (to != nullptr) {
            std::fputs("q\n", to);
            std::fclose(to);
        }
        if (from != nullptr)
            std::fclose(from);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    std::string Line()
    {
        char buffer[128];
        if (std::fgets(buffer, sizeof buffer, from) == nullptr)
            Fail("poster ended");
        return buffer;
    }
    // CLOCK_MONOTONIC minus QPC, from the round trip that took least.
    Sync Synchronise()
    {
        Sync best{0, 1e9};
        for (int i = 0; i < 30; i++) {
            double t0 = Now();
            std::fputs("s\n", to);
            std::string line = Line();
            double t1 = Now();
            double qpc = 0;
            std::sscanf(line.c_str(), "s %lf", &qpc);
            if ((t1 - t0) / 2 < best.error)
                best = {(t0 + t1) / 2 - qpc / frequency, (t1 - t0) / 2};
        }
        return best;
    }
    double Start() override
    {
        std::fputs("p 0\n", to);
        std::string line = Line();
        double qpc = 0;
        int ok = 0;
        std::sscanf(line.c_str(), "p %lf %d", &qpc, &ok);
        stamps.push_back({qpc / frequency, ok != 0});
        return 0; // placed on the clock once the run is over (Finish)
    }
    void Idle() override { std::fputs("k\n", to); Line(); }
    // The posts on CLOCK_MONOTONIC, the offset interpolated between the two syncs.
    std::vector<double> Finish()
    {
        after = Synchronise();
        std::vector<double> times;
        double q0 = stamps.empty() ? 0 : stamps.front().first, q1 = stamps.empty() ? 1 : stamps.back().first;
        for (auto [q, ok] : stamps) {
            double f = q1 > q0 ? (q - q0) / (q1 - q0) : 0;
            times.push_back(ok ? q + before.offset + f * (after.offset - before.offset) : -1);
        }
        return times;
    }
};

// The route of a row. The rows "pause" and "pause-floor" are our player and
// the corked libpulse stream, each start after a pause long enough for an
// idle stream to rest.
std::unique_ptr<Route> MakeRoute(const std::string& name, const Options& o)
{
    std::unique_ptr<Route> route;
    if (name == "player" || name == "pause")
        route = std::make_unique<PlayerRoute>(o.player);
    else if (name == "fresh")
        route = std::make_unique<FreshRoute>(o.player, o.fresh);
    else if (name == "floor" || name == "pause-floor")
        route = std::make_unique<FloorRoute>(o.wav);
    else if (name == "paplay")
        route = std::make_unique<PaplayRoute>(o.wav);
    else if (name == "wine")
        route = std::make_unique<WineRoute>(o.poster, o.winePlayer);
    else if (name == "check")
        route = std::make_unique<CheckRoute>();
    else
        Fail(("unknown row " + name).c_str());
    if (name.starts_with("pause")) {
        route->minGap = route->maxGap = o.pause;
        route->count = o.pauses;
    }
    return route;
}

// The graph recorder holds when the check row falls within its bounds, at
// the quantum the graph ran at.
void Validate(std::vector<double> ms, std::size_t missed, std::uint32_t quantum)
{
    std::sort(ms.begin(), ms.end());
    double q = 1000.0 * quantum / 48000;
    double low = q - CHECK_EARLY_MS, high = 2 * q + CHECK_LATE_MS;
    bool valid = !ms.empty() && missed == 0 && ms.front() >= low && ms.back() <= high;
    std::printf("NOTE\tcheck: an always-active stream at a quantum of %u read %.2f to %.2f ms over %zu clicks "
                "(%zu without onset), bounds %.2f to %.2f ms: %s\n",
                quantum, ms.empty() ? -1.0 : ms.front(), ms.empty() ? -1.0 : ms.back(), ms.size(), missed, low,
                high, valid ? "valid" : "INVALID");
    PrintValue("check-valid", valid ? 1 : 0, "");
}

void RunLatency(const Options& o)
{
    std::unique_ptr<GraphStream> otherClient;
    if (!o.graphLatency.empty()) {
        otherClient = PlaySilence(o.graphLatency);
        SleepUntil(Now() + 0.3);
    }
    std::unique_ptr<Recording> recording;
    if (o.recorder == "pipewire")
        recording = std::make_unique<GraphRecorder>();
    else
        recording = std::make_unique<Recorder>();
    Recording& recorder = *recording;
    recorder.Start();
    SleepUntil(Now() + 0.3);
    std::mt19937 random(12345);
    struct Result {
        std::string name;
        std::vector<double> posts;
        double window;
    };
    std::vector<Result> results;
    for (const std::string& name : o.rows) {
        std::unique_ptr<Route> route = MakeRoute(name, o);
        std::uniform_real_distribution<double> gap(route->minGap, route->maxGap);
        std::vector<double> posts;
        double next = Now();
        for (int i = 0; i < (route->count > 0 ? route->count : o.count); i++) {
            next += gap(random);
            if (route->minGap > 1) { // a pause: kept alive as the launcher keeps its players
                for (double tick = Now() + 0.1; tick < next; tick += 0.1) {
                    SleepUntil(tick);
                    route->Idle();
                }
            }
            SleepUntil(next);
            posts.push_back(route->Start());
            if (route->minGap > 1) {
                SleepUntil(Now() + 0.5);
                route->Rest();
            }
        }
        SleepUntil(Now() + 0.5);
        if (auto* wine = dynamic_cast<WineRoute*>(route.get())) {
            posts = wine->Finish();
            std::printf("NOTE\twine: QPC placed on CLOCK_MONOTONIC to within %.3f ms (before) and %.3f ms (after); "
                        "CLOCK_MONOTONIC - QPC = %.6f s, drift %.3f ms over the run\n",
                        wine->before.error * 1e3, wine->after.error * 1e3, wine->before.offset,
                        (wine->after.offset - wine->before.offset) * 1e3);
        }
        if (auto* player = dynamic_cast<PlayerRoute*>(route.get()); player != nullptr && name == "player")
            ReportRealTime(player->pid);
        results.push_back({name, posts, route->maxGap > 1 ? 0.5 : route->maxGap});
        route.reset();
        SleepUntil(Now() + 0.3);
    }
    recorder.Stop();
    std::vector<double> spreads;
    for (const Result& r : results) {
        std::vector<double> ms;
        std::size_t missed = 0;
        for (std::size_t i = 0; i < r.posts.size(); i++) {
            double post = r.posts[i];
            double window = r.window;
            if (i + 1 < r.posts.size() && r.posts[i + 1] > post)
                window = std::min(window, r.posts[i + 1] - post - BEFORE_NEXT_S);
            double onset = post < 0 ? -1 : recorder.OnsetAfter(post, window, QUIET_S);
            if (onset < 0)
                missed++;
            else
                ms.push_back(onset * 1000);
            if (post >= 0)
                spreads.push_back(recorder.SpreadNear(post) * 1000);
        }
        PrintRow(r.name, ms, missed);
        if (auto* graph = dynamic_cast<GraphRecorder*>(recording.get())) {
            std::vector<std::uint32_t> quanta;
            for (double post : r.posts)
                quanta.push_back(graph->QuantumAt(post));
            std::sort(quanta.begin(), quanta.end());
            PrintValue((r.name + "-quantum").c_str(), quanta.empty() ? 0 : quanta[quanta.size() / 2],
                       "frames at 48 kHz, median at the starts");
            if (r.name == "check")
                Validate(ms, missed, quanta.empty() ? 0 : quanta.back());
        }
    }

    std::sort(spreads.begin(), spreads.end());
    if (!spreads.empty())
        PrintValue("recording-spread", spreads[spreads.size() / 2], "ms");
}

// ---- the whole system ------------------------------------------------------------

// The sound server's processes: those of our runtime folder that serve sound.
std::vector<pid_t> SoundServer()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string mark = std::string("XDG_RUNTIME_DIR=") + (runtime ? runtime : "");
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        std::string name = Comm(pid);
        if (name != "pulseaudio" && name != "pipewire" && name != "pipewire-pulse" && name != "wireplumber")
            continue;
        std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
        std::istringstream vars(text);
        std::string var;
        while (std::getline(vars, var, '\0'))
            if (var == mark)
                found.push_back(pid);
    }
    closedir(proc);
    return found;
}

struct Session {
    pid_t launcher = -1;
    std::vector<pid_t> players;
    Window window = 0;
    double windowMs = -1, queuesMs = -1;
    std::string folder;
};

// Starts padorello in a fresh folder; waits for its window and six queues.
Session Launch(const Options& o, Display* display)
{
    Session s;
    char folder[] = "/tmp/padorello-compare.XXXXXX";
    if (mkdtemp(folder) == nullptr)
        Fail("mkdtemp");
    s.folder = folder;
    double spawned = Now();
    s.launcher = Spawn({o.launcher}, folder);
    std::set<pid_t> ready;
    while ((s.window == 0 || static_cast<int>(ready.size()) < PLAYERS) && Now() - spawned < 10) {
        for (pid_t child : ChildrenOf(s.launcher))
            if (!ready.count(child) && Post(child, WM_USER, KEEPALIVE)) {
                ready.insert(child);
                if (static_cast<int>(ready.size()) == PLAYERS)
                    s.queuesMs = (Now() - spawned) * 1000;
            }
        if (s.window == 0 && (s.window = PadWindow(display)) != 0)
            s.windowMs = (Now() - spawned) * 1000;
        if (s.window == 0 || static_cast<int>(ready.size()) < PLAYERS)
            usleep(200);
    }
    s.players.assign(ready.begin(), ready.end());
    if (s.window == 0 || s.players.size() != PLAYERS)
        Fail("padorello did not show its window with six players");
    return s;
}

// Esc to the launcher's exit, in ms.
double Escape(Session& s, Display* display)
{
    Focus(display, s.window);
    double t = Now();
    Key(display, XK_Escape);
    int status;
    while (waitpid(s.launcher, &status, 0) < 0 && errno == EINTR) {
    }
    double ms = (Now() - t) * 1000;
    std::string image = s.folder + "/zqpadorello.tmp";
    unlink(image.c_str());
    rmdir(s.folder.c_str());
    return ms;
}

void RunSystem(const Options& o)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        Fail("no X server");
    int event, error, major, minor;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor))
        Fail("the X server has no XTEST");

    // Start and Esc, over fresh runs.
    std::vector<double> windows, queues, starts, escapes;
    for (int i = 0; i < o.runs; i++) {
        Session s = Launch(o, display);
        windows.push_back(s.windowMs);
        queues.push_back(s.queuesMs);
        starts.push_back(std::max(s.windowMs, s.queuesMs));
        usleep(200000);
        escapes.push_back(Escape(s, display));
        usleep(100000);
    }
    PrintRow("start-window", windows, 0);
    PrintRow("start-queues", queues, 0);
    PrintRow("start", starts, 0);
    PrintRow("escape", escapes, 0);

    // Key to onset: W, the Bass Drum pad of the first channel.
    Session s = Launch(o, display);
    Focus(display, s.window);
    Recorder recorder;
    recorder.Start();
    SleepUntil(Now() + 0.3);
    Key(display, XK_w); // every stream open before the timed presses
    SleepUntil(Now() + 0.3);
    std::mt19937 random(54321);
    std::uniform_real_distribution<double> gap(0.13, 0.25);
    std::vector<double> presses;
    double next = Now();
    for (int i = 0; i < o.keys; i++) {
        next += gap(random);
        SleepUntil(next);
        presses.push_back(Now());
        Key(display, XK_w);
    }
    SleepUntil(Now() + 0.3);
    recorder.Stop();
    std::vector<double> ms;
    std::size_t missed = 0;
    for (std::size_t i = 0; i < presses.size(); i++) {
        double window = i + 1 < presses.size() ? presses[i + 1] - presses[i] - BEFORE_NEXT_S : 0.25;
        double onset = recorder.OnsetAfter(presses[i], window, QUIET_S);
        if (onset < 0)
            missed++;
        else
            ms.push_back(onset * 1000);
    }
    PrintRow("key", ms, missed);

    // Idle: the window up, nothing pressed, the recorder gone.
    SleepUntil(Now() + 1.0);
    std::vector<pid_t> ours = s.players;
    ours.insert(ours.begin(), s.launcher);
    std::vector<pid_t> server = SoundServer();
    auto cpu = [](const std::vector<pid_t>& pids) {
        double total = 0;
        for (pid_t pid : pids)
            total += std::max(0.0, CpuSeconds(pid));
        return total;
    };
    double oursBefore = cpu(ours), serverBefore = cpu(server), launcherBefore = CpuSeconds(s.launcher);
    double start = Now();
    SleepUntil(start + o.idleSeconds);
    double elapsed = Now() - start;
    double oursAfter = cpu(ours), serverAfter = cpu(server);
    PrintValue("idle-processes", static_cast<double>(ours.size()), "processes");
    PrintValue("idle-ours", 100 * (oursAfter - oursBefore) / elapsed, "% of a core");
    PrintValue("idle-launcher", 100 * (CpuSeconds(s.launcher) - launcherBefore) / elapsed, "% of a core");
    PrintValue("idle-server", 100 * (serverAfter - serverBefore) / elapsed, "% of a core");
    // The test servers keep a recorder on the sink's monitor, so the sink
    // renders all the time; a desktop server suspends a sink that nothing
    // plays into (module-suspend-on-idle). The server again, as it would be
    // there: what padorello itself costs it.
    const char* sink = std::getenv("PADORELLO_SINK");
    if (sink != nullptr && std::system(("pactl suspend-sink " + std::string(sink) + " 1").c_str()) == 0) {
        SleepUntil(Now() + 0.5);
        double before = cpu(server), from = Now();
        SleepUntil(from + o.idleSeconds);
        PrintValue("idle-server-suspended", 100 * (cpu(server) - before) / (Now() - from), "% of a core");
        if (std::system(("pactl suspend-sink " + std::string(sink) + " 0").c_str()) != 0)
            Fail("cannot resume the sink");
    }
    double rss = 0, pss = 0, serverRss = 0, serverPss = 0;
    for (pid_t pid : ours) {
        auto [r, p] = Memory(pid);
        rss += r, pss += p;
    }
    for (pid_t pid : server) {
        auto [r, p] = Memory(pid);
        serverRss += r, serverPss += p;
    }
    auto [launcherRss, launcherPss] = Memory(s.launcher);
    PrintValue("rss-ours", rss / 1024, "MB");
    PrintValue("pss-ours", pss / 1024, "MB");
    PrintValue("pss-launcher", launcherPss / 1024, "MB");
    PrintValue("rss-launcher", launcherRss / 1024, "MB");
    PrintValue("rss-server", serverRss / 1024, "MB");
    PrintValue("pss-server", serverPss / 1024, "MB");
    std::string names;
    for (pid_t pid : server)
        names += (names.empty() ? "" : "+") + Comm(pid);
    std::printf("NOTE\tsound server: %s\n", names.empty() ? "not found" : names.c_str());
    PrintValue("escape-after-idle", Escape(s, display), "ms");
    XCloseDisplay(display);
}

// What six players cost on PipeWire once they rest: the server's CPU and
// wake-ups over idle-seconds with none of ours, then with six players that
// have each played once and waited out their stream's linger; and the six
// players' own, kept alive as the pad window keeps them (a keepalive to one
// of them every 100 ms). The sink's keeper recorder is gone (scripts/bench
// ends it), so that the graph can stop when nothing plays, as a desktop's does.
void RunIdle(const Options& o)
{
    std::vector<pid_t> server = SoundServer();
    if (server.empty())
        Fail("no sound server of ours");
    std::vector<pid_t> players;
    std::size_t next = 0;
    auto wait = [&](double seconds) {
        for (double end = Now() + seconds; Now() < end;) {
            if (!players.empty())
                Post(players[next++ % players.size()], WM_USER, KEEPALIVE);
            SleepUntil(std::min(end, Now() + 0.1));
        }
    };
    // CPU and wake-ups per second of each group of processes, over one span.
    using Group = std::pair<std::vector<pid_t>, std::string>;
    auto over = [&](double seconds, const std::vector<Group>& groups, const std::function<void(double)>& during) {
        std::vector<std::pair<double, double>> used(groups.size());
        for (std::size_t g = 0; g < groups.size(); g++)
            for (pid_t pid : groups[g].first)
                used[g].first -= CpuSeconds(pid), used[g].second -= Wakeups(pid);
        double from = Now();
        during(seconds);
        double elapsed = Now() - from;
        for (std::size_t g = 0; g < groups.size(); g++) {
            for (pid_t pid : groups[g].first)
                used[g].first += CpuSeconds(pid), used[g].second += Wakeups(pid);
            PrintValue((groups[g].second + "-cpu").c_str(), std::max(0.0, 100 * used[g].first / elapsed), "% of a core");
            PrintValue((groups[g].second + "-wakeups").c_str(), used[g].second / elapsed, "per s");
        }
    };
    wait(6); // the graph settles with nothing of ours
    over(o.idleSeconds, {{server, "idle-server-alone"}}, wait);

    for (int i = 0; i < PLAYERS; i++)
        players.push_back(StartPlayer(o.player));
    for (pid_t pid : players)
        Post(pid, WM_USER, CODE);
    // Within the linger, as while a drummer plays: every stream running.
    wait(0.5);
    over(3, {{players, "lingering-ours"}, {server, "lingering-server"}}, wait);
    wait(3); // past the linger: every stream inactive
    over(o.idleSeconds, {{players, "idle-ours"}, {server, "idle-server-with-ours"}}, wait);

    // A drummer's minute: each channel's first pad pressed 0.5 to 2 s after
    // its last press, on all six channels at once, the keepalives going on.
    auto drum = [&](double seconds) {
        std::mt19937 random(777);
        std::uniform_real_distribution<double> gap(0.5, 2.0);
        double from = Now(), end = from + seconds, tick = from + 0.1;
        std::vector<double> due(players.size());
        for (double& d : due)
            d = from + gap(random);
        for (double now = from; now < end; now = Now()) {
            for (std::size_t i = 0; i < players.size(); i++)
                if (now >= due[i]) {
                    Post(players[i], WM_USER, static_cast<unsigned>(i) << 2); // bank i, its first sound
                    due[i] += gap(random);
                }
            if (now >= tick) {
                Post(players[next++ % players.size()], WM_USER, KEEPALIVE);
                tick += 0.1;
            }
            SleepUntil(std::min({end, tick, *std::min_element(due.begin(), due.end())}));
        }
    };
    over(o.drummerSeconds, {{players, "drummer-ours"}, {server, "drummer-server"}}, drum);
    PrintValue("drummer-seconds", o.drummerSeconds, "s");
    for (pid_t pid : players)
        EndPlayer(pid);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: compare latency|system [options]\n");
        return 2;
    }
    Options o;
    std::string mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--count")
            o.count = std::atoi(value.c_str());
        else if (arg == "--pauses")
            o.pauses = std::atoi(value.c_str());
        else if (arg == "--pause")
            o.pause = std::atof(value.c_str());
        else if (arg == "--recorder")
            o.recorder = value;
        else if (arg == "--graph-latency")
            o.graphLatency = value;
        else if (arg == "--fresh")
            o.fresh = std::atoi(value.c_str());
        else if (arg == "--rows") {
            o.rows.clear();
            std::istringstream in(value);
            for (std::string row; std::getline(in, row, ',');)
                o.rows.push_back(row);
        } else if (arg == "--player")
            o.player = value;
        else if (arg == "--launcher")
            o.launcher = value;
        else if (arg == "--wav")
            o.wav = value;
        else if (arg == "--wine-player")
            o.winePlayer = value;
        else if (arg == "--poster")
            o.poster = value;
        else if (arg == "--keys")
            o.keys = std::atoi(value.c_str());
        else if (arg == "--runs")
            o.runs = std::atoi(value.c_str());
        else if (arg == "--idle-seconds")
            o.idleSeconds = std::atof(value.c_str());
        else if (arg == "--drummer-seconds")
            o.drummerSeconds = std::atof(value.c_str());
        else {
            std::fprintf(stderr, "compare: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    if (mode == "latency")
        RunLatency(o);
    else if (mode == "system")
        RunSystem(o);
    else if (mode == "idle")
        RunIdle(o);
    else {
        std::fprintf(stderr, "compare: unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
