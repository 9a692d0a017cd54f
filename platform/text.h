// Text as the layer's calls take it (Windows-1252, UTF-16) and as the toolkit
// draws it (UTF-8), and the comparisons the platform makes on names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {

// Windows-1252 text as UTF-8.
std::string Utf8FromAnsi(const char* text);
// UTF-16 text as UTF-8 (unpaired surrogates become U+FFFD).
std::string Utf8FromUtf16(std::u16string_view text);
// Code point folded for a mnemonic match (simple case folding of Latin text).
char32_t FoldCase(char32_t c);
// The first code point of UTF-8 text, or 0 when the text is empty or invalid.
char32_t FirstCodePoint(std::string_view text);

// Whether a and b hold the same code units but for the case of ASCII letters,
// as the platform compares class, resource and face names; any other unit
// must be the very same.
template <typename A, typename B>
bool SameIgnoringAsciiCase(const A& a, const B& b)
{
    if (a.size() != b.size())
        return false;
    auto lower = [](auto c) {
        auto unit = static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<decltype(c)>>(c));
        return unit >= 'A' && unit <= 'Z' ? unit - 'A' + 'a' : unit;
    };
    for (std::size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

} // namespace platform
