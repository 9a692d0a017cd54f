// PlaySoundA: finds the sound and plays it through the backend that suits
// the sound server at hand.
//
// A native PipeWire stream where PipeWire plays, since the server's
// PulseAudio front end holds every client to a quantum of 256 frames; the
// PulseAudio client library anywhere else. PipeWire plays where it has an
// audio sink, or where the PulseAudio server is its own front end.
// PULSE_SERVER, when set, names the server to use: PipeWire is then taken
// only if that server says it is PipeWire's.
#include "platform/sound.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex CallLock; // PlaySoundA may come from several threads; one at a time
const platform::SoundBackend* Backend = nullptr; // none until a start has chosen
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
    return platform::ParseWave(file, wave) && wave->rate <= platform::MAX_SOUND_RATE;
}

// Sets Backend to the server that plays; the reason when none can be
// reached, or when what it takes to look cannot be had (the next start looks
// again).
MMRESULT ChooseBackend()
{
    const char* pulseServer = std::getenv("PULSE_SERVER");
    bool named = pulseServer != nullptr && *pulseServer != '\0';
    if (!named) {
        // PipeWire plays where it has a sink. A PulseAudio desktop may run a
        // PipeWire daemon without one, for screen sharing: libpulse there.
        bool plays = false;
        MMRESULT probed = platform::ProbePipeWire(&plays);
        if (probed == MMSYSERR_NOMEM)
            return probed;
        if (plays) {
            Backend = &platform::PipeWireSound;
            return MMSYSERR_NOERROR;
        }
    }
    // The PulseAudio server, named or at its default socket: PipeWire's own
    // front end is passed by for PipeWire itself.
    bool pipeWire = false;
    MMRESULT result = platform::AskPulseServer(&pipeWire);
    if (result != MMSYSERR_NOERROR)
        return result;
    if (pipeWire) {
        result = platform::ConnectPipeWire();
        if (result == MMSYSERR_NOERROR) {
            Backend = &platform::PipeWireSound;
            return MMSYSERR_NOERROR;
        }
        if (result != MMSYSERR_NODRIVER)
            return result;
    }
    Backend = &platform::PulseSound;
    return MMSYSERR_NOERROR;
}

MMRESULT Start(const platform::Wave& wave, bool looped)
{
    if (Backend == nullptr) {
        MMRESULT chosen = ChooseBackend();
        if (chosen != MMSYSERR_NOERROR)
            return chosen;
    }
    MMRESULT result = Backend->start(wave, looped);
    // The server went away: the next start looks for one again.
    if (result == MMSYSERR_NODRIVER)
        Backend = nullptr;
    return result;
}

} // namespace

std::size_t platform::SoundCursor::Fill(std::int16_t* out, std::size_t frames)
{
    std::size_t filled = 0;
    std::size_t total = wave.Frames();
    while (filled < frames) {
        if (frame < total) {
            ConvertFrame(wave, frame++, out + 2 * filled);
        } else if (looped && total > 0) {
            frame = 0;
            continue;
        } else if (tailFrames > 0) {
            out[2 * filled] = out[2 * filled + 1] = 0;
            tailFrames--;
        } else {
            break;
        }
        filled++;
    }
    return filled;
}

extern "C" BOOL WINAPI PlaySoundA(LPCSTR sound, HMODULE module, DWORD flags)
{
    std::lock_guard<std::mutex> guard(CallLock);
    // The backends make their threads inside these calls: they must never
    // take the end signals, whose handler belongs to the program's threads.
    platform::EndSignalsBlocked blocked;
    if (sound == nullptr) {
        if (Backend != nullptr)
            Backend->stop();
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
