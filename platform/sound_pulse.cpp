// Playing on the PulseAudio client library.
//
// One playback stream per process, opened at the first start and kept: S16
// stereo at the sound's own rate (the server resamples). A start writes at
// the server's read position, so it replaces whatever was queued and the
// server rewinds its mix to play it at once, and uncorks: a one-shot sound
// whole, with a short silence after it, a looped one a target length, the
// write callback feeding the rest. A stop drops what is queued and writes the
// silence in its place, so that the server rewinds its mix to silence while
// the stream still runs. Either way the stream then runs dry and is corked,
// so an idle player costs the server nothing, and what the server keeps of
// the stream's past is silence.
//
// Only our own calls change the stream's state, never a report of the
// server's: a report may be about an earlier sound, and arrive after a start
// has written the next one. Each start and stop begins a new generation. A
// one-shot start, and a stop, arm a timer for the length written plus a
// margin; when it fires in the same generation, the server is asked where it
// has read to, and the stream is corked (and flushed) only if that answer,
// still of the same generation, shows everything written read.
//
// The library runs on a main loop of our own, on a thread of our own made at
// the first start: everything below runs under Lock, which that thread lets
// go of only while it polls. A wait for the server is on Changed, which the
// callbacks notify, until a deadline of the clock's: it ends in time whether
// or not the loop's thread runs.
#include "platform/sound.h"

#include <pulse/pulseaudio.h>

#include <poll.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

// Latency the stream asks for: how much is queued ahead of the mix, and the
// smallest request the server makes. A start does not wait on either, since
// it is written at the read position.
constexpr pa_usec_t TARGET_USEC = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t REQUEST_USEC = 2 * PA_USEC_PER_MSEC;
// Silence written after a one-shot sound, and in place of a stopped one,
// before the stream is let run dry: longer than anything queued, so the
// stream cannot run dry (and be corked) before it has been mixed.
constexpr pa_usec_t TAIL_USEC = 40 * PA_USEC_PER_MSEC;
// How long after what was written should have played the cork timer fires,
// and again while the server has not read it all.
constexpr pa_usec_t CORK_MARGIN_USEC = 20 * PA_USEC_PER_MSEC;

// A sound's rate is one that the headers' libpulse takes, whatever release.
static_assert(platform::MAX_SOUND_RATE <= PA_RATE_MAX);

struct Sound {
    pa_mainloop* loop = nullptr;
    bool loopRunning = false;   // its thread runs it
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool broken = false;        // a write failed: the stream is reopened at the next start
    bool corked = true;
    bool silenced = true;       // nothing but silence is queued
    std::uint32_t rate = 0;     // the stream's rate now
    std::size_t startBytes = 0; // written at once by a start of a looped sound: the target length

    platform::SoundCursor sound; // what is still to be written
    bool feeding = false;        // frames (or the silence after them) are still to be written

    std::uintptr_t generation = 0;       // one more at each start and stop
    pa_time_event* corkTimer = nullptr;  // of the loop; fires for corkGeneration only
    std::uintptr_t corkGeneration = 0;
};

Sound State;
// Never destroyed: the loop's thread may use them until the process ends.
std::mutex& Lock = *new std::mutex;
std::condition_variable& Changed = *new std::condition_variable;
using Hold = std::unique_lock<std::mutex>;

int PollUnlocked(pollfd* fds, unsigned long count, int timeout, void*)
{
    Lock.unlock();
    int ready = poll(fds, count, timeout);
    Lock.lock();
    return ready;
}

void* RunLoop(void* loop)
{
    Hold hold(Lock);
    pa_mainloop_run(static_cast<pa_mainloop*>(loop), nullptr);
    State.loopRunning = false;
    Changed.notify_all();
    return nullptr;
}

