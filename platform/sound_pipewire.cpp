// Playing on a native PipeWire stream.
//
// One output stream per process: S16 stereo at the graph's own rate, so no
// resampler sits between a start and the sink. Each sound is converted to
// that rate at its first start and kept (Converted). The stream asks for a
// quantum of 64 frames at 48 kHz and is filled on the graph's own real-time
// thread, so that a start sounds within one or two quanta. (32 frames would
// take another 0.7 ms off a press, but doubles the wake-ups of every player
// and of the server while the streams run: a drummer's minute on six
// channels cost about a third more in the players and two thirds more in the
// server than at 64, and no linger short enough to win that back keeps the
// stream running for presses a second or two apart.) A small quantum
// holds the whole graph to it and costs the server and every client of the
// graph wake-ups, so the stream is active only while it sounds and for
// LINGER_MS after: presses close together find it running, an idle player's
// stream is inactive and costs nothing. A start on an inactive stream
// activates it, which takes some ms more.
//
// The graph's thread takes no lock: it owns the cursor, and starts and stops
// reach it through one atomic command word (the latest one wins, as the next
// call replaces whatever plays); it answers with the sequence number of the
// command whose sound has ended. A start on a running stream takes no lock
// either. The thread loop's lock guards the connection and the stream, and
// is taken only to open the stream and to (de)activate it; the linger and a
// start that finds the stream let go meet through the atomic Running, so
// that neither misses the other.
#include "platform/pipewire_client.h"
#include "platform/resample.h"
#include "platform/sound.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr const char* NODE_LATENCY = "64/48000";
constexpr std::int64_t LINGER_MS = 4000;
constexpr std::uint32_t DEFAULT_GRAPH_RATE = 48000; // until the graph has told its own

// A sound at a stream rate, made at its first start and kept to the end of
// the process: the graph's thread may still read it.
struct Converted {
    const std::uint8_t* source = nullptr; // the resource's samples
    std::size_t bytes = 0;
    std::uint32_t sourceRate = 0;
    std::uint32_t rate = 0;
    bool looped = false;
    std::vector<std::int16_t> frames; // stereo
};

// Written only by the caller of Start (one at a time); an entry is complete
// before a command names it.
constexpr std::size_t MAX_CONVERTED = 256;
std::array<std::unique_ptr<Converted>, MAX_CONVERTED> ConvertedSounds;
std::size_t ConvertedCount = 0;

// The command word: sequence number (low 32 bits), the sound's index in
// ConvertedSounds (bits 32 to 47, STOP_INDEX for a stop), looped (bit 48).
constexpr std::uint64_t STOP_INDEX = 0xffff;
std::atomic<std::uint64_t> Command{STOP_INDEX << 32};
std::atomic<std::uint32_t> EndedSeq{0};   // set by the graph's thread: this command's sound is over
std::atomic<std::int64_t> LastCommandNs{0}; // CLOCK_MONOTONIC of the last start or stop
std::atomic<std::uint32_t> GraphRate{0};  // the graph's rate, as its thread last saw it
std::atomic<bool> Running{false};         // active, and a start needs no lock to sound
std::atomic<bool> StreamUsable{false};    // open, connected, not failed

constexpr std::uint32_t SeqOf(std::uint64_t command) { return static_cast<std::uint32_t>(command); }
constexpr std::uint64_t IndexOf(std::uint64_t command) { return (command >> 32) & 0xffff; }
constexpr bool LoopedOf(std::uint64_t command) { return (command >> 48) & 1; }

// The graph thread's own: the cursor.
struct GraphCursor {
    std::uint32_t seq = 0;              // of the command it follows
    const Converted* sound = nullptr;   // none: silence
    std::size_t frame = 0;
    bool looped = false;
};
GraphCursor Cursor;

struct Sound : platform::PipeWireClient {
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    bool streamBroken = false; // the stream failed: opened again at the next start
    bool active = false;       // under the loop's lock
    std::uint32_t rate = 0;    // the stream's; written by Start's caller only
    spa_source* lingerTimer = nullptr;
};

Sound State;

std::int64_t NowNs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Whether the sound of the command still plays: a start whose end the
// graph's thread has not reported.
bool StillSounding(std::uint64_t command)
{
    return IndexOf(command) != STOP_INDEX && EndedSeq.load(std::memory_order_acquire) != SeqOf(command);
}

