// The drum-pad icon of every window of the layer, as window managers read
// it: the sizes of _NET_WM_ICON, and the pixmap and mask of WM_HINTS for
// those that read only that. The build draws desktop/padorello.svg at each
// size and carries the pixels here, compressed: for each size its 32-bit
// side, then its RGBA rows.
#include "platform/toolkit.h"

#include <FL/x.H>
#include <X11/Xutil.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Unpacks the embedded icon pixels and hangs them on a window in both forms. SetWindowIcon pulls
// on a chain of values, each built at first use and kept for the rest of the run: the unpacked
// bytes, the list of sizes cut from them, then the property array and the two server pixmaps. The
// first call therefore needs the display open and the visual chosen, and later windows share its
// results. Data that does not unpack gives an empty list, and the window's icon properties then
// stay untouched.
extern "C" const unsigned char padorello_icon_begin[];
extern "C" const unsigned char padorello_icon_end[];

namespace {

// Gives the complete stream or an empty vector. Input that stops short ends the loop too, as
// inflate then reports an error instead of Z_OK.
std::vector<unsigned char> Inflated()
{
    std::vector<unsigned char> out;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return out;
    stream.next_in = const_cast<unsigned char*>(padorello_icon_begin);
    stream.avail_in = static_cast<uInt>(padorello_icon_end - padorello_icon_begin);
    int result = Z_OK;
    while (result == Z_OK) {
        // Each round adds 64 KiB, lets zlib fill it and trims what stayed unused: 100000 bytes
        // take two rounds, the second trimmed by 31072. The output pointer is set anew because
        // resize may move the buffer.
        out.resize(out.size() + 65536);
        stream.next_out = out.data() + out.size() - 65536;
        stream.avail_out = 65536;
        result = inflate(&stream, Z_NO_FLUSH);
        out.resize(out.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    if (result != Z_STREAM_END)
        out.clear();
    return out;
}

// A view of one square image of side * side * 4 bytes, which it does not own.
struct IconImage {
    int side;
    const unsigned char* rgba;
};

// The sizes, smallest first, pointing into the inflated pixels.
const std::vector<IconImage>& Images()
{
    // Must stay alive and unchanged as long as the list below, whose entries point into it.
    static const std::vector<unsigned char> pixels = Inflated();
    static const std::vector<IconImage> images = [] {
        std::vector<IconImage> found;
        std::size_t at = 0;
        while (at + 4 <= pixels.size()) {
            // The side is stored lowest byte first: 48, 0, 0, 0 reads as 48.
            std::uint32_t side = pixels[at] | pixels[at + 1] << 8 | pixels[at + 2] << 16 |
                                 static_cast<std::uint32_t>(pixels[at + 3]) << 24;
            std::size_t bytes = static_cast<std::size_t>(side) * side * 4;
            // A bad side or a cut-off image ends the list but keeps the sizes before it. The
            // subtraction cannot wrap, since the loop condition guarantees four bytes here.
            if (side == 0 || side > 1024 || pixels.size() - at - 4 < bytes)
                break;
            found.push_back({static_cast<int>(side), pixels.data() + at + 4});
            at += 4 + bytes;
        }
        return found;
    }();
    return images;
}

// _NET_WM_ICON: for each size its width, its height, then its pixels as
// ARGB, one to a long as Xlib hands 32-bit properties over.
const std::vector<unsigned long>& NetWmIcon()
{
    static const std::vector<unsigned long> icon = [] {
        std::vector<unsigned long> values;
        for (const IconImage& image : Images()) {
            values.push_back(static_cast<unsigned long>(image.side));
            values.push_back(static_cast<unsigned long>(image.side));
            for (int i = 0; i < image.side * image.side; i++) {
                const unsigned char* p = image.rgba + 4 * i;
                // Opaque red, 255 0 0 255 in the data, becomes 0xFFFF0000.
                values.push_back(static_cast<unsigned long>(p[3]) << 24 |
                                 static_cast<unsigned long>(p[0]) << 16 |
                                 static_cast<unsigned long>(p[1]) << 8 | p[2]);
            }
        }
        return values;
    }();
    return icon;
}

// The WM_HINTS icon: the 48-pixel size (the one the classic icon boxes
// show) on the dialog face, its mask the pixels more opaque than not.
struct IconPixmaps {
    Pixmap icon = None, mask = None;
};
IconPixmaps HintPixmaps()
{
    static const IconPixmaps pixmaps = [] {
        IconPixmaps made;
        const IconImage* chosen = nullptr;
        // Relies on the ascending order: 16, 32, 48, 64 gives 48, and 16, 32, 64 gives 32. A
        // larger size is taken only when it comes first.
        for (const IconImage& image : Images())
            if (chosen == nullptr || (chosen->side < 48 && image.side <= 48))
                chosen = &image;
        if (chosen == nullptr)
            return made;
        int side = chosen->side;
        Window root = RootWindow(fl_display, fl_screen);
        int depth = fl_visual->depth;
        XImage* image = XCreateImage(fl_display, fl_visual->visual, static_cast<unsigned>(depth),
                                     ZPixmap, 0, nullptr, static_cast<unsigned>(side),
                                     static_cast<unsigned>(side), 32, 0);
        XImage* mask = XCreateImage(fl_display, fl_visual->visual, 1, XYBitmap, 0, nullptr,
                                    static_cast<unsigned>(side), static_cast<unsigned>(side), 8, 0);
        if (image == nullptr || mask == nullptr)
            return made;
        // Allocated after XCreateImage because that works out the padded row length, and with
        // calloc because XDestroyImage releases the data with free.
        image->data = static_cast<char*>(std::calloc(static_cast<std::size_t>(image->bytes_per_line), static_cast<std::size_t>(side)));
        mask->data = static_cast<char*>(std::calloc(static_cast<std::size_t>(mask->bytes_per_line), static_cast<std::size_t>(side)));
        unsigned char faceR, faceG, faceB;
        Fl::get_color(platform::FaceColor, faceR, faceG, faceB);
        for (int y = 0; y < side; y++)
            for (int x = 0; x < side; x++) {
                const unsigned char* p = chosen->rgba + 4 * (y * side + x);
                // A pixmap carries no alpha, so the colour is blended onto the face here. Adding
                // 127 rounds to nearest: value 0 over face 192 at alpha 128 gives 96, not 95.
                auto over = [&](unsigned char value, unsigned char face) {
                    return static_cast<unsigned char>((value * p[3] + face * (255 - p[3]) + 127) / 255);
                };
                XPutPixel(image, x, y, fl_xpixel(over(p[0], faceR), over(p[1], faceG), over(p[2], faceB)));
                XPutPixel(mask, x, y, p[3] >= 128 ? 1 : 0);
            }
        made.icon = XCreatePixmap(fl_display, root, static_cast<unsigned>(side), static_cast<unsigned>(side),
                                  static_cast<unsigned>(depth));
        made.mask = XCreatePixmap(fl_display, root, static_cast<unsigned>(side), static_cast<unsigned>(side), 1);
        GC gc = XCreateGC(fl_display, made.icon, 0, nullptr);
        XPutImage(fl_display, made.icon, gc, image, 0, 0, 0, 0, static_cast<unsigned>(side), static_cast<unsigned>(side));
        XFreeGC(fl_display, gc);
        // A graphics context fits only drawables of its own depth, so the one-bit mask needs
        // another.
        gc = XCreateGC(fl_display, made.mask, 0, nullptr);
        XPutImage(fl_display, made.mask, gc, mask, 0, 0, 0, 0, static_cast<unsigned>(side), static_cast<unsigned>(side));
        XFreeGC(fl_display, gc);
        XDestroyImage(image);
        XDestroyImage(mask);
        return made;
    }();
    return pixmaps;
}

} // namespace

namespace platform {

void SetWindowIcon(unsigned long window)
{
    // Xlib copies a property's 32-bit values into its output buffer in a
    // loop that flushes whenever the buffer is full; on a connection that is
    // gone the flush sends nothing, and the loop never ends. So the icon goes
    // in pieces that fit the smallest buffer Xlib takes (2 KiB), each into a
    // buffer just flushed, and stops once the display is lost.
    constexpr std::size_t ICON_PIECE = 256; // values: 1 KiB on the wire
    const std::vector<unsigned long>& icon = NetWmIcon();
    Atom netWmIcon = XInternAtom(fl_display, "_NET_WM_ICON", False);
    for (std::size_t at = 0; at < icon.size(); at += ICON_PIECE) {
        XFlush(fl_display);
        if (DisplayIsLost())
            return;
        XChangeProperty(fl_display, window, netWmIcon, XA_CARDINAL, 32, at == 0 ? PropModeReplace : PropModeAppend,
                        reinterpret_cast<const unsigned char*>(icon.data() + at),
                        static_cast<int>(std::min(ICON_PIECE, icon.size() - at)));
    }
    if (DisplayIsLost())
        return;
    IconPixmaps pixmaps = HintPixmaps();
    if (pixmaps.icon == None)
        return;
    XWMHints* hints = XGetWMHints(fl_display, window);
    XWMHints fresh{};
    XWMHints* set = hints != nullptr ? hints : &fresh;
    set->flags |= IconPixmapHint | IconMaskHint;
    set->icon_pixmap = pixmaps.icon;
    set->icon_mask = pixmaps.mask;
    XSetWMHints(fl_display, window, set);
    if (hints != nullptr)
        XFree(hints);
}

} // namespace platform
