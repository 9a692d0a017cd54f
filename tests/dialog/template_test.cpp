// The pad window's template as the built launcher carries it (its compiled
// resources are embedded in this test and found the way DialogBoxParamA
// finds them), and the template reader against damaged templates placed
// right before an unreadable page.
#include "platform/dlgtemplate.h"
#include "platform/internal.h"
#include "platform/resource_blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::DialogName;

// Checks what the template parser makes of the embedded pad window and of small templates built by
// hand. PadWindowTemplate looks the real dialog up among the module's resources, while Writer and
// BuildSmallTemplate lay out a second one field by field. ParseGuarded puts its input into a
// GuardedCopy before parsing, so a read past the end stops the run at once. The first two tests
// look at the resources directly; the later ones compare parsed fields, then shorten or overwrite
// the bytes and expect a refusal.
std::span<const std::uint8_t> PadWindowTemplate()
{
    HRSRC resource = FindResourceA(nullptr, "padorello", RT_DIALOG);
    if (resource == nullptr)
        return {};
    auto bytes = static_cast<const std::uint8_t*>(LockResource(LoadResource(nullptr, resource)));
    return {bytes, SizeofResource(nullptr, resource)};
}

// Copies data so that it ends where an unreadable page begins: any read past
// its end faults.
class GuardedCopy {
public:
    // Maps the whole pages that the data needs plus one guard page, and pushes the data up against
    // the guard. With 4096-byte pages, 5000 bytes take 2 + 1 pages: the guard starts at offset
    // 8192 and the data at 3192. Empty data gets the guard page alone, so even its first byte is
    // unreadable.
    explicit GuardedCopy(std::span<const std::uint8_t> data)
    {
        std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::size_t pages = (data.size() + page - 1) / page + 1;
        length_ = pages * page;
        void* map = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            throw std::runtime_error("mmap");
        base_ = static_cast<std::uint8_t*>(map);
        std::uint8_t* guard = base_ + length_ - page;
        mprotect(guard, page, PROT_NONE);
        // The start follows from the size, not from an alignment, so an odd size hands the parser
        // an odd address.
        start_ = guard - data.size();
        if (!data.empty())
            std::memcpy(start_, data.data(), data.size());
        size_ = data.size();
    }
    ~GuardedCopy() { munmap(base_, length_); }
    // Valid only while this object lives, since the destructor unmaps the pages.
    std::span<const std::uint8_t> span() const { return {start_, size_}; }

private:
    std::uint8_t* base_;
    std::uint8_t* start_;
    std::size_t length_;
    std::size_t size_;
};

// The copy is unmapped on return and the tests read the result after that, so nothing in a
// DialogTemplate may point into the bytes it was parsed from.
std::optional<platform::DialogTemplate> ParseGuarded(std::span<const std::uint8_t> data)
{
    GuardedCopy copy(data);
    return platform::ParseDialogTemplate(copy.span());
}

TEST(PadWindowTemplate, IsAnEnglishDialogNamedPadorello)
{
    // Gathers the language of each match, not just the first, so a second dialog of that name
    // fails the comparison. 0x0409 is US English: sublanguage 1 << 10 plus primary language 9.
    std::vector<std::uint16_t> languages;
    platform::WalkResources(platform::ModuleResources(), [&](const platform::ResourceEntry& entry) {
        if (platform::ResourceNameMatches(entry.type, RT_DIALOG) &&
            platform::ResourceNameMatches(entry.name, "PADORELLO"))
            languages.push_back(entry.language);
        return true;
    });
    EXPECT_EQ(languages, std::vector<std::uint16_t>{0x0409});
    // These two spellings and the lower-case one in PadWindowTemplate must all find the dialog, so
    // the lookup has to ignore case.
    EXPECT_NE(FindResourceA(nullptr, "PADORELLO", RT_DIALOG), nullptr);
    EXPECT_NE(FindResourceA(nullptr, "Padorello", RT_DIALOG), nullptr);
}

