// The dialog font: the face a template names, its pixel size, and the dialog
// base units measured from it, grown with the desktop's scale.
#include "platform/toolkit.h"

#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xresource.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

constexpr const char* Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

platform::DialogFont Measured(Fl_Font face, Fl_Fontsize size)
{
    fl_font(face, size);
    double width = fl_width(Alphabet);
    int baseX = (static_cast<int>(width) / 26 + 1) / 2;
    return {face, size, baseX, fl_height(), 1};
}

// The desktop's scale against the platform's 96 dpi: the Xft.dpi resource
// that desktops publish (GNOME, KDE and Xfce, on X11 and XWayland), else
// GDK_SCALE. A classic dialog never shrinks below its 96 dpi size; 5 is the
// largest scale the platform offers.
double DesktopScale()
{
    double dpi = 0;
    if (const char* resources = XResourceManagerString(fl_display)) {
        XrmInitialize();
        XrmDatabase database = XrmGetStringDatabase(resources);
        char* type = nullptr;
        XrmValue value;
        if (database != nullptr && XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) &&
            value.addr != nullptr) {
            char* end;
            double parsed = std::strtod(value.addr, &end);
            if (end != value.addr && parsed > 0)
                dpi = parsed;
        }
        if (database != nullptr)
            XrmDestroyDatabase(database);
    }
    double scale = 1;
    if (dpi > 0) {
        scale = dpi / 96;
    } else if (const char* factor = std::getenv("GDK_SCALE")) {
        char* end;
        long parsed = std::strtol(factor, &end, 10);
        if (end != factor && *end == 0 && parsed > 0)
            scale = static_cast<double>(parsed);
    }
    return std::clamp(scale, 1.0, 5.0);
}

// Whether the bitmap face has glyphs of that many pixels. Asked for another
// size, fontconfig would stretch the spacing of the nearest one's glyphs.
bool BitmapFaceHasSize(int pixels)
{
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(BitmapFamily));
    FcObjectSet* properties = FcObjectSetBuild(FC_PIXEL_SIZE, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, properties);
    bool found = false;
    for (int i = 0; fonts != nullptr && i < fonts->nfont && !found; i++) {
        double size;
        for (int j = 0; FcPatternGetDouble(fonts->fonts[i], FC_PIXEL_SIZE, j, &size) == FcResultMatch; j++)
            found = found || std::lround(size) == pixels;
    }
    if (fonts != nullptr)
        FcFontSetDestroy(fonts);
    FcObjectSetDestroy(properties);
    FcPatternDestroy(pattern);
    return found;
}

int Scaled(int pixels, double scale) { return static_cast<int>(std::lround(pixels * scale)); }

// The font at 96 dpi: the face the template names when it is there, the
// bitmap face sized by its cell (13 pixels for 8 points).
platform::DialogFont FontAt96Dpi(const std::string& family, int pointSize)
{
    int emPixels = (pointSize * 96 + 36) / 72;
    bool bitmapNamed = platform::SameIgnoringAsciiCase(family, std::string_view(BitmapFamily));
    if (bitmapNamed && FamilyAvailable(BitmapFamily, emPixels * 13 / 11))
        return Measured(FaceNumber(BitmapFamily), (emPixels * 13 + 5) / 11);
    if (!family.empty() && !bitmapNamed && FamilyAvailable(family, emPixels))
        return Measured(FaceNumber(family), emPixels);
    if (FamilyAvailable(FallbackFamily, emPixels))
        return Measured(FaceNumber(FallbackFamily), emPixels);
    return Measured(FL_HELVETICA, emPixels);
}

// The font of a scaled dialog. Its layout grows with the desktop: the base
// units of the 96 dpi font, scaled, and lines as wide as the whole part of
// the scale. Its text is the same face at the scaled size when the face has
// glyphs at that size; else, since the bitmap face has only a few sizes, the
// scalable fallback at the largest size whose letters are no wider and no
// taller than the scaled layout leaves them.
platform::DialogFont ScaledFont(const platform::DialogFont& normal, double scale)
{
    platform::DialogFont font = normal;
    font.baseX = Scaled(normal.baseX, scale);
    font.baseY = Scaled(normal.baseY, scale);
    font.line = static_cast<int>(scale);
    font.size = Scaled(normal.size, scale);
    if (normal.face != FaceNumber(BitmapFamily) || BitmapFaceHasSize(font.size))
        return font; // a scalable face, or one of the bitmap face's sizes
    fl_font(normal.face, normal.size);
    double letterWidth = fl_width(Alphabet) * scale;
    font.face = FamilyAvailable(FallbackFamily, font.size) ? FaceNumber(FallbackFamily) : FL_HELVETICA;
    for (; font.size > normal.size; font.size--) {
        fl_font(font.face, font.size);
        if (fl_height() <= font.baseY && fl_width(Alphabet) <= letterWidth)
            break;
    }
    return font;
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
    AcceptBitmapFaceOnce();
    DialogFont font = FontAt96Dpi(family, pointSize > 0 ? pointSize : 8);
    static const double scale = DesktopScale();
    if (scale != 1)
        font = ScaledFont(font, scale);
    known.emplace(key, font);
    return font;
}

DialogFont SystemFont() { return DialogFontFor(u"MS Sans Serif", 8); }

DialogFont FontFitting(const DialogFont& font, const std::function<bool(const DialogFont&)>& fits)
{
    if (fits(font))
        return font;
    constexpr int SmallestSize = 6;
    Fl_Font bitmap = FaceNumber(BitmapFamily);
    Fl_Font fallback = FamilyAvailable(FallbackFamily, font.size) ? FaceNumber(FallbackFamily) : FL_HELVETICA;
    DialogFont candidate = font;
    for (int size = font.size; size >= SmallestSize; size--) {
        candidate.size = size;
        candidate.face = font.face;
        if ((font.face != bitmap || BitmapFaceHasSize(size)) && fits(candidate))
            return candidate;
        candidate.face = fallback;
        if (font.face != fallback && fits(candidate))
            return candidate;
    }
    return font;
}

int DialogUnitsToPixels(int units, int base, int divisor)
{
    // units * base / divisor, rounded half away from zero.
    long long product = static_cast<long long>(units) * base;
    long long half = divisor / 2;
    return static_cast<int>(product >= 0 ? (product + half) / divisor
                                         : -((-product + half) / divisor));
}

} // namespace platform
