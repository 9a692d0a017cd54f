// The pad window at the desktop's scale. Each case starts an X server of its
// own, sets its Xft.dpi resource as a desktop does (the RESOURCE_MANAGER
// property that xrdb writes) and GDK_SCALE, and runs pad_layout on it.
#include <gtest/gtest.h>

#include "x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Rectangle {
    int x, y, w, h;
};

struct Layout {
    unsigned long window = 0;
    int width = 0, height = 0;
    std::vector<Rectangle> controls;
};

// The window's pixels as raw RGB rows, read from the screen.
std::string WindowPixels(const PrivateServer& server, const Layout& layout)
{
    std::string pixels;
    Display* display = XOpenDisplay(server.name().c_str());
    if (display == nullptr)
        return pixels;
    XImage* image = XGetImage(display, layout.window, 0, 0, static_cast<unsigned>(layout.width),
                              static_cast<unsigned>(layout.height), AllPlanes, ZPixmap);
    if (image != nullptr) {
        pixels.reserve(static_cast<std::size_t>(layout.width) * layout.height * 3);
        for (int y = 0; y < layout.height; y++)
            for (int x = 0; x < layout.width; x++) {
                unsigned long pixel = XGetPixel(image, x, y);
                pixels += static_cast<char>((pixel >> 16) & 0xFF);
                pixels += static_cast<char>((pixel >> 8) & 0xFF);
                pixels += static_cast<char>(pixel & 0xFF);
            }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return pixels;
}

// The pad window shown on a server: its layout and, when asked, its pixels
// (as ImageMagick reads them: raw RGB rows).
std::optional<Layout> ShowPadWindow(const PrivateServer& server, const std::string& gdkScale,
                                    std::string* pixels = nullptr, bool focused = true)
{
    int input, output;
    std::vector<std::string> command = {PAD_LAYOUT};
    if (!focused)
        command.push_back("--no-focus");
    pid_t pid = Spawn(command, {"DISPLAY=" + server.name(), gdkScale.empty() ? "GDK_SCALE" : "GDK_SCALE=" + gdkScale},
                      &input, &output);
    if (pid < 0)
        return std::nullopt;
    Layout layout;
    bool ready = false;
    for (std::string line = ReadLine(output); !line.empty(); line = ReadLine(output)) {
        Rectangle r;
        if (line == "ready") {
            ready = true;
            break;
        }
        if (std::sscanf(line.c_str(), "window %lu %d %d", &layout.window, &layout.width, &layout.height) == 3)
            continue;
        if (std::sscanf(line.c_str(), "control %d %d %d %d", &r.x, &r.y, &r.w, &r.h) == 4)
            layout.controls.push_back(r);
    }
    if (ready && pixels != nullptr)
        *pixels = WindowPixels(server, layout);
    close(input); // ends the dialog
    close(output);
    int status = Wait(pid);
    if (!ready || status != 0)
        return std::nullopt;
    return layout;
}

TEST(DesktopScale, At192DpiEveryControlIsTwiceItsSizeAt96)
{
    PrivateServer server;
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(server.SetResources(""));
    auto normal = ShowPadWindow(server, "");
    ASSERT_TRUE(server.SetResources("Xft.dpi:\t192\n"));
    auto doubled = ShowPadWindow(server, "");
    ASSERT_TRUE(normal && doubled);

    EXPECT_EQ(normal->width, 345);
    EXPECT_EQ(normal->height, 284);
    EXPECT_NEAR(doubled->width, 690, 1);
    EXPECT_NEAR(doubled->height, 568, 1);
    ASSERT_EQ(normal->controls.size(), 26u);
    ASSERT_EQ(doubled->controls.size(), normal->controls.size());
    for (std::size_t i = 0; i < normal->controls.size(); i++) {
        const Rectangle& a = normal->controls[i];
        const Rectangle& b = doubled->controls[i];
        EXPECT_NEAR(b.x, 2 * a.x, 1) << "control " << i;
        EXPECT_NEAR(b.y, 2 * a.y, 1) << "control " << i;
        EXPECT_NEAR(b.w, 2 * a.w, 1) << "control " << i;
        EXPECT_NEAR(b.h, 2 * a.h, 1) << "control " << i;
    }
}

TEST(DesktopScale, ComesFromXftDpiThenGdkScale)
{
    struct Case {
        const char* resources;
        const char* gdkScale;
        int width; // of the window, 345 at 96 dpi
    } cases[] = {
        {"", "", 345},
        {"Xft.dpi:\t192\n", "", 690},
        {"Xft.dpi:\t144\n", "", 518},                  // 1.5: units of 9 x 20 pixels
        {"Xft.antialias:\t1\nXft.dpi:\t120.0\n", "", 460}, // 1.25: 8 x 16
        {"", "2", 690},
        {"Xft.dpi:\t96\n", "2", 345},  // the desktop's resource comes first
        {"Xft.dpi:\tlarge\n", "2", 690}, // unreadable: the next source
        {"Xft.dpi:\t72\n", "", 345},   // a classic dialog never shrinks
        {"", "0", 345},
    };
    PrivateServer server;
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    for (const Case& c : cases) {
        ASSERT_TRUE(server.SetResources(c.resources));
        auto layout = ShowPadWindow(server, c.gdkScale);
        ASSERT_TRUE(layout) << c.resources << " GDK_SCALE=" << c.gdkScale;
        EXPECT_EQ(layout->width, c.width) << c.resources << " GDK_SCALE=" << c.gdkScale;
    }
}

// Writes raw RGB rows as a PNG file.
void SavePicture(const std::string& pixels, int width, int height, const std::string& path)
{
    int in;
    pid_t writer = Spawn({"convert", "-size", std::to_string(width) + "x" + std::to_string(height),
                          "-depth", "8", "rgb:-", path},
                         {}, &in, nullptr);
    ssize_t written = write(in, pixels.data(), pixels.size());
    close(in);
    EXPECT_EQ(Wait(writer), 0);
    EXPECT_EQ(written, static_cast<ssize_t>(pixels.size()));
}

// The window at 96 dpi is drawn exactly as the committed reference. When it
// is not, the fresh rendering is left in the working folder to look at.
TEST(DesktopScale, At96DpiTheWindowIsDrawnAsTheReference)
{
    PrivateServer server;
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(server.SetResources("Xft.dpi:\t96\n"));
    std::string fresh;
    auto layout = ShowPadWindow(server, "", &fresh);
    ASSERT_TRUE(layout);
    ASSERT_EQ(fresh.size(), static_cast<std::size_t>(layout->width) * layout->height * 3);
    int reader;
    pid_t convert = Spawn({"convert", REFERENCE_IMAGE, "-depth", "8", "rgb:-"}, {}, nullptr, &reader);
    std::string reference = ReadAll(reader);
    bool read = Wait(convert) == 0;
    std::size_t differing = 0;
    for (std::size_t i = 0; i + 2 < fresh.size() && i + 2 < reference.size(); i += 3)
        differing += fresh.compare(i, 3, reference, i, 3) != 0;
    if (!read || fresh != reference)
        SavePicture(fresh, layout->width, layout->height, "window-96dpi-fresh.png");
    ASSERT_TRUE(read) << "cannot read " << REFERENCE_IMAGE;
    EXPECT_EQ(fresh.size(), reference.size()) << "the sizes differ";
    EXPECT_EQ(differing, 0u) << "pixels differ; see window-96dpi-fresh.png";
}

// Each pad's label at every desktop scale from 96 to 288 dpi: drawn whole,
// and clear of the dotted focus rectangle that the focused pad draws, also
// when it is held down. Read from the screen with no pad focused: inside a
// pad's raised edge (two border lines) there is nothing but the face and its
// label, and the focus rectangle, when it comes, is the line inside the
// frame (one line) and the edge. The label must stand inside that
// rectangle's inner side, so that it is neither clipped by the edge nor
// crossed by the dots.
TEST(DesktopScale, EveryLabelIsWholeAndClearOfTheFocusRectangleAtEveryDpi)
{
    PrivateServer server;
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    for (int dpi = 96; dpi <= 288; dpi += 4) {
        ASSERT_TRUE(server.SetResources("Xft.dpi:\t" + std::to_string(dpi) + "\n"));
        std::string pixels;
        auto layout = ShowPadWindow(server, "", &pixels, false);
        ASSERT_TRUE(layout) << dpi << " dpi";
        ASSERT_EQ(pixels.size(), static_cast<std::size_t>(layout->width) * layout->height * 3);
        int line = std::max(1, dpi / 96); // the border line grows with the whole scale
        auto face = [&](int x, int y) {
            std::size_t at = (static_cast<std::size_t>(y) * layout->width + x) * 3;
            return pixels.compare(at, 3, "\xC0\xC0\xC0") == 0;
        };
        for (const Rectangle& pad : layout->controls) {
            if (pad.h > 40 * line)
                continue; // a group box
            int left = pad.w, right = -1, top = pad.h, bottom = -1;
            for (int y = 2 * line; y < pad.h - 2 * line; y++)
                for (int x = 2 * line; x < pad.w - 2 * line; x++)
                    if (!face(pad.x + x, pad.y + y)) {
                        left = std::min(left, x), right = std::max(right, x);
                        top = std::min(top, y), bottom = std::max(bottom, y);
                    }
            ASSERT_GE(right, 0) << dpi << " dpi: a pad without a label at " << pad.x << "," << pad.y;
            int inner = 4 * line; // frame, edge and the focus rectangle's line
            EXPECT_TRUE(left >= inner && right < pad.w - inner && top >= inner &&
                        bottom < pad.h - inner)
                << dpi << " dpi: the label of the pad at " << pad.x << "," << pad.y << " ("
                << pad.w << " x " << pad.h << ") spans x " << left << " to " << right << ", y "
                << top << " to " << bottom << "; the focus rectangle leaves " << inner << " to "
                << pad.w - inner - 1 << ", " << inner << " to " << pad.h - inner - 1;
        }
    }
}

} // namespace
