// Playing on a native PipeWire stream.
//
// One output stream per process: S16 stereo at the sound's own rate (the
// stream's converter resamples), asking for a quantum of 64 frames at 48 kHz
// and filled on the graph's own thread, so that a start sounds one or two
// quanta later (64 rather than 128 takes about 2 ms off every press, at
// twice the wake-ups while the stream runs). A small quantum holds the whole graph to it and costs the
// server and every client of the graph wake-ups, so the stream is active only
// while it sounds and for LINGER_MS after: presses close together find it
// running, an idle player's stream is inactive and costs nothing. A start on
// an inactive stream activates it, which takes some ms more.
//
// The thread loop's lock guards the connection and the stream; the cursor,
// which the graph's thread reads, has a lock of its own, held only to take
// or to change a few frames.
#include "platform/sound.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

constexpr const char* NODE_LATENCY = "64/48000";
constexpr int LINGER_MS = 4000;

struct Sound {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    spa_hook coreListener{};
    bool coreBroken = false; // the server went away: connect again at the next start
    int syncSeq = 0;
    bool synced = false;     // the server has answered the sync that Connect sent

    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    bool streamBroken = false; // the stream failed: opened again at the next start
    bool active = false;
    std::uint32_t rate = 0;
    spa_source* lingerTimer = nullptr;
};

Sound State;

std::mutex CursorLock;
platform::SoundCursor Cursor; // under CursorLock
bool Sounding = false;        // under CursorLock: Cursor has frames to give

// Waits, under the loop's lock, until done() or until ANSWER_MS have passed.
// The deadline is the clock's, so it holds whatever the loop's thread does.
template <typename Done> bool WaitFor(Done done)
{
    timespec deadline;
    pw_thread_loop_get_time(State.loop, &deadline, std::int64_t{platform::ANSWER_MS} * SPA_NSEC_PER_MSEC);
    while (!done())
        if (pw_thread_loop_timed_wait_full(State.loop, &deadline) != 0)
            return done();
    return true;
}

void OnCoreDone(void*, std::uint32_t id, int seq)
{
    if (id == PW_ID_CORE && seq == State.syncSeq) {
        State.synced = true;
        pw_thread_loop_signal(State.loop, false);
    }
}

void OnCoreError(void*, std::uint32_t id, int, int res, const char*)
{
    // An error on the core itself is the connection's end; one about an
    // object reaches that object's own listener too.
    if (id == PW_ID_CORE && res == -EPIPE) {
        State.coreBroken = true;
        pw_thread_loop_signal(State.loop, false);
    }
}

const pw_core_events CoreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = OnCoreDone;
    events.error = OnCoreError;
    return events;
}();

void OnStreamState(void*, pw_stream_state, pw_stream_state state, const char*)
{
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
        State.streamBroken = true;
    pw_thread_loop_signal(State.loop, false);
}

