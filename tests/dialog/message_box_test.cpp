// Message boxes on an X server of the test's own, at the desktop's scale:
// wide enough for their caption, their text wrapped at word boundaries into
// even lines. Each box is the message_box program's, read back from the
// screen.
#include <gtest/gtest.h>

#include "x_server.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

struct Box {
    int width = 0, height = 0;
    std::vector<std::pair<int, int>> lines; // each text line's ink, left and right
};

// The top-level window named caption, once it is mapped.
Window FindMapped(Display* display, const std::string& caption)
{
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window found = None;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return None;
    for (unsigned i = 0; i < count && found == None; i++) {
        char* name = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(display, children[i], &name) && name != nullptr) {
            if (caption == name && XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable)
                found = children[i];
            XFree(name);
        }
    }
    if (children != nullptr)
        XFree(children);
    return found;
}

// Shows the box and reads its size and its text lines: runs of rows with
// black ink above the OK button (the first row with a long black run).
std::optional<Box> ShowBox(const PrivateServer& server, const std::string& caption,
                           const std::string& text)
{
    pid_t pid = Spawn({MESSAGE_BOX, caption, text}, {"DISPLAY=" + server.name(), "GDK_SCALE"},
                      nullptr, nullptr);
    Display* display = XOpenDisplay(server.name().c_str());
    std::optional<Box> box;
    Window window = None;
    for (int i = 0; i < 500 && display != nullptr && window == None; i++) {
        window = FindMapped(display, caption);
        if (window == None)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (window != None) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // drawn
        XWindowAttributes attributes;
        XGetWindowAttributes(display, window, &attributes);
        XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image != nullptr) {
            box = Box{attributes.width, attributes.height, {}};
            bool inLine = false;
            for (int y = 0; y < attributes.height; y++) {
                int left = attributes.width, right = -1, run = 0, longest = 0;
                for (int x = 0; x < attributes.width; x++) {
                    bool ink = (XGetPixel(image, x, y) & 0xFFFFFF) == 0;
                    run = ink ? run + 1 : 0;
                    longest = std::max(longest, run);
                    if (ink)
                        left = std::min(left, x), right = std::max(right, x);
                }
                if (longest > attributes.width / 8)
                    break; // the button's frame
                if (right >= 0 && !inLine)
                    box->lines.push_back({left, right});
                else if (right >= 0)
                    box->lines.back() = {std::min(box->lines.back().first, left),
                                         std::max(box->lines.back().second, right)};
                inLine = right >= 0;
            }
            XDestroyImage(image);
        }
    }
    if (display != nullptr)
        XCloseDisplay(display);
    kill(pid, SIGTERM); // closes the box as its close box would
    Wait(pid);
    return box;
}

TEST(MessageBox, IsAsWideAsItsCaptionNeeds)
{
    PrivateServer server("1024x768x24");
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    for (int dpi : {96, 192}) {
        ASSERT_TRUE(server.SetResources("Xft.dpi:\t" + std::to_string(dpi) + "\n"));
        int previous = 0;
        // The player's box was 99 pixels wide at 96 dpi, and at 114 openbox
        // still cut its title to make room for the buttons it draws.
        for (const char* caption : {"erreur", "Avertissement", "Avertissement: le fichier temporaire"}) {
            auto box = ShowBox(server, caption, "x");
            ASSERT_TRUE(box) << caption;
            EXPECT_GE(box->width, 140 * dpi / 96) << caption << " at " << dpi << " dpi";
            EXPECT_GT(box->width, previous + 20 * dpi / 96) << caption << " at " << dpi << " dpi";
            previous = box->width;
        }
    }
}

TEST(MessageBox, WrapsLongTextIntoEvenLinesWithinTheScreen)
{
    const std::string text =
        "Cannot write the channel player to zqpadorello.tmp: access denied (5).\n";
    PrivateServer server("1024x768x24");
    ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
    struct Case {
        int dpi;
        std::size_t lines;
    } cases[] = {{96, 1}, {192, 2}, {288, 2}};
    for (const Case& c : cases) {
        ASSERT_TRUE(server.SetResources("Xft.dpi:\t" + std::to_string(c.dpi) + "\n"));
        auto box = ShowBox(server, "Erreur", text);
        ASSERT_TRUE(box) << c.dpi << " dpi";
        EXPECT_LE(box->width, 1024) << c.dpi << " dpi";
        ASSERT_EQ(box->lines.size(), c.lines) << c.dpi << " dpi";
        int first = box->lines.front().second - box->lines.front().first;
        int last = box->lines.back().second - box->lines.back().first;
        EXPECT_GT(last, first / 2) << c.dpi << " dpi: a short last line";
        for (auto [left, right] : box->lines)
            EXPECT_TRUE(left > 0 && right < box->width - 1) << c.dpi << " dpi: a cut line";
    }
}

// With no display the box is a line on stderr, in UTF-8 as the terminal
// shows it, not in the program's Windows-1252 bytes.
TEST(MessageBox, WithoutADisplayWritesUtf8ToStderr)
{
    std::string command = std::string("env -u DISPLAY ") + MESSAGE_BOX +
                          " \"$(printf 'Avertissement \\351')\" \"$(printf 'supprim\\351.')\" 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        EXPECT_EQ(pclose(pipe), 0);
    }
    EXPECT_EQ(out, "Avertissement \xC3\xA9: supprim\xC3\xA9.\n");
}

} // namespace
