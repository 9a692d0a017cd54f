// Code-page conversion and case folding: Windows-1252 and UTF-16 as UTF-8,
// and the folding that matches a typed character to a mnemonic.
#include "platform/text.h"

namespace platform {

namespace {

// Encodes whatever value it is given, so surrogates must be replaced before the call, as
// Utf8FromUtf16 does.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // 0xE9 gives 0xC3 0xA9: the top bits 3 go in the lead byte, the low six, 0x29, in the
        // next.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Windows-1252 0x80 to 0x9F; the five unassigned bytes stand for themselves.
constexpr char16_t Ansi80To9F[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

} // namespace

std::string Utf8FromAnsi(const char* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    // Read as unsigned, since a signed char from 0x80 up would turn negative and miss the table.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
        char32_t c = *p;
        // Outside this range a byte's value is already its code point.
        if (c >= 0x80 && c <= 0x9F)
            c = Ansi80To9F[c - 0x80];
        AppendUtf8(out, c);
    }
    return out;
}

std::string Utf8FromUtf16(std::u16string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); i++) {
        char32_t c = text[i];
        // A high surrogate that ends the text fails the bounds test and falls to the next branch.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Only this unit is consumed; the one after it is decoded on its own.
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

char32_t FoldCase(char32_t c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 'a';
    // 0xD7 is the multiplication sign; adding 0x20 would make it the division sign.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) // Latin-1 capitals
        return c + 0x20;
    // Its lower case lies in Latin-1, outside the pairs below, which would turn it into 0x179.
    if (c == 0x178)
        return 0xFF;
    // Unless left out, 0x130 would fold to 0x131 and 0x138 to 0x139, which are different letters.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
        c != 0x17F) { // Latin Extended-A pairs
        // Capitals are odd in these two runs and even elsewhere: 0x141 folds to 0x142, 0x160 to
        // 0x161.
        bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (oddPairs ? (c % 2 == 1) : (c % 2 == 0))
            return c + 1;
    }
    return c;
}

char32_t FirstCodePoint(std::string_view text)
{
    if (text.empty())
        return 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    // A continuation byte, or 0xF8 and up, gets length 0 and is refused below.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3
                                         : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || text.size() < length)
        return 0;
    // The shifted mask drops the length bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; i++) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    return c;
}

} // namespace platform
