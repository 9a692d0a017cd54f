// The WAVE reader. Every length comes from the file, so each is checked
// against the bytes that are left before anything is read.
#include "platform/wave.h"
#include "platform/bytes.h"

#include <cstring>

namespace platform {

namespace {

bool IdIs(const std::uint8_t* at, const char* id) { return std::memcmp(at, id, 4) == 0; }

} // namespace

// Walks the chunks until it has one format and one data chunk, in either order. It fills a local
// Wave, so *wave is unchanged on failure.
bool ParseWave(std::span<const std::uint8_t> file, Wave* wave)
{
    if (file.size() < 12 || !IdIs(file.data(), "RIFF") || !IdIs(file.data() + 8, "WAVE"))
        return false;
    // The RIFF size bounds the chunks, unless it claims more than the file has.
    std::size_t end = file.size();
    std::uint32_t riffSize = LittleDword(file, 4);
    // The size counts what follows its own field, starting with the 4 bytes of "WAVE": 36 puts the
    // end at 44. Any value out of range leaves the whole file as the bound.
    if (riffSize >= 4 && riffSize <= end - 8)
        end = 8 + std::size_t{riffSize};

    bool haveFormat = false, haveData = false;
    Wave found;
    std::size_t at = 12;
    // at never passes end, so the unsigned subtraction cannot wrap, and 8 bytes hold a chunk's id
    // and size.
    while (end - at >= 8 && !(haveFormat && haveData)) {
        const std::uint8_t* chunk = file.data() + at;
        std::size_t size = LittleDword(file, at + 4);
        std::size_t body = at + 8;
        std::size_t available = end - body;
        if (IdIs(chunk, "fmt ") && !haveFormat) {
            if (size < 16 || available < 16)
                return false;
            std::uint16_t tag = LittleWord(file, body);
            found.channels = LittleWord(file, body + 2);
            found.rate = LittleDword(file, body + 4);
            std::uint16_t blockAlign = LittleWord(file, body + 12);
            found.bits = LittleWord(file, body + 14);
            // Block align must agree with the other fields: 16-bit stereo needs 2 * 16 / 8 = 4.
            if (tag != 1 || (found.channels != 1 && found.channels != 2) ||
                (found.bits != 8 && found.bits != 16) || found.rate == 0 ||
                blockAlign != found.FrameBytes())
                return false;
            haveFormat = true;
        } else if (IdIs(chunk, "data") && !haveData) {
            found.samples = file.subspan(body, size < available ? size : available);
            haveData = true;
        }
        // A chunk that reaches the end is the last one. Testing before adding keeps a huge size
        // from overflowing at.
        if (size >= available)
            break;
        at = body + size + (size & 1); // a pad byte follows an odd-sized chunk
        if (at > end)
            break;
    }
    if (!haveFormat || !haveData)
        return false;
    // Drops a partial last frame: 10 bytes of 4-byte frames become 8. It waits until here because
    // the data may precede the format.
    found.samples = found.samples.first(found.Frames() * found.FrameBytes());
    *wave = found;
    return true;
}

// i must be below wave.Frames(); it is not checked here.
void ConvertFrame(const Wave& wave, std::size_t i, std::int16_t* out)
{
    const std::uint8_t* in = wave.samples.data() + i * wave.FrameBytes();
    std::int16_t left, right;
    if (wave.bits == 8) {
        // 0 becomes -32768, 128 becomes 0 and 255 becomes 32512.
        left = static_cast<std::int16_t>((in[0] - 128) * 256);
        right = wave.channels == 2 ? static_cast<std::int16_t>((in[1] - 128) * 256) : left;
    } else {
        // The cast restores the sign: bytes FF FF make 65535, which becomes -1.
        left = static_cast<std::int16_t>(in[0] | in[1] << 8);
        right = wave.channels == 2 ? static_cast<std::int16_t>(in[2] | in[3] << 8) : left;
    }
    out[0] = left;
    out[1] = right;
}

} // namespace platform
