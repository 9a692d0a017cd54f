// Reading a compiled resource file (.res), as resource compilers write it.
//
// Each entry: DWORD data size, DWORD header size, the type and the name
// (each 0xFFFF and a WORD ordinal, or a zero-terminated UTF-16 string),
// padding to a DWORD, DWORD data version, WORD memory flags, WORD language,
// DWORD version, DWORD characteristics; then the data, padded to a DWORD.
#pragma once

#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace platform {

struct ResourceName {
    bool isOrdinal;
    std::uint16_t ordinal;
    std::span<const std::uint8_t> text; // UTF-16LE, without the terminating zero
};

struct ResourceEntry {
    ResourceName type;
    ResourceName name;
    std::uint16_t language;
    std::size_t offset; // where the entry's header starts in the blob
    std::span<const std::uint8_t> data;
};

// Visits every entry in order until visit returns false. Gives false when the
// blob is malformed; entries before the fault have been visited, and nothing
// outside the blob is ever read.
bool WalkResources(std::span<const std::uint8_t> blob,
                   const std::function<bool(const ResourceEntry&)>& visit);

// Whether name is what a Win32 call names: an integer resource, "#123", or a
// string compared without regard to ASCII case.
bool ResourceNameMatches(const ResourceName& name, LPCSTR wanted);

// The first entry of that type and name, or false.
bool FindResourceEntry(std::span<const std::uint8_t> blob, LPCSTR type, LPCSTR name,
                       ResourceEntry* found);

} // namespace platform
