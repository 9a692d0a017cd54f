// PlaySoundA on the PulseAudio client library.
//
// One playback stream per process, opened at the first start and kept: S16
// stereo at the sound's own rate (the server resamples). A start writes the
// sound's first stretch at the server's read position, so it replaces
// whatever was queued and the server rewinds its mix to play it at once, and
// uncorks; the write callback feeds the rest, wrapping a looped sound. A stop
// corks and flushes; a one-shot sound is followed by a short silence and
// corked when the stream runs dry, so an idle player costs the server nothing.
//
// Everything below runs under the threaded main loop's lock: the calls take
// it, the callbacks already hold it.
#include "platform/internal.h"
#include "platform/wave.h"

#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// Latency the stream asks for: how much is queued ahead of the mix, and the
// smallest request the server makes. A start does not wait on either, since
// it is written at the read position.
constexpr pa_usec_t TARGET_USEC = 10 * PA_USEC_PER_MSEC;
constexpr pa_usec_t REQUEST_USEC = 2 * PA_USEC_PER_MSEC;
// Silence written after a one-shot sound before the stream is let run dry:
// longer than anything queued, so the stream cannot run dry (and be corked)
// before the sound's last frame has been mixed.
constexpr pa_usec_t TAIL_USEC = 40 * PA_USEC_PER_MSEC;

constexpr std::size_t OUT_FRAME_BYTES = 4; // S16 stereo

// How long a start waits for the server to answer before it counts as gone:
// a server that takes the connection and never answers must not hang the
// player (and with it the launcher, which waits for the player to end).
constexpr pa_usec_t ANSWER_USEC = 2 * PA_USEC_PER_SEC;

struct Sound {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    bool broken = false;        // a write failed: the stream is reopened at the next start
    bool answerLate = false;    // the server has not answered within ANSWER_USEC
    bool corked = true;
    std::uint32_t rate = 0;     // the stream's rate now
    std::size_t startBytes = 0; // written at once by a start: the stream's target length

    platform::Wave wave;        // what plays
    bool looped = false;
    bool feeding = false;       // frames (or the silence after them) are still to be written
    std::size_t frame = 0;      // the next frame of wave to write
    std::size_t tailFrames = 0; // silence frames still to write after a one-shot sound
};

Sound State;
std::mutex CallLock; // PlaySoundA may come from several threads; one at a time
thread_local MMRESULT LastSoundError = MMSYSERR_NOERROR;

// The sound played where the asked-for one cannot be: a short beep, both sides.
constexpr std::uint32_t BEEP_RATE = 22050;
constexpr std::size_t BEEP_FRAMES = BEEP_RATE * 15 / 100;
std::int16_t BeepSamples[BEEP_FRAMES * 2];

platform::Wave DefaultSound()
{
    static std::once_flag made;
    std::call_once(made, [] {
        const double pi = std::acos(-1.0);
        const std::size_t fade = BEEP_RATE / 200; // 5 ms at either end
        for (std::size_t i = 0; i < BEEP_FRAMES; i++) {
            double gain = 1.0;
            if (i < fade)
                gain = double(i) / fade;
            else if (BEEP_FRAMES - i < fade)
                gain = double(BEEP_FRAMES - i) / fade;
            double value = 12000.0 * gain * std::sin(2.0 * pi * 880.0 * double(i) / BEEP_RATE);
            BeepSamples[2 * i] = BeepSamples[2 * i + 1] = static_cast<std::int16_t>(value);
        }
    });
    platform::Wave beep;
    beep.rate = BEEP_RATE;
    beep.channels = 2;
    beep.bits = 16;
    beep.samples = {reinterpret_cast<const std::uint8_t*>(BeepSamples), sizeof BeepSamples};
    return beep;
}

// Fills up to frames output frames; gives how many it filled (fewer only once
// a one-shot sound and its silence are all written).
std::size_t FillFrames(std::int16_t* out, std::size_t frames)
{
    Sound& s = State;
    std::size_t filled = 0;
    std::size_t total = s.wave.Frames();
    while (filled < frames) {
        if (s.frame < total) {
            platform::ConvertFrame(s.wave, s.frame++, out + 2 * filled);
        } else if (s.looped && total > 0) {
            s.frame = 0;
            continue;
        } else if (s.tailFrames > 0) {
            out[2 * filled] = out[2 * filled + 1] = 0;
            s.tailFrames--;
        } else {
            s.feeding = false;
            break;
        }
        filled++;
    }
    return filled;
}