// Waits until done() or until ANSWER_MS have passed; true when done().
template <typename Done> bool WaitFor(Hold& hold, Done done)
{
    pa_mainloop_wakeup(State.loop); // to take up what the caller has asked of it
    return Changed.wait_until(hold, std::chrono::steady_clock::now() + std::chrono::milliseconds(platform::ANSWER_MS),
                              done);
}

void Notify() { Changed.notify_all(); }

// Writes up to bytes of the sound; the first write of a call with seek.
bool Feed(std::size_t bytes, pa_seek_mode_t seek)
{
    Sound& s = State;
    while (s.feeding && bytes >= platform::OUT_FRAME_BYTES) {
        void* buffer = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(s.stream, &buffer, &size) < 0 || buffer == nullptr)
            return false;
        std::size_t frames = size / platform::OUT_FRAME_BYTES;
        std::size_t filled = frames == 0 ? 0 : s.sound.Fill(static_cast<std::int16_t*>(buffer), frames);
        if (filled == 0) {
            pa_stream_cancel_write(s.stream);
            s.feeding = frames == 0;
            return true;
        }
        if (pa_stream_write(s.stream, buffer, filled * platform::OUT_FRAME_BYTES, nullptr, 0, seek) < 0)
            return false;
        seek = PA_SEEK_RELATIVE;
        bytes -= filled * platform::OUT_FRAME_BYTES;
    }
    return true;
}

// Sends an operation whose end nobody waits for.
bool Send(pa_operation* operation)
{
    if (operation == nullptr)
        return false;
    pa_operation_unref(operation);
    return true;
}

void OnWritable(pa_stream*, std::size_t bytes, void*)
{
    if (!State.broken && !Feed(bytes, PA_SEEK_RELATIVE))
        State.broken = true;
}

void ArmCork(pa_usec_t after);

// The server's answer to where it has read to, asked for by the cork timer:
// it corks only when nothing has been started or stopped since the timer was
// armed, and the server has read all that was written.
void OnReadPosition(pa_stream* stream, int success, void* generation)
{
    Sound& s = State;
    if (stream != s.stream || s.broken || s.corked ||
        reinterpret_cast<std::uintptr_t>(generation) != s.generation)
        return;
    const pa_timing_info* timing = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (timing == nullptr || timing->read_index_corrupt || timing->write_index_corrupt) {
        ArmCork(CORK_MARGIN_USEC);
        return;
    }
    if (timing->read_index < timing->write_index) {
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
        std::uint64_t left = static_cast<std::uint64_t>(timing->write_index - timing->read_index);
        ArmCork(pa_bytes_to_usec(left, spec) + CORK_MARGIN_USEC);
        return;
    }
    if (!Send(pa_stream_cork(stream, 1, nullptr, nullptr)) || !Send(pa_stream_flush(stream, nullptr, nullptr)))
        s.broken = true;
    s.corked = true;
    s.silenced = true;
}

void OnCorkTimer(pa_mainloop_api*, pa_time_event*, const timeval*, void*)
{
    Sound& s = State;
    if (s.stream == nullptr || s.broken || s.corked || s.corkGeneration != s.generation)
        return;
    void* generation = reinterpret_cast<void*>(s.generation);
    if (!Send(pa_stream_update_timing_info(s.stream, OnReadPosition, generation)))
        s.broken = true;
}

// Arms the cork timer for this generation, after from now; an earlier
// generation's timer is thereby dropped.
void ArmCork(pa_usec_t after)
{
    Sound& s = State;
    s.corkGeneration = s.generation;
    pa_usec_t at = pa_rtclock_now() + after;
    if (s.corkTimer != nullptr)
        pa_context_rttime_restart(s.context, s.corkTimer, at);
    else
        s.corkTimer = pa_context_rttime_new(s.context, at, OnCorkTimer, nullptr);
    if (s.corkTimer == nullptr)
        s.broken = true;
}

