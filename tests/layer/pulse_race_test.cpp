// The libpulse backend against the private PulseAudio server of
// scripts/with-servers, recorded at its sink's monitor, with the server's
// late reports delivered on purpose: a report that the stream ran dry, about
// the sound before, arriving just after a start has written the next one.
//
// The seam is the link: this program is linked with --wrap around the few
// libpulse calls below. The stream's underflow callback is kept as the
// backend sets it, and the main loop's poll function is wrapped, so that the
// kept callback runs on the loop's own thread, as the library would run it,
// at the first poll after a start has written its sound.
#include "platform/sound.h"

#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
void __real_pa_stream_set_underflow_callback(pa_stream* stream, pa_stream_notify_cb_t callback, void* userdata);
void __real_pa_mainloop_set_poll_func(pa_mainloop* loop, pa_poll_func func, void* userdata);
int __real_pa_stream_write(pa_stream* stream, const void* data, size_t bytes, pa_free_cb_t free_cb,
                           int64_t offset, pa_seek_mode_t seek);
}

namespace {

std::atomic<bool> InjectAfterStart{false};
std::atomic<bool> StartWritten{false};
std::atomic<int> Injected{0};

// What the backend set; used on the loop's thread only, or under its lock.
pa_stream* UnderflowStream = nullptr;
pa_stream_notify_cb_t UnderflowCallback = nullptr;
void* UnderflowUserdata = nullptr;
pa_poll_func BackendPoll = nullptr;
void* BackendPollUserdata = nullptr;

int InjectingPoll(pollfd* fds, unsigned long count, int timeout, void*)
{
    int ready = BackendPoll(fds, count, timeout, BackendPollUserdata);
    // Back from the poll, the loop holds the backend's lock again, which the
    // start has let go of: the report comes after the start, before the loop
    // dispatches anything else.
    if (StartWritten.exchange(false) && InjectAfterStart && UnderflowCallback != nullptr) {
        UnderflowCallback(UnderflowStream, UnderflowUserdata);
        Injected++;
    }
    return ready;
}

} // namespace

extern "C" void __wrap_pa_stream_set_underflow_callback(pa_stream* stream, pa_stream_notify_cb_t callback,
                                                       void* userdata)
{
    UnderflowStream = callback != nullptr ? stream : nullptr;
    UnderflowCallback = callback;
    UnderflowUserdata = userdata;
    __real_pa_stream_set_underflow_callback(stream, callback, userdata);
}

extern "C" void __wrap_pa_mainloop_set_poll_func(pa_mainloop* loop, pa_poll_func func, void* userdata)
{
    BackendPoll = func;
    BackendPollUserdata = userdata;
    __real_pa_mainloop_set_poll_func(loop, func != nullptr ? InjectingPoll : nullptr, nullptr);
}

extern "C" int __wrap_pa_stream_write(pa_stream* stream, const void* data, size_t bytes, pa_free_cb_t free_cb,
                                      int64_t offset, pa_seek_mode_t seek)
{
    int result = __real_pa_stream_write(stream, data, bytes, free_cb, offset, seek);
    // A start's first write is at the read position; a stop's silence is
    // written there too, but is all zeros.
    if (result == 0 && seek == PA_SEEK_RELATIVE_ON_READ) {
        const auto* samples = static_cast<const std::int16_t*>(data);
        for (std::size_t i = 0; i < bytes / 2; i++) {
            if (samples[i] != 0) {
                StartWritten = true;
                break;
            }
        }
    }
    return result;
}