void Publish(std::uint64_t index, bool looped)
{
    std::uint32_t seq = SeqOf(Command.load(std::memory_order_relaxed)) + 1;
    LastCommandNs.store(NowNs(), std::memory_order_relaxed);
    Command.store(std::uint64_t{seq} | index << 32 | std::uint64_t{looped} << 48, std::memory_order_seq_cst);
}

// Waits, under the loop's lock, until done() or until ms have passed.
template <typename Done> bool WaitFor(int ms, Done done) { return platform::WaitOnLoop(State.loop, ms, done); }

// A node that plays audio out: what PipeWire needs to be the server that plays.
void OnGlobal(void* found, std::uint32_t, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props)
{
    if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0)
        return;
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (mediaClass != nullptr && (std::strcmp(mediaClass, "Audio/Sink") == 0 || std::strcmp(mediaClass, "Audio/Duplex") == 0))
        *static_cast<bool*>(found) = true;
}

const pw_registry_events RegistryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = OnGlobal;
    return events;
}();

void OnStreamState(void*, pw_stream_state, pw_stream_state state, const char*)
{
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        State.streamBroken = true;
        StreamUsable = false;
    }
    pw_thread_loop_signal(State.loop, false);
}

// Up to frames frames of the cursor's sound into out; fewer once a one-shot
// sound is over.
std::size_t FillFromCursor(std::int16_t* out, std::size_t frames)
{
    GraphCursor& c = Cursor;
    std::size_t filled = 0;
    while (c.sound != nullptr && filled < frames) {
        std::size_t total = c.sound->frames.size() / 2;
        if (c.frame >= total) {
            if (c.looped && total > 0) {
                c.frame = 0;
                continue;
            }
            c.sound = nullptr;
            EndedSeq.store(c.seq, std::memory_order_release);
            break;
        }
        std::size_t count = std::min(frames - filled, total - c.frame);
        std::memcpy(out + 2 * filled, c.sound->frames.data() + 2 * c.frame, count * platform::OUT_FRAME_BYTES);
        c.frame += count;
        filled += count;
    }
    return filled;
}

// On the graph's thread, once a cycle: the latest command taken, then the
// next stretch of the sound, or silence, exactly as much as the cycle asks for.
void OnProcess(void* data)
{
    auto* stream = static_cast<pw_stream*>(data);
    pw_time time{};
    if (pw_stream_get_time_n(stream, &time, sizeof time) == 0 && time.rate.num == 1 && time.rate.denom != 0)
        GraphRate.store(time.rate.denom, std::memory_order_relaxed);

    std::uint64_t command = Command.load(std::memory_order_acquire);
    if (SeqOf(command) != Cursor.seq) {
        Cursor.seq = SeqOf(command);
        Cursor.frame = 0;
        Cursor.looped = LoopedOf(command);
        Cursor.sound = IndexOf(command) == STOP_INDEX ? nullptr : ConvertedSounds[IndexOf(command)].get();
        if (Cursor.sound == nullptr)
            EndedSeq.store(Cursor.seq, std::memory_order_release);
    }

    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (buffer == nullptr)
        return;
    spa_data& out = buffer->buffer->datas[0];
    std::size_t frames = 0;
    if (out.data != nullptr) {
        frames = out.maxsize / platform::OUT_FRAME_BYTES;
        if (buffer->requested != 0 && buffer->requested < frames)
            frames = buffer->requested;
        auto* samples = static_cast<std::int16_t*>(out.data);
        std::size_t filled = FillFromCursor(samples, frames);
        std::memset(samples + 2 * filled, 0, (frames - filled) * platform::OUT_FRAME_BYTES);
    }
    out.chunk->offset = 0;
    out.chunk->stride = platform::OUT_FRAME_BYTES;
    out.chunk->size = static_cast<std::uint32_t>(frames * platform::OUT_FRAME_BYTES);
    pw_stream_queue_buffer(stream, buffer);
}

const pw_stream_events StreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = OnStreamState;
    events.process = OnProcess;
    return events;
}();

void ArmLinger(std::int64_t ns)
{
    timespec after = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pw_loop_update_timer(pw_thread_loop_get_loop(State.loop), State.lingerTimer, &after, nullptr, false);
}