// Writes up to bytes of the sound; the first write of a call with seek.
bool Feed(std::size_t bytes, pa_seek_mode_t seek)
{
    Sound& s = State;
    while (s.feeding && bytes >= OUT_FRAME_BYTES) {
        void* buffer = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(s.stream, &buffer, &size) < 0 || buffer == nullptr)
            return false;
        std::size_t frames = size / OUT_FRAME_BYTES;
        if (frames == 0) {
            pa_stream_cancel_write(s.stream);
            return true;
        }
        std::size_t filled = FillFrames(static_cast<std::int16_t*>(buffer), frames);
        if (filled == 0) {
            pa_stream_cancel_write(s.stream);
            return true;
        }
        if (pa_stream_write(s.stream, buffer, filled * OUT_FRAME_BYTES, nullptr, 0, seek) < 0)
            return false;
        seek = PA_SEEK_RELATIVE;
        bytes -= filled * OUT_FRAME_BYTES;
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

// The stream ran dry: after a one-shot sound and its silence, that is the end.
void OnUnderflow(pa_stream* stream, void*)
{
    Sound& s = State;
    if (s.feeding || s.corked)
        return;
    if (!Send(pa_stream_cork(stream, 1, nullptr, nullptr)))
        s.broken = true;
    s.corked = true;
}

void OnContextState(pa_context*, void*) { pa_threaded_mainloop_signal(State.loop, 0); }
void OnStreamState(pa_stream*, void*) { pa_threaded_mainloop_signal(State.loop, 0); }

void OnAnswerLate(pa_mainloop_api*, pa_time_event*, const struct timeval*, void*)
{
    State.answerLate = true;
    pa_threaded_mainloop_signal(State.loop, 0);
}

// Sets the time by which the server must have answered the wait that follows.
pa_time_event* ArmDeadline()
{
    Sound& s = State;
    s.answerLate = false;
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), ANSWER_USEC);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(s.loop);
    return api->time_new(api, &when, OnAnswerLate, nullptr);
}

void DisarmDeadline(pa_time_event* deadline)
{
    if (deadline != nullptr) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(State.loop);
        api->time_free(deadline);
    }
}

