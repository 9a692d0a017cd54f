// The resource calls over a real compiled resource file (layer.rc, compiled
// by the resource compiler and embedded in this test), and the reader of
// such files against damaged copies.
#include "platform/internal.h"
#include "platform/resource_blob.h"
#include "tests/layer/layer_support.h"

#include <cstring>

namespace {

using Blob = std::vector<std::uint8_t>;

// Each row goes the way a caller would: find, load, lock, ask for the size. Type and name can each
// be an ordinal in the pointer, "#" and decimal digits, or a string compared without case.
// "#65659" must fail rather than wrap: cut to 16 bits it would be 123, which exists.
TEST(ResourceLookup, FindsByOrdinalOrNameWhateverTheCase)
{
    struct Case {
        LPCSTR name, type;
        const char* data; // nullptr: not found
        // Compared only in rows whose data is null; the 0 in the other rows is a filler.
        DWORD error;
    } cases[] = {
        {MAKEINTRESOURCEA(123), RT_RCDATA, "ordinal name", 0},
        {"#123", RT_RCDATA, "ordinal name", 0},
        {"#123", "#10", "ordinal name", 0},
        {"hello", RT_RCDATA, "string name", 0},
        {"HeLLo", MAKEINTRESOURCEA(10), "string name", 0},
        {MAKEINTRESOURCEA(7), "TESTTYPE", "ordinal in a named type", 0},
        {"#7", "testType", "ordinal in a named type", 0},
        {"mixedcase", "TestType", "string in a named type", 0},
        // The type is there, the name is not.
        {MAKEINTRESOURCEA(124), RT_RCDATA, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"123", RT_RCDATA, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND}, // a string, not the ordinal
        {"hell", RT_RCDATA, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"helloo", RT_RCDATA, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"#", RT_RCDATA, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"#12x", RT_RCDATA, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"#65659", RT_RCDATA, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND}, // 123 + 65536
        {MAKEINTRESOURCEA(123), "TESTTYPE", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"hello", "TESTTYPE", nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
        // No resource of that type at all.
        {MAKEINTRESOURCEA(123), "NOTYPE", nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {MAKEINTRESOURCEA(123), MAKEINTRESOURCEA(11), nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"hello", RT_DIALOG, nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {"mixedcase", "TESTTYP", nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    // Kept to check below that the bytes found lie inside this range.
    auto module = platform::ModuleResources();
    ASSERT_FALSE(module.empty());
    for (const Case& c : cases) {
        // An ordinal is a small integer in the pointer, so making a std::string of it would read
        // address 123. It has to be told apart first.
        SCOPED_TRACE(IS_INTRESOURCE(c.name) ? "#" + std::to_string(reinterpret_cast<ULONG_PTR>(c.name))
                                            : std::string(c.name));
        // Clears what the row before left, so that an old error code cannot pass for this row's.
        SetLastError(0);
        HRSRC resource = FindResourceA(nullptr, c.name, c.type);
        if (c.data == nullptr) {
            EXPECT_EQ(resource, nullptr);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_NE(resource, nullptr);
        HGLOBAL loaded = LoadResource(nullptr, resource);
        auto bytes = static_cast<const std::uint8_t*>(LockResource(loaded));
        DWORD size = SizeofResource(nullptr, resource);
        ASSERT_NE(bytes, nullptr);
        // The data carries no terminating zero: "ordinal name" is 12 bytes. This has to stop the
        // test on a mismatch, since memcmp with a larger size would read past the literal.
        ASSERT_EQ(size, std::strlen(c.data));
        EXPECT_EQ(std::memcmp(bytes, c.data, size), 0);
        EXPECT_TRUE(bytes >= module.data() && bytes + size <= module.data() + module.size())
            << "the data is not the embedded bytes";
    }
}

TEST(ResourceLookup, NothingIsReadThroughAHandleThatIsNone)
{
    // Readable memory outside the module's resources: a handle that is not null but belongs to no
    // entry, so a null check alone does not refuse it.
    std::uint8_t elsewhere[64] = {};
    for (HRSRC resource : {static_cast<HRSRC>(nullptr), reinterpret_cast<HRSRC>(elsewhere)}) {
        EXPECT_EQ(LoadResource(nullptr, resource), nullptr);
        EXPECT_EQ(SizeofResource(nullptr, resource), 0u);
    }
    EXPECT_EQ(LockResource(nullptr), nullptr);
    EXPECT_EQ(FindResourceA(nullptr, nullptr, RT_RCDATA), nullptr);
}

// The compiled file itself, and where each entry lies in it.
struct Layout {
    Blob bytes;
    // Parallel, in file order: the offset of each entry's header and the offset just past its
    // data, before any padding. Being offsets, they also hold for copies of the bytes.
    std::vector<std::size_t> starts, dataEnds;
};

Layout ReadLayout()
{
    Layout layout;
    std::string text = layer::ReadFile(LAYER_RES);
    layout.bytes.assign(text.begin(), text.end());
    // The entry's data points into layout.bytes, so subtracting the two pointers gives an offset.
    // The walk's result is not looked at here; callers check the number of entries instead.
    platform::WalkResources(layout.bytes, [&](const platform::ResourceEntry& entry) {
        layout.starts.push_back(entry.offset);
        layout.dataEnds.push_back(static_cast<std::size_t>(entry.data.data() - layout.bytes.data()) +
                                  entry.data.size());
        return true;
    });
    return layout;
}

// Writes the value low byte first, as the file stores it: 0x40 becomes 40 00 00 00. The caller
// ensures that four bytes exist from this offset.
void SetDword(Blob& blob, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; i++)
        blob[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(ResourceFile, ATruncatedFileNeverYieldsAnEntryPastItsEnd)
{
    Layout layout = ReadLayout();
    ASSERT_EQ(layout.starts.size(), 5u) << "the empty leading entry and four resources";
    // The last entry, "123" of RT_RCDATA, needs every byte up to the end.
    ASSERT_EQ(layout.dataEnds.back(), layout.bytes.size());
    for (std::size_t length = 0; length < layout.bytes.size(); length++) {
        SCOPED_TRACE(length);
        // A copy of exactly that size, so that a read past it is caught.
        Blob cut(layout.bytes.begin(), layout.bytes.begin() + static_cast<std::ptrdiff_t>(length));
        bool atEntryEnd = length == 0;
        // A cut is still well formed if it only loses padding. The "HELLO" entry has a header of
        // 40 bytes and data of 11, so it ends at its start + 51 and the next begins at + 52: both
        // lengths pass, + 50 does not. The last entry has no next start, hence the index test.
        for (std::size_t i = 0; i < layout.starts.size(); i++)
            atEntryEnd |= length >= layout.dataEnds[i] &&
                          (i + 1 == layout.starts.size() || length <= layout.starts[i + 1]);
        EXPECT_EQ(platform::WalkResources(cut, [](const platform::ResourceEntry&) { return true; }),
                  atEntryEnd);
        platform::ResourceEntry found;
        EXPECT_FALSE(platform::FindResourceEntry(cut, RT_RCDATA, MAKEINTRESOURCEA(123), &found));
    }
}

TEST(ResourceFile, SizesPastTheEndOrNamesWithoutEndAreRefused)
{
    const Layout layout = ReadLayout();
    ASSERT_EQ(layout.starts.size(), 5u);
    const std::size_t entry = layout.starts[3]; // "HELLO" of RT_RCDATA
    struct Case {
        const char* what;
        // Gets the offset of the entry: data size at + 0, header size at + 4, type at + 8, name at
        // + 12. In the case that wraps, 0xFFFFFFF0 + 0x40 is 0x30 in 32 bits, which would seem to
        // fit.
        void (*damage)(Blob&, std::size_t entry);
    } cases[] = {
        {"data size of 4 GiB", [](Blob& b, std::size_t e) { SetDword(b, e, 0xFFFFFFFF); }},
        {"data size one past the file",
         [](Blob& b, std::size_t e) { SetDword(b, e, static_cast<std::uint32_t>(b.size() - e - 0x28 + 1)); }},
        {"header and data sizes that wrap",
         [](Blob& b, std::size_t e) { SetDword(b, e, 0xFFFFFFF0); SetDword(b, e + 4, 0x40); }},
        {"header size past the file", [](Blob& b, std::size_t e) { SetDword(b, e + 4, 0xFFFFFFF8); }},
        {"header too short for its fields", [](Blob& b, std::size_t e) { SetDword(b, e + 4, 8); }},
        {"name without its end",
         [](Blob& b, std::size_t e) {
             // Overwrites the name and the fixed fields after it, up to the end of the 0x28-byte
             // header, so that no zero is left in the header to end the name.
             for (std::size_t at = e + 12; at < e + 0x28; at++)
                 b[at] = 'A';
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that damage does not add up.
        Blob damaged = layout.bytes;
        c.damage(damaged, entry);
        int visited = 0;
        EXPECT_FALSE(platform::WalkResources(damaged, [&](const platform::ResourceEntry& e) {
            visited++;
            EXPECT_LE(static_cast<std::size_t>(e.data.data() - damaged.data()) + e.data.size(),
                      damaged.size());
            return true;
        }));
        EXPECT_EQ(visited, 3) << "only the entries before the damage";
        platform::ResourceEntry found;
        EXPECT_FALSE(platform::FindResourceEntry(damaged, RT_RCDATA, "HELLO", &found));
        // This entry is intact but lies behind the damaged one, whose sizes are needed to reach
        // it.
        EXPECT_FALSE(platform::FindResourceEntry(damaged, RT_RCDATA, MAKEINTRESOURCEA(123), &found));
    }
    // Too short for the two sizes that open an entry, 8 bytes together. Size 0 is not among them
    // because an empty file counts as well formed.
    for (std::size_t size : {1, 5, 7}) {
        Blob tiny(size, 0xFF);
        EXPECT_FALSE(platform::WalkResources(tiny, [](const platform::ResourceEntry&) { return true; }));
    }
}

} // namespace