// LINGER_MS after the last start or stop: a sound still playing keeps the
// stream active; otherwise it is let go, its queue (silence by now) dropped.
// A start that comes meanwhile either sees Running false and activates the
// stream again under the loop's lock, or is seen here, and the stream stays.
void OnLinger(void*, std::uint64_t)
{
    Sound& s = State;
    if (s.stream == nullptr || !s.active)
        return;
    std::uint64_t command = Command.load(std::memory_order_seq_cst);
    std::int64_t left = LastCommandNs.load(std::memory_order_relaxed) + LINGER_MS * 1000000 - NowNs();
    if (left > 0 || StillSounding(command)) {
        ArmLinger(std::max<std::int64_t>(left, 100 * 1000000));
        return;
    }
    Running.store(false, std::memory_order_seq_cst);
    if (Command.load(std::memory_order_seq_cst) != command) {
        Running.store(true, std::memory_order_seq_cst);
        ArmLinger(LINGER_MS * 1000000);
        return;
    }
    pw_stream_set_active(s.stream, false);
    pw_stream_flush(s.stream, false);
    s.active = false;
}

void CloseStream()
{
    Sound& s = State;
    Running = false;
    StreamUsable = false;
    if (s.stream != nullptr) {
        spa_hook_remove(&s.streamListener);
        pw_stream_destroy(s.stream); // the graph's thread is done with the cursor
        s.stream = nullptr;
    }
    s.streamBroken = false;
    s.active = false;
    Cursor = {};
    Cursor.seq = SeqOf(Command.load());
    EndedSeq.store(Cursor.seq);
}

void Disconnect()
{
    CloseStream();
    platform::CloseClient(State);
}

// The loop and its thread, made at the first start and again after they
// could not be.
MMRESULT MakeLoop()
{
    static std::once_flag initialized;
    std::call_once(initialized, [] { pw_init(nullptr, nullptr); });
    Sound& s = State;
    if (s.loop != nullptr)
        return MMSYSERR_NOERROR;
    s.loop = pw_thread_loop_new("padorello-sound", nullptr);
    if (s.loop == nullptr)
        return MMSYSERR_NOMEM;
    s.onBroken = [] { StreamUsable = false; };
    s.lingerTimer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), OnLinger, nullptr);
    if (s.lingerTimer == nullptr || pw_thread_loop_start(s.loop) < 0) {
        pw_thread_loop_destroy(s.loop);
        s.loop = nullptr;
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

// A connection that the server has answered within waitMs, made on first
// use and again after the server went away.
MMRESULT Connect(int waitMs)
{
    Sound& s = State;
    if (s.core != nullptr && !s.broken)
        return MMSYSERR_NOERROR;
    Disconnect();
    int error = platform::OpenClient(s, waitMs);
    return error == 0 ? MMSYSERR_NOERROR : error == ENOMEM ? MMSYSERR_NOMEM : MMSYSERR_NODRIVER;
}

// The output stream at rate, connected to the default sink and inactive
// until a start.
MMRESULT OpenStream(std::uint32_t rate)
{
    Sound& s = State;
    if (s.stream != nullptr && !s.streamBroken && s.rate == rate)
        return MMSYSERR_NOERROR;
    CloseStream();
    pw_properties* properties = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_MEDIA_ROLE, "Game",
        PW_KEY_APP_NAME, "padorello", PW_KEY_NODE_LATENCY, NODE_LATENCY, nullptr);
    if (properties == nullptr)
        return MMSYSERR_NOMEM;
    s.stream = pw_stream_new(s.core, "padorello", properties);
    if (s.stream == nullptr)
        return MMSYSERR_NOMEM;
    pw_stream_add_listener(s.stream, &s.streamListener, &StreamEvents, s.stream);

    std::uint8_t podBytes[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_S16_LE;
    format.rate = rate;
    format.channels = 2;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_INACTIVE |
                                              PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
        CloseStream();
        return MMSYSERR_ERROR;
    }
    auto ready = [&] {
        return s.streamBroken || s.broken || pw_stream_get_state(s.stream, nullptr) == PW_STREAM_STATE_PAUSED;
    };
    if (!WaitFor(platform::ANSWER_MS, ready) || s.streamBroken || s.broken) {
        bool serverGone = !ready() || s.broken;
        if (serverGone)
            Disconnect();
        else
            CloseStream();
        return serverGone ? MMSYSERR_NODRIVER : MMSYSERR_ERROR;
    }
    s.rate = rate;
    StreamUsable = true;
    return MMSYSERR_NOERROR;
}

