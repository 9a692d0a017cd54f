// Reading an extended dialog template (DLGTEMPLATEEX), as resource compilers
// write it:
//
//   header  WORD version (1), WORD signature (0xFFFF), DWORD help id,
//           DWORD extended style, DWORD style, WORD item count,
//           short x, y, width, height;
//           menu, window class (each: 0x0000 none, 0xFFFF and a WORD ordinal,
//           or a zero-terminated UTF-16 string), zero-terminated UTF-16 title;
//   font    when the style has DS_SETFONT or DS_SHELLFONT: WORD point size,
//           WORD weight, BYTE italic, BYTE character set, UTF-16 typeface;
//   items   each aligned to a DWORD from the template's start: DWORD help id,
//           DWORD extended style, DWORD style, short x, y, width, height,
//           DWORD id, class and title (none, ordinal or string),
//           WORD count of creation data bytes, the creation data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// A menu, class or title: nothing, an ordinal, or a string.
struct DialogName {
    enum class Kind { None, Ordinal, Text } kind = Kind::None;
    std::uint16_t ordinal = 0;
    std::u16string text;
    bool operator==(const DialogName&) const = default;
};

struct DialogItem {
    std::uint32_t helpId;
    std::uint32_t extendedStyle;
    std::uint32_t style;
    std::int16_t x, y, width, height;
    std::uint32_t id;
    DialogName windowClass;
    DialogName title;
    std::vector<std::uint8_t> creationData;
};

struct DialogTemplate {
    std::uint16_t version;
    std::uint16_t signature;
    std::uint32_t helpId;
    std::uint32_t extendedStyle;
    std::uint32_t style;
    std::int16_t x, y, width, height;
    DialogName menu;
    DialogName windowClass;
    std::u16string title;
    bool hasFont;
    std::uint16_t pointSize;
    std::uint16_t weight;
    std::uint8_t italic;
    std::uint8_t charset;
    std::u16string typeface;
    std::vector<DialogItem> items;
};

constexpr std::uint32_t DialogStyleSetFont = 0x40; // DS_SETFONT, also part of DS_SHELLFONT

// The template, or nothing when it is not a well-formed extended template.
// Reads nothing outside data.
std::optional<DialogTemplate> ParseDialogTemplate(std::span<const std::uint8_t> data);

} // namespace platform
