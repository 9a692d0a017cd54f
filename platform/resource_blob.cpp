/*
 * Parses a compiled resource blob in one forward pass and searches it by type and name. The walk
 * checks an entry's sizes against the bytes left, reads its names, and hands the visitor an entry
 * whose spans point into the blob, so they last only as long as its bytes. A search is such a walk
 * with a visitor that stops at the first match.
 */
#include "platform/resource_blob.h"
#include "platform/bytes.h"
#include "platform/text.h"

#include <cstdlib>

namespace platform {

namespace {

// Reads a type or name field inside [at, end); advances at past it.
bool ReadName(std::span<const std::uint8_t> blob, std::size_t& at, std::size_t end,
              ResourceName* name)
{
    if (end - at < 2)
        return false;
    if (LittleWord(blob, at) == 0xFFFF) {
        if (end - at < 4)
            return false;
        *name = {true, LittleWord(blob, at + 2), {}};
        at += 4;
        return true;
    }
    std::size_t start = at;
    // Steps by whole UTF-16 units; a name with no zero unit before end is refused.
    while (end - at >= 2) {
        if (LittleWord(blob, at) == 0) {
            *name = {false, 0, blob.subspan(start, at - start)};
            at += 2;
            return true;
        }
        at += 2;
    }
    return false;
}

} // namespace

bool WalkResources(std::span<const std::uint8_t> blob,
                   const std::function<bool(const ResourceEntry&)>& visit)
{
    std::size_t at = 0;
    while (at < blob.size()) {
        if (blob.size() - at < 8)
            return false;
        std::uint32_t dataSize = LittleDword(blob, at);
        // The order of the tests below matters: headerSize is held to the bytes left first, so the
        // subtraction that bounds dataSize cannot wrap below zero.
        std::uint32_t headerSize = LittleDword(blob, at + 4);
        // The fixed fields after the names take 16 bytes.
        if (headerSize < 8 + 4 + 4 + 16 || headerSize > blob.size() - at ||
            dataSize > blob.size() - at - headerSize)
            return false;
        std::size_t headerEnd = at + headerSize;
        std::size_t field = at + 8;
        ResourceEntry entry;
        if (!ReadName(blob, field, headerEnd, &entry.type) ||
            !ReadName(blob, field, headerEnd, &entry.name))
            return false;
        // Rounds up to a multiple of 4 from the blob's start: in an entry at 0, an ordinal type
        // and the name "AB" end at 8 + 4 + 6 = 18, so the fixed fields start at 20.
        field = (field + 3) & ~static_cast<std::size_t>(3);
        if (field + 16 > headerEnd)
            return false;
        entry.language = LittleWord(blob, field + 6);
        entry.offset = at;
        entry.data = blob.subspan(headerEnd, dataSize);
        if (!visit(entry))
            return true;
        // Data of 5 bytes takes 8 here; the padding is not part of entry.data.
        std::size_t next = headerEnd + ((static_cast<std::size_t>(dataSize) + 3) & ~std::size_t{3});
        if (next > blob.size())
            return true; // the last entry needs no padding after it
        at = next;
    }
    return true;
}

bool ResourceNameMatches(const ResourceName& name, LPCSTR wanted)
{
    // An integer resource is a small number in place of a pointer, so this test must come before
    // wanted is read.
    if (IS_INTRESOURCE(wanted))
        return name.isOrdinal && name.ordinal == static_cast<std::uint16_t>(reinterpret_cast<ULONG_PTR>(wanted));
    if (wanted[0] == '#') {
        char* end = nullptr;
        unsigned long ordinal = std::strtoul(wanted + 1, &end, 10);
        // "#12" means ordinal 12; "#", "#12x" and "#70000" match nothing.
        return end != wanted + 1 && *end == '\0' && ordinal <= 0xFFFF && name.isOrdinal &&
               name.ordinal == ordinal;
    }
    if (name.isOrdinal)
        return false;
    std::u16string text(name.text.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char16_t>(LittleWord(name.text, 2 * i));
    return SameIgnoringAsciiCase(text, std::string_view(wanted));
}

bool FindResourceEntry(std::span<const std::uint8_t> blob, LPCSTR type, LPCSTR name,
                       ResourceEntry* found)
{
    bool matched = false;
    // The walk's own result is ignored: a match ahead of a malformed entry still counts, and
    // without one found is left untouched.
    WalkResources(blob, [&](const ResourceEntry& entry) {
        if (ResourceNameMatches(entry.type, type) && ResourceNameMatches(entry.name, name)) {
            *found = entry;
            matched = true;
            return false;
        }
        return true;
    });
    return matched;
}

} // namespace platform
