// The X display and what the layer's windows share on it: the dialog font,
// text conversion, the key filter and the modal loop.
//
// The connection is opened here with XOpenDisplay and handed to the toolkit,
// since the toolkit itself ends the process when there is no display.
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
#include <unistd.h>
#include <vector>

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

bool SameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
        if (x != y)
            return false;
    }
    return true;
}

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
        same = SameName(reinterpret_cast<const char*>(matched), family);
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
    bool bitmapNamed = SameName(family, BitmapFamily);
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

// The event filter: keys and the close box of the layer's windows go to the
// window itself, never to the toolkit's navigation.
int Dispatch(int event, Fl_Window* window)
{
    auto* layer = window != nullptr ? dynamic_cast<platform::LayerWindow*>(window) : nullptr;
    if (layer != nullptr) {
        bool blocked = Fl::modal() != nullptr && Fl::modal() != window;
        switch (event) {
        case FL_KEYBOARD:
        case FL_KEYUP:
            if (!blocked)
                layer->Key(event);
            return 1;
        case FL_SHORTCUT:
            return 1;
        case FL_CLOSE:
            if (!blocked)
                layer->Close();
            return 1;
        default:
            break;
        }
    }
    return Fl::handle_(event, window);
}

// The modal loops that run, innermost last.
struct ModalFrame {
    bool quit = false;
};
std::vector<ModalFrame*> Frames;

void DrainQueue()
{
    MSG message;
    while (!Frames.empty() && !Frames.back()->quit && platform::TakeThreadMessage(&message)) {
        if (message.message == WM_QUIT) {
            platform::KeepQuitMessage(message.wParam);
            Frames.back()->quit = true;
        }
    }
}

void QueueReadable(int, void*) { DrainQueue(); }

} // namespace

namespace platform {

bool OpenDisplay()
{
    static int opened = -1;
    if (opened >= 0)
        return opened == 1;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        opened = 0;
        return false;
    }
    fl_open_display(display);
    Fl::event_dispatch(Dispatch);
    Fl::visible_focus(1);
    opened = 1;
    return true;
}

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

int DialogUnitsToPixels(int units, int base, int divisor)
{
    // units * base / divisor, rounded half away from zero.
    long long product = static_cast<long long>(units) * base;
    long long half = divisor / 2;
    return static_cast<int>(product >= 0 ? (product + half) / divisor
                                         : -((-product + half) / divisor));
}

namespace {

void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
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
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) {
        char32_t c = *p;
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
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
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
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) // Latin-1 capitals
        return c + 0x20;
    if (c == 0x178)
        return 0xFF;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
        c != 0x17F) { // Latin Extended-A pairs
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
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3
                                         : (lead >> 3) == 30 ? 4 : 0;
    if (length == 0 || text.size() < length)
        return 0;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; i++) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    return c;
}

LayerWindow::LayerWindow(int x, int y, int w, int h) : Fl_Double_Window(x, y, w, h)
{
    end();
    box(FL_FLAT_BOX);
    color(FaceColor);
    resizable(nullptr);
    size_range(w, h, w, h);
}

LayerWindow::~LayerWindow() = default;

void LayerWindow::Map()
{
    show();
    long pid = static_cast<long>(getpid());
    XChangeProperty(fl_display, fl_xid(this), XInternAtom(fl_display, "_NET_WM_PID", False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
}

bool RunModalLoop(const std::function<bool()>& ended)
{
    ModalFrame frame;
    Frames.push_back(&frame);
    int queue = ThreadQueueDescriptor();
    if (Frames.size() == 1 && queue >= 0)
        Fl::add_fd(queue, FL_READ, QueueReadable);
    DrainQueue(); // a quit that is already waiting ends the loop at once
    while (!frame.quit && !ended())
        Fl::wait(1e20);
    Frames.pop_back();
    if (Frames.empty() && queue >= 0)
        Fl::remove_fd(queue);
    if (frame.quit && !Frames.empty())
        Frames.back()->quit = true; // the quit ends the enclosing loops too
    return !frame.quit;
}

} // namespace platform