// The index in ConvertedSounds of wave at rate, converted now if it is new.
MMRESULT FindConverted(const platform::Wave& wave, std::uint32_t rate, bool looped, std::uint64_t* index)
{
    for (std::size_t i = 0; i < ConvertedCount; i++) {
        const Converted& c = *ConvertedSounds[i];
        if (c.source == wave.samples.data() && c.bytes == wave.samples.size() && c.sourceRate == wave.rate &&
            c.rate == rate && c.looped == looped) {
            *index = i;
            return MMSYSERR_NOERROR;
        }
    }
    if (ConvertedCount == MAX_CONVERTED)
        return MMSYSERR_NOMEM;
    auto made = std::make_unique<Converted>();
    made->source = wave.samples.data();
    made->bytes = wave.samples.size();
    made->sourceRate = wave.rate;
    made->rate = rate;
    made->looped = looped;
    made->frames = platform::Resample(wave, rate, looped);
    *index = ConvertedCount;
    ConvertedSounds[ConvertedCount++] = std::move(made);
    return MMSYSERR_NOERROR;
}

MMRESULT Start(const platform::Wave& wave, bool looped)
{
    MMRESULT result = MakeLoop();
    if (result != MMSYSERR_NOERROR)
        return result;
    Sound& s = State;
    std::uint32_t rate = GraphRate.load(std::memory_order_relaxed);
    if (rate == 0)
        rate = s.rate != 0 ? s.rate : DEFAULT_GRAPH_RATE;
    std::uint64_t index = 0;
    try {
        result = FindConverted(wave, rate, looped, &index);
    } catch (const std::bad_alloc&) {
        result = MMSYSERR_NOMEM;
    }
    if (result != MMSYSERR_NOERROR)
        return result;

    // The stream runs at this rate: the command is all it takes.
    bool published = false;
    if (StreamUsable.load() && s.rate == rate) {
        Publish(index, looped);
        if (Running.load(std::memory_order_seq_cst))
            return MMSYSERR_NOERROR;
        published = true;
    }
    pw_thread_loop_lock(s.loop);
    pw_stream* before = s.stream;
    result = Connect(platform::ANSWER_MS);
    if (result == MMSYSERR_NOERROR)
        result = OpenStream(rate);
    if (result == MMSYSERR_NOERROR) {
        // Once is enough on the same stream: again would start the sound over.
        if (!published || s.stream != before)
            Publish(index, looped);
        if (!s.active && pw_stream_set_active(s.stream, true) < 0) {
            s.streamBroken = true;
            StreamUsable = false;
            result = MMSYSERR_ERROR;
        } else {
            if (!s.active)
                ArmLinger(LINGER_MS * 1000000);
            s.active = true;
            Running.store(true, std::memory_order_seq_cst);
        }
    }
    pw_thread_loop_unlock(s.loop);
    return result;
}

void Stop()
{
    if (State.loop == nullptr)
        return;
    Publish(STOP_INDEX, false);
}

} // namespace

MMRESULT platform::ProbePipeWire(bool* plays)
{
    *plays = false;
    MMRESULT result = MakeLoop();
    if (result != MMSYSERR_NOERROR)
        return result;
    Sound& s = State;
    pw_thread_loop_lock(s.loop);
    std::int64_t deadline = NowNs() + std::int64_t{PROBE_MS} * 1000000;
    result = Connect(PROBE_MS);
    if (result == MMSYSERR_NOERROR) {
        // Every global the server has is announced before the answer to a
        // sync sent after asking for them.
        pw_registry* registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
        spa_hook registryListener{};
        bool sinkFound = false;
        if (registry != nullptr)
            pw_registry_add_listener(registry, &registryListener, &RegistryEvents, &sinkFound);
        int left = static_cast<int>(std::max<std::int64_t>(0, (deadline - NowNs()) / 1000000));
        bool answered = registry != nullptr && platform::SyncClient(s, left);
        if (registry != nullptr) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        *plays = answered && sinkFound;
        if (!answered)
            result = MMSYSERR_NODRIVER;
        // PipeWire without a sink plays nothing: the connection is let go.
        if (!*plays)
            Disconnect();
    }
    pw_thread_loop_unlock(s.loop);
    return result;
}

MMRESULT platform::ConnectPipeWire()
{
    MMRESULT result = MakeLoop();
    if (result != MMSYSERR_NOERROR)
        return result;
    pw_thread_loop_lock(State.loop);
    result = Connect(platform::ANSWER_MS);
    pw_thread_loop_unlock(State.loop);
    return result;
}

const platform::SoundBackend platform::PipeWireSound = {Start, Stop};