// On the graph's thread, once a cycle: the next stretch of the sound, or
// silence, exactly as much as the cycle asks for.
void OnProcess(void* data)
{
    auto* stream = static_cast<pw_stream*>(data);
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
        std::size_t filled = 0;
        {
            std::lock_guard<std::mutex> guard(CursorLock);
            if (Sounding) {
                filled = Cursor.Fill(samples, frames);
                Sounding = filled == frames;
            }
        }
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

void ArmLinger()
{
    timespec after = {LINGER_MS / 1000, (LINGER_MS % 1000) * 1000000L};
    pw_loop_update_timer(pw_thread_loop_get_loop(State.loop), State.lingerTimer, &after, nullptr, false);
}

// LINGER_MS after the last start or stop: a sound still playing keeps the
// stream active; otherwise it is let go, its queue (silence by now) dropped.
void OnLinger(void*, std::uint64_t)
{
    Sound& s = State;
    if (s.stream == nullptr || !s.active)
        return;
    bool sounding;
    {
        std::lock_guard<std::mutex> guard(CursorLock);
        sounding = Sounding;
    }
    if (sounding) {
        ArmLinger();
        return;
    }
    pw_stream_set_active(s.stream, false);
    pw_stream_flush(s.stream, false);
    s.active = false;
}

void CloseStream()
{
    Sound& s = State;
    if (s.stream != nullptr) {
        spa_hook_remove(&s.streamListener);
        pw_stream_destroy(s.stream);
        s.stream = nullptr;
    }
    s.streamBroken = false;
    s.active = false;
    std::lock_guard<std::mutex> guard(CursorLock);
    Sounding = false;
}

void Disconnect()
{
    Sound& s = State;
    CloseStream();
    if (s.core != nullptr) {
        spa_hook_remove(&s.coreListener);
        pw_core_disconnect(s.core);
        s.core = nullptr;
    }
    if (s.context != nullptr) {
        pw_context_destroy(s.context);
        s.context = nullptr;
    }
    s.coreBroken = false;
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
    s.lingerTimer = pw_loop_add_timer(pw_thread_loop_get_loop(s.loop), OnLinger, nullptr);
    if (s.lingerTimer == nullptr || pw_thread_loop_start(s.loop) < 0) {
        pw_thread_loop_destroy(s.loop);
        s.loop = nullptr;
        return MMSYSERR_NOMEM;
    }
    return MMSYSERR_NOERROR;
}

// A connection that the server has answered, made on first use and again
// after the server went away.
MMRESULT Connect()
{
    Sound& s = State;
    if (s.core != nullptr && !s.coreBroken)
        return MMSYSERR_NOERROR;
    Disconnect();
    // The client's real-time configuration, for a graph thread that keeps up.
    s.context = pw_context_new(pw_thread_loop_get_loop(s.loop),
                               pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (s.context == nullptr)
        return errno == ENOMEM || errno == EAGAIN ? MMSYSERR_NOMEM : MMSYSERR_NODRIVER;
    s.core = pw_context_connect(s.context, nullptr, 0);
    if (s.core == nullptr) {
        int error = errno;
        Disconnect();
        return error == ENOMEM ? MMSYSERR_NOMEM : MMSYSERR_NODRIVER;
    }
    pw_core_add_listener(s.core, &s.coreListener, &CoreEvents, nullptr);
    s.synced = false;
    s.syncSeq = pw_core_sync(s.core, PW_ID_CORE, 0);
    if (!WaitFor([&] { return s.synced || s.coreBroken; }) || s.coreBroken) {
        Disconnect();
        return MMSYSERR_NODRIVER;
    }
    return MMSYSERR_NOERROR;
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
        return s.streamBroken || s.coreBroken || pw_stream_get_state(s.stream, nullptr) == PW_STREAM_STATE_PAUSED;
    };
    if (!WaitFor(ready) || s.streamBroken || s.coreBroken) {
        bool serverGone = !ready() || s.coreBroken;
        if (serverGone)
            Disconnect();
        else
            CloseStream();
        return serverGone ? MMSYSERR_NODRIVER : MMSYSERR_ERROR;
    }
    s.rate = rate;
    return MMSYSERR_NOERROR;
}

MMRESULT Start(const platform::Wave& wave, bool looped)
{
    MMRESULT result = MakeLoop();
    if (result != MMSYSERR_NOERROR)
        return result;
    Sound& s = State;
    pw_thread_loop_lock(s.loop);
    result = Connect();
    if (result == MMSYSERR_NOERROR)
        result = OpenStream(wave.rate);
    if (result == MMSYSERR_NOERROR) {
        {
            std::lock_guard<std::mutex> guard(CursorLock);
            Cursor = {wave, looped, 0, 0};
            Sounding = true;
        }
        if (!s.active && pw_stream_set_active(s.stream, true) < 0) {
            s.streamBroken = true;
            result = MMSYSERR_ERROR;
        } else {
            s.active = true;
            ArmLinger();
        }
    }
    pw_thread_loop_unlock(s.loop);
    return result;
}

void Stop()
{
    Sound& s = State;
    if (s.loop == nullptr)
        return;
    pw_thread_loop_lock(s.loop);
    {
        std::lock_guard<std::mutex> guard(CursorLock);
        Sounding = false;
    }
    if (s.active)
        ArmLinger();
    pw_thread_loop_unlock(s.loop);
}

} // namespace

MMRESULT platform::ConnectPipeWire()
{
    MMRESULT result = MakeLoop();
    if (result != MMSYSERR_NOERROR)
        return result;
    pw_thread_loop_lock(State.loop);
    result = Connect();
    pw_thread_loop_unlock(State.loop);
    return result;
}

const platform::SoundBackend platform::PipeWireSound = {Start, Stop};
