// Reading a RIFF WAVE file of PCM samples, as PlaySoundA plays them.
//
// The file: "RIFF", DWORD size, "WAVE", then chunks (four-character id, DWORD
// size, data padded to an even length). The "fmt " chunk gives the format
// (WORD tag 1 = PCM, WORD channels, DWORD rate, DWORD bytes per second, WORD
// block align, WORD bits per sample), the "data" chunk the sample frames.
// Other chunks are skipped. All numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

struct Wave {
    std::uint32_t rate = 0;     // frames per second
    std::uint16_t channels = 0; // 1 or 2; a stereo frame is left, then right
    std::uint16_t bits = 0;     // 8 (unsigned, silence 128) or 16 (signed)
    std::span<const std::uint8_t> samples; // whole frames only

    std::size_t FrameBytes() const { return std::size_t{channels} * bits / 8; }
    std::size_t Frames() const { return FrameBytes() == 0 ? 0 : samples.size() / FrameBytes(); }
};

// Reads file as a WAVE file of 8- or 16-bit PCM in one or two channels at
// any rate. False when it is none; nothing outside file is ever read. A data
// chunk that claims more bytes than the file holds is cut to what it holds.
bool ParseWave(std::span<const std::uint8_t> file, Wave* wave);

// Frame i of wave as one 16-bit stereo frame, left then right, as it is
// played: 8-bit samples centred on 0 and scaled by 256, a mono sample on both sides.
void ConvertFrame(const Wave& wave, std::size_t i, std::int16_t* out);

} // namespace platform