void CloseStream()
{
    Sound& s = State;
    if (s.stream != nullptr) {
        pa_stream_set_state_callback(s.stream, nullptr, nullptr);
        pa_stream_set_write_callback(s.stream, nullptr, nullptr);
        if (pa_stream_get_state(s.stream) == PA_STREAM_READY)
            pa_stream_disconnect(s.stream);
        pa_stream_unref(s.stream);
        s.stream = nullptr;
    }
    s.broken = false;
    s.corked = true;
    s.silenced = true;
    s.feeding = false;
}

void CloseContext()
{
    Sound& s = State;
    CloseStream();
    if (s.context != nullptr) {
        pa_context_set_state_callback(s.context, nullptr, nullptr);
        pa_context_disconnect(s.context);
        pa_context_unref(s.context);
        s.context = nullptr;
    }
}

// The main loop and its thread, made at the first start and again after they
// could not be made or the loop ended.
MMRESULT MakeLoop()
{
    Sound& s = State;
    if (s.loop != nullptr && s.loopRunning)
        return MMSYSERR_NOERROR;
    if (s.loop != nullptr) {
        CloseContext();
        pa_mainloop_free(s.loop); // and its cork timer
        s.corkTimer = nullptr;
    }
    s.loop = pa_mainloop_new();
    if (s.loop == nullptr)
        return MMSYSERR_NOMEM;
    pa_mainloop_set_poll_func(s.loop, PollUnlocked, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunLoop, s.loop) != 0) {
        pa_mainloop_free(s.loop);
        s.loop = nullptr;
        return MMSYSERR_NOMEM;
    }
    pthread_detach(thread);
    s.loopRunning = true;
    return MMSYSERR_NOERROR;
}