namespace {

constexpr std::uint32_t RATE = 44100;
constexpr int LOUD = 2000;

// parec on the sink's monitor, into a file, for as long as it lives.
class Recorder {
public:
    explicit Recorder(const std::filesystem::path& file) : file_(file)
    {
        std::string monitor = std::string(std::getenv("PADORELLO_SINK")) + ".monitor";
        std::vector<std::string> arguments = {"parec", "--latency-msec=10", "--raw", "--format=s16le",
                                              "--rate=" + std::to_string(RATE), "--channels=2",
                                              "-d", monitor};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid_, "parec", &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Recorder() { End(); }

    bool Running() const { return pid_ > 0; }

    // Waits until the recording has begun: some of it is in the file.
    bool Begun()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::error_code error;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::file_size(file_, error) >= RATE / 10 * 4)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Ends the recording and gives it: interleaved left and right samples.
    std::vector<std::int16_t> Stop()
    {
        End();
        std::ifstream in(file_, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<std::int16_t> samples(bytes.size() / 2);
        if (!samples.empty())
            std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

private:
    void End()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    std::filesystem::path file_;
    pid_t pid_ = -1;
};

// The length of each burst in the recording, in milliseconds: a run of
// loud milliseconds, ended by at least gapMs quiet ones.
std::vector<int> BurstLengths(const std::vector<std::int16_t>& samples, int gapMs)
{
    const std::size_t msFrames = RATE / 1000;
    std::vector<int> bursts;
    int quiet = gapMs;
    for (std::size_t ms = 0; (ms + 1) * msFrames * 2 <= samples.size(); ms++) {
        bool loud = false;
        for (std::size_t i = ms * msFrames * 2; i < (ms + 1) * msFrames * 2 && !loud; i++)
            loud = samples[i] > LOUD || samples[i] < -LOUD;
        if (loud) {
            if (quiet >= gapMs)
                bursts.push_back(0);
            bursts.back() += quiet < gapMs ? quiet + 1 : 1;
            quiet = 0;
        } else {
            quiet++;
        }
    }
    return bursts;
}

// The server's word on our stream: whether it is corked.
std::string StreamCorked()
{
    std::string listing;
    if (FILE* pactl = popen("pactl list sink-inputs", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, pactl) != nullptr)
            listing += line;
        pclose(pactl);
    }
    std::size_t corked = listing.find("Corked: ");
    return corked == std::string::npos ? "no stream" : listing.substr(corked + 8, listing.find('\n', corked) - corked - 8);
}

std::string Describe(const std::vector<int>& bursts)
{
    std::string text;
    for (int length : bursts)
        text += std::to_string(length) + " ";
    return text;
}

struct RaceCase {
    const char* name;
    bool injectAfterStart; // a report that the stream ran dry comes just after each start
    int soundMs;
    int spacingMs;         // from one start to the next
};

void PrintTo(const RaceCase& c, std::ostream* out) { *out << c.name; }

class PulseRace : public testing::TestWithParam<RaceCase> {};

// Every start is heard whole, whatever the server reports of the sound before.
TEST_P(PulseRace, EveryStartIsHeardWhole)
{
    if (std::getenv("PULSE_SERVER") == nullptr || std::getenv("PADORELLO_SINK") == nullptr)
        GTEST_SKIP() << "needs the private sound server of scripts/with-servers";
    const RaceCase& c = GetParam();
    constexpr int STARTS = 15;

    // A square wave, loud from its first frame to its last, on both sides.
    std::vector<std::int16_t> tone(std::size_t{RATE} * c.soundMs / 1000 * 2);
    for (std::size_t i = 0; i < tone.size(); i++)
        tone[i] = (i / 2 / 50) % 2 ? 8000 : -8000;
    platform::Wave wave;
    wave.rate = RATE;
    wave.channels = 2;
    wave.bits = 16;
    wave.samples = {reinterpret_cast<const std::uint8_t*>(tone.data()), tone.size() * 2};

    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("padorello-pulse-race-" + std::to_string(getpid()) + ".raw");
    Recorder recorder(file);
    ASSERT_TRUE(recorder.Running());
    ASSERT_TRUE(recorder.Begun());

    Injected = 0;
    InjectAfterStart = c.injectAfterStart;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < STARTS; i++) {
        std::this_thread::sleep_until(next);
        // A start that woke late is not followed at once by the next: the
        // two would sound as one burst.
        next = std::max(next, std::chrono::steady_clock::now()) + std::chrono::milliseconds(c.spacingMs);
        ASSERT_EQ(platform::PulseSound.start(wave, false), MMSYSERR_NOERROR);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    InjectAfterStart = false;
    std::vector<std::int16_t> samples = recorder.Stop();
    std::filesystem::remove(file);

    // Each sound heard nearly its whole length: a start that the server was
    // told to cork is gone or cut to a few milliseconds. A sink that an
    // overloaded machine stalled renders what it missed at once, and the
    // recording then has two sounds one after the other without the silence
    // between: one burst, twice as long. A burst counts as the whole sounds
    // it holds.
    std::vector<int> bursts = BurstLengths(samples, 10);
    std::string lengths = Describe(bursts);
    std::size_t heard = 0;
    for (int length : bursts)
        heard += std::size_t(std::max(1, (length + c.soundMs / 2) / c.soundMs));
    ASSERT_EQ(heard, std::size_t{STARTS}) << "burst lengths (ms): " << lengths << "; injected " << Injected;
    for (int length : bursts)
        EXPECT_GE(length, c.soundMs * 3 / 4) << "burst lengths (ms): " << lengths << "; injected " << Injected;

    // And once all has played, the stream is corked, so that it costs the
    // server nothing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (StreamCorked() != "yes" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(StreamCorked(), "yes");
}

INSTANTIATE_TEST_SUITE_P(Reports, PulseRace,
                         testing::Values(RaceCase{"LateUnderflowAfterStart", true, 40, 150},
                                         RaceCase{"StartAsTheTailRunsDry", false, 20, 60}),
                         [](const testing::TestParamInfo<RaceCase>& info) { return info.param.name; });

} // namespace
