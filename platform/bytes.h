// Little-endian numbers in a byte view, as resource, template and WAVE files
// store them. The caller has checked that the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

inline std::uint16_t LittleWord(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

inline std::uint32_t LittleDword(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(LittleWord(bytes, at)) |
           static_cast<std::uint32_t>(LittleWord(bytes, at + 2)) << 16;
}

} // namespace platform
