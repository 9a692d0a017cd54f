// Reading an extended dialog template; every read is checked against the
// end of the data.
#include "platform/dlgtemplate.h"
#include "platform/bytes.h"

namespace platform {

namespace {

// A cursor over the template bytes: each successful read advances at_, and at_ never passes the
// end of data_. Composite reads such as String and Name may have consumed part of their input when
// they fail, so a failed read means giving up on the whole template rather than trying another
// field.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    bool Word(std::uint16_t* value)
    {
        // The bytes left are compared, not at_ + 2 with the size: at_ is at most the size, so the
        // subtraction cannot wrap.
        if (data_.size() - at_ < 2)
            return false;
        *value = LittleWord(data_, at_);
        at_ += 2;
        return true;
    }

    bool Short(std::int16_t* value)
    {
        std::uint16_t word;
        if (!Word(&word))
            return false;
        *value = static_cast<std::int16_t>(word);
        // Keeps the bit pattern, so a stored 0xFFFF reads as -1; coordinates may be negative.
        return true;
    }

    bool Dword(std::uint32_t* value)
    {
        if (data_.size() - at_ < 4)
            return false;
        *value = LittleDword(data_, at_);
        at_ += 4;
        return true;
    }

    bool Byte(std::uint8_t* value)
    {
        if (data_.size() - at_ < 1)
            return false;
        *value = data_[at_++];
        return true;
    }

    // A zero-terminated UTF-16 string, the terminator consumed.
    bool String(std::u16string* text)
    {
        text->clear();
        for (;;) {
            std::uint16_t unit;
            // Text that runs to the end of the data without a terminator fails here.
            if (!Word(&unit))
                return false;
            if (unit == 0)
                return true;
            *text += static_cast<char16_t>(unit);
        }
    }

    // None (0x0000), an ordinal (0xFFFF then a WORD), or a string.
    bool Name(DialogName* name)
    {
        std::uint16_t first;
        if (!Word(&first))
            return false;
        *name = DialogName{};
        if (first == 0x0000)
            return true;
        if (first == 0xFFFF) {
            name->kind = DialogName::Kind::Ordinal;
            return Word(&name->ordinal);
        }
        name->kind = DialogName::Kind::Text;
        // The unit read to tell the kinds apart is already the first character. The remainder goes
        // through a separate string because String clears its target.
        name->text += static_cast<char16_t>(first);
        std::u16string rest;
        if (!String(&rest))
            return false;
        name->text += rest;
        return true;
    }

    // A count of zero succeeds even at the end of the data and leaves the vector empty.
    bool Bytes(std::size_t count, std::vector<std::uint8_t>* bytes)
    {
        if (data_.size() - at_ < count)
            return false;
        bytes->assign(data_.begin() + static_cast<std::ptrdiff_t>(at_),
                      data_.begin() + static_cast<std::ptrdiff_t>(at_ + count));
        at_ += count;
        return true;
    }

    // Moves to the next DWORD boundary; the padding must be there.
    bool AlignDword()
    {
        // Rounds up to a multiple of four: 30 becomes 32, and 32 stays. Offsets count from the
        // start of data_, so the span must begin where the template does.
        std::size_t aligned = (at_ + 3) & ~static_cast<std::size_t>(3);
        if (aligned > data_.size())
            return false;
        at_ = aligned;
        return true;
    }

    std::size_t Left() const { return data_.size() - at_; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
};

// The least an item takes: its fixed fields, an ordinal class, no title and
// the creation data count.
constexpr std::size_t SmallestItem = 24 + 4 + 2 + 2;

} // namespace

// Reads the fields in stored order in a single pass; the first failure drops everything parsed so
// far. Bytes after the last item are ignored.
std::optional<DialogTemplate> ParseDialogTemplate(std::span<const std::uint8_t> data)
{
    Reader in(data);
    DialogTemplate dialog{};
    std::uint16_t count;
    if (!in.Word(&dialog.version) || !in.Word(&dialog.signature) || dialog.version != 1 ||
        dialog.signature != 0xFFFF)
        return std::nullopt;
    if (!in.Dword(&dialog.helpId) || !in.Dword(&dialog.extendedStyle) ||
        !in.Dword(&dialog.style) || !in.Word(&count) || !in.Short(&dialog.x) ||
        !in.Short(&dialog.y) || !in.Short(&dialog.width) || !in.Short(&dialog.height))
        return std::nullopt;
    if (!in.Name(&dialog.menu) || !in.Name(&dialog.windowClass) || !in.String(&dialog.title))
        return std::nullopt;

    // Without this bit the font fields are absent from the data, and the members keep their zero
    // or empty values.
    dialog.hasFont = (dialog.style & DialogStyleSetFont) != 0;
    if (dialog.hasFont) {
        if (!in.Word(&dialog.pointSize) || !in.Word(&dialog.weight) || !in.Byte(&dialog.italic) ||
            !in.Byte(&dialog.charset) || !in.String(&dialog.typeface))
            return std::nullopt;
    }

    // The count cannot promise more items than the data can hold.
    if (count > in.Left() / SmallestItem + 1)
        return std::nullopt;
    // Reserving only after the check ties the allocation to the data size: with 100 bytes left,
    // 100 / 32 + 1 lets at most 4 items through. That bound is loose, so the reads below still
    // decide.
    dialog.items.reserve(count);
    for (std::uint16_t i = 0; i < count; i++) {
        DialogItem item{};
        std::uint16_t extra;
        // Alignment comes before each item, so no padding is needed after the last one.
        if (!in.AlignDword() || !in.Dword(&item.helpId) || !in.Dword(&item.extendedStyle) ||
            !in.Dword(&item.style) || !in.Short(&item.x) || !in.Short(&item.y) ||
            !in.Short(&item.width) || !in.Short(&item.height) || !in.Dword(&item.id) ||
            !in.Name(&item.windowClass) || !in.Name(&item.title) || !in.Word(&extra) ||
            !in.Bytes(extra, &item.creationData))
            return std::nullopt;
        if (item.windowClass.kind == DialogName::Kind::None)
            return std::nullopt; // every control has a class
        dialog.items.push_back(std::move(item));
    }
    return dialog;
}

} // namespace platform