void CloseStream()
{
    Sound& s = State;
    if (s.stream != nullptr) {
        pa_stream_set_state_callback(s.stream, nullptr, nullptr);
        pa_stream_set_write_callback(s.stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(s.stream, nullptr, nullptr);
        if (pa_stream_get_state(s.stream) == PA_STREAM_READY)
            pa_stream_disconnect(s.stream);
        pa_stream_unref(s.stream);
        s.stream = nullptr;
    }
    s.broken = false;
    s.corked = true;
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

// A connected context, made on first use and again after the server went
// away. MMSYSERR_NOERROR or the reason it cannot be had.
MMRESULT Connect()
{
    Sound& s = State;
    if (s.context != nullptr && pa_context_get_state(s.context) == PA_CONTEXT_READY)
        return MMSYSERR_NOERROR;
    CloseContext();
    s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "padorello");
    if (s.context == nullptr)
        return MMSYSERR_NOMEM;
    pa_context_set_state_callback(s.context, OnContextState, nullptr);
    if (pa_context_connect(s.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        CloseContext();
        return MMSYSERR_NODRIVER;
    }
    pa_time_event* deadline = ArmDeadline();
    pa_context_state_t state;
    while ((state = pa_context_get_state(s.context)) != PA_CONTEXT_READY &&
           PA_CONTEXT_IS_GOOD(state) && !s.answerLate)
        pa_threaded_mainloop_wait(s.loop);
    DisarmDeadline(deadline);
    if (state == PA_CONTEXT_READY)
        return MMSYSERR_NOERROR;
    CloseContext();
    return MMSYSERR_NODRIVER;
}

// The playback stream, open, corked until the first start.
MMRESULT OpenStream(std::uint32_t rate)
{
    Sound& s = State;
    if (s.stream != nullptr && !s.broken && pa_stream_get_state(s.stream) == PA_STREAM_READY)
        return MMSYSERR_NOERROR;
    CloseStream();
    pa_sample_spec spec = {PA_SAMPLE_S16LE, rate, 2};
    s.stream = pa_stream_new(s.context, "padorello", &spec, nullptr);
    if (s.stream == nullptr)
        return pa_context_errno(s.context) == PA_ERR_INVALID ? MMSYSERR_ERROR : MMSYSERR_NOMEM;
    pa_stream_set_state_callback(s.stream, OnStreamState, nullptr);
    pa_stream_set_write_callback(s.stream, OnWritable, nullptr);
    pa_stream_set_underflow_callback(s.stream, OnUnderflow, nullptr);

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
    pa_time_event* deadline = ArmDeadline();
    pa_stream_state_t state;
    while ((state = pa_stream_get_state(s.stream)) != PA_STREAM_READY &&
           PA_STREAM_IS_GOOD(state) && !s.answerLate)
        pa_threaded_mainloop_wait(s.loop);
    DisarmDeadline(deadline);
    if (state != PA_STREAM_READY) {
        bool serverGone = s.answerLate || pa_context_get_state(s.context) != PA_CONTEXT_READY;
        CloseStream();
        if (serverGone)
            CloseContext();
        return serverGone ? MMSYSERR_NODRIVER : MMSYSERR_ERROR;
    }
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s.stream);
    s.startBytes = granted != nullptr ? granted->tlength : attr.tlength;
    s.rate = rate;
    s.corked = true;
    return MMSYSERR_NOERROR;
}

void Stop()
{
    Sound& s = State;
    if (s.stream == nullptr || s.corked)
        return;
    s.feeding = false;
    s.corked = true;
    if (!Send(pa_stream_cork(s.stream, 1, nullptr, nullptr)) ||
        !Send(pa_stream_flush(s.stream, nullptr, nullptr)))
        s.broken = true;
}

MMRESULT Start(const platform::Wave& wave, bool looped)
{
    Sound& s = State;
    if (s.loop == nullptr) {
        s.loop = pa_threaded_mainloop_new();
        if (s.loop == nullptr)
            return MMSYSERR_NOMEM;
        if (pa_threaded_mainloop_start(s.loop) < 0) {
            pa_threaded_mainloop_free(s.loop);
            s.loop = nullptr;
            return MMSYSERR_ERROR;
        }
    }
    pa_threaded_mainloop_lock(s.loop);
    MMRESULT result = Connect();
    if (result == MMSYSERR_NOERROR)
        result = OpenStream(wave.rate);
    if (result == MMSYSERR_NOERROR) {
        Stop();
        if (wave.rate != s.rate) {
            if (!Send(pa_stream_update_sample_rate(s.stream, wave.rate, nullptr, nullptr)))
                result = MMSYSERR_ERROR;
            else
                s.rate = wave.rate;
        }
    }
    if (result == MMSYSERR_NOERROR) {
        s.wave = wave;
        s.looped = looped;
        s.frame = 0;
        s.tailFrames = looped ? 0 : static_cast<std::size_t>(wave.rate * TAIL_USEC / PA_USEC_PER_SEC);
        s.feeding = true;
        if (!Feed(s.startBytes, PA_SEEK_RELATIVE_ON_READ) ||
            !Send(pa_stream_cork(s.stream, 0, nullptr, nullptr))) {
            s.broken = true;
            s.feeding = false;
            result = MMSYSERR_ERROR;
        } else {
            s.corked = false;
        }
    }
    pa_threaded_mainloop_unlock(s.loop);
    return result;
}

// The WAVE resource that sound names in this executable, or false.
bool FindWave(LPCSTR sound, HMODULE module, platform::Wave* wave)
{
    HRSRC resource = FindResourceA(module, sound, "WAVE");
    HGLOBAL loaded = resource != nullptr ? LoadResource(module, resource) : nullptr;
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr)
        return false;
    std::span<const std::uint8_t> file{static_cast<const std::uint8_t*>(data),
                                       SizeofResource(module, resource)};
    return platform::ParseWave(file, wave) && wave->rate <= PA_RATE_MAX;
}

} // namespace

extern "C" BOOL WINAPI PlaySoundA(LPCSTR sound, HMODULE module, DWORD flags)
{
    std::lock_guard<std::mutex> guard(CallLock);
    if (sound == nullptr) {
        if (State.loop != nullptr) {
            pa_threaded_mainloop_lock(State.loop);
            Stop();
            pa_threaded_mainloop_unlock(State.loop);
        }
        return TRUE;
    }
    // Only resources are looked up; any other name plays the default sound.
    platform::Wave wave;
    bool found = (flags & SND_RESOURCE) == SND_RESOURCE && FindWave(sound, module, &wave);
    if (!found) {
        if (flags & SND_NODEFAULT) {
            LastSoundError = MMSYSERR_ERROR;
            return FALSE;
        }
        wave = DefaultSound();
    }
    MMRESULT result = Start(wave, (flags & SND_LOOP) != 0);
    LastSoundError = result;
    return result == MMSYSERR_NOERROR;
}

extern "C" MMRESULT GetSoundStartError(void) { return LastSoundError; }