// The launcher's resources also hold its icon for the Win32 build: an icon
// group of the drum pad at 16 to 256 pixels, each image an icon resource.
// The reader walks past them and finds each by type and id.
TEST(PadWindowTemplate, SitsBesideTheProgramsIcon)
{
    const LPCSTR groupIcon = MAKEINTRESOURCEA(14), icon = MAKEINTRESOURCEA(3);
    HRSRC group = FindResourceA(nullptr, MAKEINTRESOURCEA(1), groupIcon);
    ASSERT_NE(group, nullptr);
    const auto* entries = static_cast<const std::uint8_t*>(LockResource(LoadResource(nullptr, group)));
    ASSERT_NE(entries, nullptr);
    int count = entries[4] | entries[5] << 8;
    // A group is a 6-byte header and 14 bytes per image, so eight images make 6 + 14 * 8 = 118
    // bytes. The check is fatal because the loop below trusts count for its offsets.
    ASSERT_EQ(SizeofResource(nullptr, group), static_cast<DWORD>(6 + 14 * count));
    std::vector<int> sides;
    for (int i = 0; i < count; i++) {
        const std::uint8_t* entry = entries + 6 + 14 * i;
        // The side is stored in one byte, which cannot hold 256; 0 stands for it.
        sides.push_back(entry[0] == 0 ? 256 : entry[0]);
        int id = entry[12] | entry[13] << 8;
        EXPECT_NE(FindResourceA(nullptr, MAKEINTRESOURCEA(id), icon), nullptr) << "icon " << id;
    }
    EXPECT_EQ(sides, (std::vector<int>{16, 22, 24, 32, 48, 64, 128, 256}));
    EXPECT_NE(FindResourceA(nullptr, "PADORELLO", RT_DIALOG), nullptr);
}

TEST(PadWindowTemplate, HeaderAndFont)
{
    auto data = PadWindowTemplate();
    ASSERT_FALSE(data.empty());
    auto dialog = ParseGuarded(data);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->version, 1);
    EXPECT_EQ(dialog->signature, 0xFFFF);
    EXPECT_EQ(dialog->helpId, 0u);
    EXPECT_EQ(dialog->extendedStyle, 0u);
    // WS_POPUP, WS_VISIBLE, WS_CAPTION and WS_SYSMENU, with DS_MODALFRAME (0x80) and DS_SETFONT
    // (0x40) in the low byte. The last is why the font fields further down are present.
    EXPECT_EQ(dialog->style, 0x90C800C0u);
    EXPECT_EQ(dialog->items.size(), 26u);
    EXPECT_EQ(dialog->x, 30);
    EXPECT_EQ(dialog->y, 20);
    EXPECT_EQ(dialog->width, 230);
    EXPECT_EQ(dialog->height, 175);
    EXPECT_EQ(dialog->menu.kind, DialogName::Kind::None);
    EXPECT_EQ(dialog->windowClass.kind, DialogName::Kind::None);
    EXPECT_EQ(dialog->title, u" ");
    EXPECT_TRUE(dialog->hasFont);
    EXPECT_EQ(dialog->pointSize, 8);
    EXPECT_EQ(dialog->weight, 0);
    EXPECT_EQ(dialog->italic, 0);
    EXPECT_EQ(dialog->charset, 1);
    EXPECT_EQ(dialog->typeface, u"MS Sans Serif");
}

