// The dialog font: the face a template names, its pixel size, and the dialog
// base units measured from it.
#include "platform/toolkit.h"

#include <FL/fl_draw.H>
#include <fontconfig/fontconfig.h>

#include <deque>
#include <map>

namespace {

// The bitmap face that dialog templates name, from Debian's fonts-wine.
// Debian's fontconfig rejects bitmap fonts, so it is accepted by name.
constexpr const char* BitmapFaceFile = "/usr/share/wine/fonts/ms_sans_serif.ttf";
constexpr const char* BitmapFamily = "MS Sans Serif";
constexpr const char* FallbackFamily = "Liberation Sans";
constexpr const char* AcceptBitmapFace =
    "<?xml version=\"1.0\"?><fontconfig><selectfont><acceptfont><pattern>"
    "<patelt name=\"family\"><string>MS Sans Serif</string></patelt>"
    "</pattern></acceptfont></selectfont></fontconfig>";

// Whether fontconfig, asked for family at pixelSize, answers with that family
// (it silently substitutes another when the family is missing).
bool FamilyAvailable(const std::string& family, int pixelSize)
{
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddDouble(pattern, FC_PIXEL_SIZE, pixelSize);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    bool same = false;
    FcChar8* matched = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &matched) == FcResultMatch)
        same = platform::SameIgnoringAsciiCase(
            std::string_view(reinterpret_cast<const char*>(matched)), family);
    if (match != nullptr)
        FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return same;
}

// One toolkit font number per face: setting a number again keeps the old face.
Fl_Font FaceNumber(const std::string& family)
{
    static std::map<std::string, Fl_Font> numbers;
    static std::deque<std::string> names; // the toolkit keeps the pointer
    auto found = numbers.find(family);
    if (found != numbers.end())
        return found->second;
    Fl_Font number = static_cast<Fl_Font>(FL_FREE_FONT + numbers.size());
    names.push_back(" " + family); // leading space: the regular style
    Fl::set_font(number, names.back().c_str());
    numbers.emplace(family, number);
    return number;
}

platform::DialogFont Measured(Fl_Font face, Fl_Fontsize size)
{
    fl_font(face, size);
    double width = fl_width("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    int baseX = (static_cast<int>(width) / 26 + 1) / 2;
    return {face, size, baseX, fl_height()};
}

void AcceptBitmapFaceOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    FcInit();
    FcConfig* config = FcConfigGetCurrent();
    FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(AcceptBitmapFace),
                                   FcFalse);
    FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(BitmapFaceFile));
}

} // namespace

namespace platform {

DialogFont DialogFontFor(std::u16string_view typeface, int pointSize)
{
    static std::map<std::pair<std::string, int>, DialogFont> known;
    std::string family = Utf8FromUtf16(typeface);
    auto key = std::make_pair(family, pointSize);
    if (auto found = known.find(key); found != known.end())
        return found->second;
    if (pointSize <= 0)
        pointSize = 8;
    int emPixels = (pointSize * 96 + 36) / 72;
    DialogFont font;
    AcceptBitmapFaceOnce();
    bool bitmapNamed = SameIgnoringAsciiCase(family, std::string_view(BitmapFamily));
    if (bitmapNamed && FamilyAvailable(BitmapFamily, emPixels * 13 / 11)) {
        // The bitmap face is sized by its cell: 13 pixels for 8 points.
        font = Measured(FaceNumber(BitmapFamily), (emPixels * 13 + 5) / 11);
    } else if (!family.empty() && !bitmapNamed && FamilyAvailable(family, emPixels)) {
        font = Measured(FaceNumber(family), emPixels);
    } else if (FamilyAvailable(FallbackFamily, emPixels)) {
        font = Measured(FaceNumber(FallbackFamily), emPixels);
    } else {
        font = Measured(FL_HELVETICA, emPixels);
    }
    known.emplace(key, font);
    return font;
}

DialogFont SystemFont() { return DialogFontFor(u"MS Sans Serif", 8); }

int DialogUnitsToPixels(int units, int base, int divisor)
{
    // units * base / divisor, rounded half away from zero.
    long long product = static_cast<long long>(units) * base;
    long long half = divisor / 2;
    return static_cast<int>(product >= 0 ? (product + half) / divisor
                                         : -((-product + half) / divisor));
}

} // namespace platform
