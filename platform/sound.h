// What PlaySoundA (sound.cpp) and the two ways it plays share: the PulseAudio
// client library (sound_pulse.cpp) and a native PipeWire stream
// (sound_pipewire.cpp). Each keeps one stream per process; PlaySoundA takes
// one backend at its first start and again after that one lost its server.
#pragma once

#include "platform/internal.h"
#include "platform/wave.h"

#include <cstddef>
#include <cstdint>

namespace platform {

// The highest rate a sound may have: what libpulse 16 and PipeWire take
// (libpulse 17 takes up to 768000).
constexpr std::uint32_t MAX_SOUND_RATE = 384000;

// How long a start waits for the server to answer before it counts as gone:
// a server that takes the connection and never answers must not hang the
// player (and with it the launcher, which waits for the player to end).
constexpr int ANSWER_MS = 2000;

// How long the first start looks for a PipeWire that plays, when nothing
// names the server: a PipeWire socket that takes the connection and never
// answers costs the first press no more than this.
constexpr int PROBE_MS = 50;

// What both streams are fed, by SoundCursor::Fill: 16-bit stereo frames.
constexpr std::size_t OUT_FRAME_BYTES = 4;

// Where a sound is: frames of wave from frame on, over and over when looped;
// a one-shot sound is followed by tailFrames of silence.
struct SoundCursor {
    Wave wave;
    bool looped = false;
    std::size_t frame = 0;
    std::size_t tailFrames = 0;

    // Fills up to frames 16-bit stereo frames; fewer only once a one-shot
    // sound and its silence are all given.
    std::size_t Fill(std::int16_t* out, std::size_t frames);
};

// One backend's playback. start replaces whatever plays (the caller has
// stopped it); stop silences the stream. MMSYSERR_NODRIVER from start means
// its server cannot be reached.
struct SoundBackend {
    MMRESULT (*start)(const Wave& wave, bool looped);
    void (*stop)();
};

extern const SoundBackend PulseSound;
extern const SoundBackend PipeWireSound;

// Connects to the PulseAudio server (and keeps the connection for
// PulseSound) and tells whether it is PipeWire's, pipewire-pulse, by the name
// it reports; the reason when it cannot be reached.
MMRESULT AskPulseServer(bool* pipeWire);
// Connects to PipeWire (PIPEWIRE_REMOTE, else the user's socket) and keeps
// the connection for PipeWireSound; the reason when it cannot.
MMRESULT ConnectPipeWire();
// Whether PipeWire answers within PROBE_MS and has an audio sink to play
// on; the connection is kept only then. MMSYSERR_NODRIVER when it does not
// answer.
MMRESULT ProbePipeWire(bool* plays);

} // namespace platform