TEST(PadWindowTemplate, TheTwentySixControlsInOrder)
{
    // Both kinds are visible child windows of the button class and differ only in style: the low 7
    // in Box is BS_GROUPBOX, while Pad is a push button with WS_TABSTOP.
    constexpr std::uint32_t Box = 0x50020307, Pad = 0x50010000, NoId = 0xFFFFFFFF;
    // The tens digit of a pad's id is the number of the box listed before it: 843 is the fourth
    // pad of Canal 4. Blanks in the text count, as titles are compared whole.
    struct Expected {
        std::uint32_t style, id;
        std::int16_t x, y, w, h;
        std::u16string text;
    } expected[] = {
        {Box, NoId, 80, 5, 70, 80, u"Canal 1"},
        {Pad, 810, 85, 20, 60, 12, u"Bass Drum    (&W)"},
        {Pad, 811, 85, 35, 60, 12, u"H Tom 1       (&X) "},
        {Pad, 812, 85, 50, 60, 12, u"B Tom 1        (&C) "},
        {Pad, 813, 85, 65, 60, 12, u"Elec Drum    (&V) "},
        {Box, NoId, 155, 5, 70, 50, u"Canal 2"},
        {Pad, 820, 160, 20, 60, 12, u"Hi-Hat Close  (&H)"},
        {Pad, 821, 160, 35, 60, 12, u"Hi-Hat Open  (&J) "},
        {Box, NoId, 5, 5, 70, 65, u"Canal 3"},
        {Pad, 830, 10, 20, 60, 12, u"Cymbal        (&Q)"},
        {Pad, 831, 10, 35, 60, 12, u"Tambourin   (&S)"},
        {Pad, 832, 10, 50, 60, 12, u"Maracas 1   (&D)"},
        {Box, NoId, 80, 90, 70, 80, u"Canal 4"},
        {Pad, 840, 85, 105, 60, 12, u"Snare Drum   (&B) "},
        {Pad, 841, 85, 120, 60, 12, u"Drum Roll      (&N) "},
        {Pad, 842, 85, 135, 60, 12, u"Brush            (&,) "},
        {Pad, 843, 85, 150, 60, 12, u"Rim Shot       (&;)  "},
        {Box, NoId, 155, 60, 70, 95, u"Canal 5"},
        {Pad, 850, 160, 75, 60, 12, u"Maracas 2    (&K)"},
        {Pad, 851, 160, 90, 60, 12, u"Tambourin    (&L)"},
        {Pad, 852, 160, 105, 60, 12, u"H Tom 2       (&M)"},
        {Pad, 853, 160, 120, 60, 12, u"B Tom 2       (&\u00F9)"},
        {Pad, 854, 160, 135, 60, 12, u"Claves          (&*) "},
        {Box, NoId, 5, 75, 70, 50, u"Canal 6"},
        {Pad, 860, 10, 90, 60, 12, u"Cow Bell      (&F)"},
        {Pad, 861, 10, 105, 60, 12, u"Hand Clap   (&G)"},
    };
    auto dialog = ParseGuarded(PadWindowTemplate());
    ASSERT_TRUE(dialog);
    ASSERT_EQ(dialog->items.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE("item " + std::to_string(i + 1));
        const platform::DialogItem& item = dialog->items[i];
        const Expected& e = expected[i];
        EXPECT_EQ(item.helpId, 0u);
        EXPECT_EQ(item.extendedStyle, 0u);
        EXPECT_EQ(item.style, e.style);
        EXPECT_EQ(item.id, e.id);
        EXPECT_EQ(item.x, e.x);
        EXPECT_EQ(item.y, e.y);
        EXPECT_EQ(item.width, e.w);
        EXPECT_EQ(item.height, e.h);
        // Ordinal 0x0080 is the predefined Button class, which a template can name by number
        // instead of by text.
        EXPECT_EQ(item.windowClass, (DialogName{DialogName::Kind::Ordinal, 0x0080, {}}));
        EXPECT_EQ(item.title, (DialogName{DialogName::Kind::Text, 0, e.text}));
        EXPECT_TRUE(item.creationData.empty());
    }
}

// Writes a template field by field, little-endian.
class Writer {
public:
    Writer& Word(std::uint16_t v) { bytes.push_back(v & 0xFF); bytes.push_back(v >> 8); return *this; }
    // Low word first, so 0x80C80000 becomes the bytes 00 00 C8 80.
    Writer& Dword(std::uint32_t v) { return Word(v & 0xFFFF).Word(v >> 16); }
    Writer& Byte(std::uint8_t v) { bytes.push_back(v); return *this; }
    // An empty string is a lone zero word, which is also how an absent menu or class is written.
    Writer& Text(std::u16string_view s) { for (char16_t c : s) Word(c); return Word(0); }
    Writer& Ordinal(std::uint16_t v) { return Word(0xFFFF).Word(v); }
    // Pads to a multiple of four counted from the template's start, not from a memory address;
    // each item has to begin on such a boundary.
    Writer& Align() { while (bytes.size() % 4) bytes.push_back(0); return *this; }
    Bytes bytes;
};

// A small template that uses what the pad window does not: a string menu and
// class, no font, a string class and an ordinal title on the items, creation
// data. Offsets of the fields that the damaged copies change are recorded.
struct SmallTemplate {
    Bytes bytes;
    std::size_t count, firstExtra, secondClass;
};

// Lays out 144 bytes: the header and its strings fill 0 to 63, the first item starts at 64 and the
// second at 112. The style lacks DS_SETFONT, so no font fields may follow the title. Any change of
// the strings moves the recorded offsets along with it.
SmallTemplate BuildSmallTemplate()
{
    Writer w;
    SmallTemplate t;
    w.Word(1).Word(0xFFFF).Dword(7).Dword(0x100).Dword(0x80C80000);
    t.count = w.bytes.size();
    w.Word(2).Word(1).Word(2).Word(100).Word(50);
    w.Text(u"MENU").Text(u"MyClass").Text(u"Title");
    w.Align().Dword(0).Dword(0).Dword(0x50010001).Word(4).Word(5).Word(40).Word(14).Dword(1);
    w.Text(u"Button").Ordinal(123);
    t.firstExtra = w.bytes.size();
    // The word counts the data bytes alone, without itself. They end at 110, so Align adds two
    // bytes before the next item.
    w.Word(2).Byte(0xAB).Byte(0xCD);
    // The x of 0xFFFF must come back as -1, because coordinates are signed.
    w.Align().Dword(9).Dword(0).Dword(0x50000000).Word(0xFFFF).Word(0).Word(1).Word(1).Dword(0xFFFFFFFF);
    t.secondClass = w.bytes.size();
    // After the class come an empty title and a creation data size of zero, both of which must be
    // present.
    w.Ordinal(0x0082).Word(0).Word(0);
    t.bytes = w.bytes;
    return t;
}