// A connected context, made on first use and again after the server went
// away. MMSYSERR_NOERROR or the reason it cannot be had.
MMRESULT Connect(Hold& hold)
{
    Sound& s = State;
    if (s.context != nullptr && pa_context_get_state(s.context) == PA_CONTEXT_READY)
        return MMSYSERR_NOERROR;
    CloseContext();
    s.context = pa_context_new(pa_mainloop_get_api(s.loop), "padorello");
    if (s.context == nullptr)
        return MMSYSERR_NOMEM;
    pa_context_set_state_callback(s.context, [](pa_context*, void*) { Notify(); }, nullptr);
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        CloseContext();
        return MMSYSERR_NODRIVER;
    }
    WaitFor(hold, [&] {
        pa_context_state_t state = pa_context_get_state(s.context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (pa_context_get_state(s.context) == PA_CONTEXT_READY)
        return MMSYSERR_NOERROR;
    CloseContext();
    return MMSYSERR_NODRIVER;
}

// The playback stream, open, corked until the first start.
MMRESULT OpenStream(Hold& hold, std::uint32_t rate)
{
    Sound& s = State;
    if (s.stream != nullptr && !s.broken && pa_stream_get_state(s.stream) == PA_STREAM_READY)
        return MMSYSERR_NOERROR;
    CloseStream();
    pa_sample_spec spec = {PA_SAMPLE_S16LE, rate, 2};
    s.stream = pa_stream_new(s.context, "padorello", &spec, nullptr);
    if (s.stream == nullptr)
        return pa_context_errno(s.context) == PA_ERR_INVALID ? MMSYSERR_ERROR : MMSYSERR_NOMEM;
    pa_stream_set_state_callback(s.stream, [](pa_stream*, void*) { Notify(); }, nullptr);
    pa_stream_set_write_callback(s.stream, OnWritable, nullptr);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(TARGET_USEC, &spec));
    attr.prebuf = 0; // play whatever is there at once, and go on after running dry
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(REQUEST_USEC, &spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_VARIABLE_RATE);
    if (pa_stream_connect_playback(s.stream, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        CloseStream();
        return MMSYSERR_ERROR;
    }
    bool answered = WaitFor(hold, [&] {
        pa_stream_state_t state = pa_stream_get_state(s.stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(s.stream) != PA_STREAM_READY) {
        bool serverGone = !answered || pa_context_get_state(s.context) != PA_CONTEXT_READY;
        CloseStream();
        if (serverGone)
            CloseContext();
        return serverGone ? MMSYSERR_NODRIVER : MMSYSERR_ERROR;
    }
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s.stream);
    s.startBytes = granted != nullptr ? granted->tlength : attr.tlength;
    s.rate = rate;
    return MMSYSERR_NOERROR;
}

// Starts writing the sound at the read position, in place of anything queued.
bool WriteFromNow(const platform::Wave& wave, bool looped, std::size_t bytes)
{
    Sound& s = State;
    s.sound = {wave, looped, 0, looped ? 0 : static_cast<std::size_t>(State.rate * TAIL_USEC / PA_USEC_PER_SEC)};
    s.feeding = true;
    if (!Feed(bytes, PA_SEEK_RELATIVE_ON_READ)) {
        s.broken = true;
        s.feeding = false;
        return false;
    }
    return true;
}

void StopLocked()
{
    Sound& s = State;
    if (s.stream == nullptr || s.corked || s.silenced)
        return;
    s.silenced = true;
    s.generation++;
    if (!Send(pa_stream_flush(s.stream, nullptr, nullptr)))
        s.broken = true;
    else if (WriteFromNow({}, false, SIZE_MAX))
        ArmCork(TAIL_USEC + CORK_MARGIN_USEC);
}

MMRESULT Start(const platform::Wave& wave, bool looped)
{
    Sound& s = State;
    Hold hold(Lock);
    MMRESULT result = MakeLoop();
    if (result == MMSYSERR_NOERROR)
        result = Connect(hold);
    if (result == MMSYSERR_NOERROR)
        result = OpenStream(hold, wave.rate);
    if (result == MMSYSERR_NOERROR) {
        StopLocked();
        if (wave.rate != s.rate) {
            if (!Send(pa_stream_update_sample_rate(s.stream, wave.rate, nullptr, nullptr)))
                result = MMSYSERR_ERROR;
            else
                s.rate = wave.rate;
        }
    }
    if (result == MMSYSERR_NOERROR) {
        s.silenced = false;
        s.generation++;
        if (!WriteFromNow(wave, looped, looped ? s.startBytes : SIZE_MAX) ||
            (s.corked && !Send(pa_stream_cork(s.stream, 0, nullptr, nullptr)))) {
            s.broken = true;
            result = MMSYSERR_ERROR;
        } else {
            s.corked = false;
            // A looped sound plays until it is stopped.
            if (!looped)
                ArmCork(pa_usec_t{wave.Frames()} * PA_USEC_PER_SEC / wave.rate + TAIL_USEC + CORK_MARGIN_USEC);
        }
    }
    if (s.loop != nullptr)
        pa_mainloop_wakeup(s.loop);
    return result;
}

void Stop()
{
    Hold hold(Lock);
    StopLocked();
    if (State.loop != nullptr)
        pa_mainloop_wakeup(State.loop);
}

void OnServerInfo(pa_context*, const pa_server_info* info, void* pipeWire)
{
    *static_cast<bool*>(pipeWire) = info != nullptr && std::strstr(info->server_name, "PipeWire") != nullptr;
    Notify();
}

} // namespace

MMRESULT platform::AskPulseServer(bool* pipeWire)
{
    Sound& s = State;
    *pipeWire = false;
    Hold hold(Lock);
    MMRESULT result = MakeLoop();
    if (result == MMSYSERR_NOERROR)
        result = Connect(hold);
    if (result != MMSYSERR_NOERROR)
        return result;
    pa_operation* operation = pa_context_get_server_info(s.context, OnServerInfo, pipeWire);
    if (operation != nullptr) {
        if (!WaitFor(hold, [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }))
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    // PipeWire is played natively: this connection is not needed.
    if (*pipeWire)
        CloseContext();
    return MMSYSERR_NOERROR;
}

const platform::SoundBackend platform::PulseSound = {Start, Stop};