TEST(DialogTemplateReader, ReadsStringsOrdinalsAndCreationData)
{
    SmallTemplate t = BuildSmallTemplate();
    auto dialog = ParseGuarded(t.bytes);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->helpId, 7u);
    EXPECT_EQ(dialog->extendedStyle, 0x100u);
    EXPECT_FALSE(dialog->hasFont);
    EXPECT_EQ(dialog->menu, (DialogName{DialogName::Kind::Text, 0, u"MENU"}));
    EXPECT_EQ(dialog->windowClass, (DialogName{DialogName::Kind::Text, 0, u"MyClass"}));
    EXPECT_EQ(dialog->title, u"Title");
    ASSERT_EQ(dialog->items.size(), 2u);
    EXPECT_EQ(dialog->items[0].windowClass, (DialogName{DialogName::Kind::Text, 0, u"Button"}));
    EXPECT_EQ(dialog->items[0].title, (DialogName{DialogName::Kind::Ordinal, 123, {}}));
    EXPECT_EQ(dialog->items[0].creationData, (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(dialog->items[1].x, -1);
    EXPECT_EQ(dialog->items[1].id, 0xFFFFFFFFu);
    EXPECT_EQ(dialog->items[1].windowClass, (DialogName{DialogName::Kind::Ordinal, 0x82, {}}));
    EXPECT_EQ(dialog->items[1].title.kind, DialogName::Kind::None);
}

TEST(DialogTemplateReader, RefusesEveryTruncationWithoutReadingPastTheEnd)
{
    // Each shorter copy ends right before an unreadable page: reading past
    // its end would crash the test instead of failing it.
    SmallTemplate small = BuildSmallTemplate();
    auto pads = PadWindowTemplate();
    for (auto whole : {std::span<const std::uint8_t>(small.bytes), pads}) {
        ASSERT_FALSE(whole.empty());
        // The longest cut of the small template, 143 bytes, splits the last item's creation data
        // size, so even a missing half word must be noticed.
        for (std::size_t length = 0; length < whole.size(); length++) {
            SCOPED_TRACE("length " + std::to_string(length));
            EXPECT_FALSE(ParseGuarded(whole.first(length)));
        }
        EXPECT_TRUE(ParseGuarded(whole));
    }
}

TEST(DialogTemplateReader, RefusesDamagedFields)
{
    SmallTemplate t = BuildSmallTemplate();
    // Each case overwrites one 16-bit word at offset at. The creation data case claims 256 bytes
    // where 36 are left. The case without a class still fits: the old ordinal reads as a
    // one-letter title and the item ends at 144 as before, so only the missing class can cause the
    // refusal.
    struct Case {
        const char* what;
        std::size_t at;
        std::uint16_t value;
    } cases[] = {
        {"version 0", 0, 0},
        {"version 2", 0, 2},
        {"a plain template's signature", 2, 0},
        {"one item more than there are", t.count, 3},
        {"the largest item count", t.count, 0xFFFF},
        {"creation data beyond the end", t.firstExtra, 0x0100},
        {"an item without a class", t.secondClass, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case keeps the damage to a single field.
        Bytes damaged = t.bytes;
        damaged[c.at] = c.value & 0xFF;
        damaged[c.at + 1] = c.value >> 8;
        EXPECT_FALSE(ParseGuarded(damaged));
    }

    // A title that runs to the end of the data without its terminator.
    Writer w;
    w.Word(1).Word(0xFFFF).Dword(0).Dword(0).Dword(0).Word(0).Word(0).Word(0).Word(0).Word(0);
    w.Word(0).Word(0).Word(u'a').Word(u'b');
    EXPECT_FALSE(ParseGuarded(w.bytes));
    // The added terminator is the only difference, which shows that the refusal above was due to
    // it and that a dialog with no items is accepted.
    w.Word(0);
    EXPECT_TRUE(ParseGuarded(w.bytes));
}

} // namespace
