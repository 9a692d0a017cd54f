// A pad held down (by the mouse or by Space) while the focus moves away: the
// pad window from the launcher's compiled resources is shown on the X server
// and driven by real key and mouse events (xdotool); its WM_COMMANDs are
// recorded and the held pad's pixels read back from the screen.
#include "platform/toolkit.h"

#include <gtest/gtest.h>

#include <FL/x.H>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr WORD HiHatClose = 820, Cymbal = 830;
// Where pads stand in dialog units; all are 60 x 12. Bass Drum is the first
// tab stop, H Tom 1 the next.
struct Place {
    int x, y;
};
constexpr Place BassDrum = {85, 20}, HTom1 = {85, 35}, CymbalPad = {10, 20};
constexpr int PadW = 60, PadH = 12;

std::string Run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            out += buffer;
        pclose(pipe);
    }
    return out;
}

// One step of a case: once ready() holds, act() runs; both on the dialog's
// own timer, so that the window handles the events in between.
struct Step {
    std::function<bool()> ready;
    std::function<void()> act;
};

struct Session {
    std::vector<Step> steps;
    std::size_t next = 0;
    std::vector<WORD> commands;
    std::string window; // its X id, once shown
    std::chrono::steady_clock::time_point deadline;
    bool timedOut = false;
};
Session* Current;

void Xdotool(const std::string& arguments)
{
    std::string command = "xdotool " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// How a pad looks on the screen: pressed (black frame, grey inner edge),
// focused (black frame alone), raised without the focus (neither).
std::string Look(Place pad)
{
    platform::DialogFont font = platform::SystemFont();
    int x = platform::DialogUnitsToPixels(pad.x, font.baseX, 4);
    int y = platform::DialogUnitsToPixels(pad.y, font.baseY, 8);
    Window window = std::stoul(Current->window);
    XImage* image = XGetImage(fl_display, window, x, y, 2, 2, AllPlanes, ZPixmap);
    if (image == nullptr)
        return "unreadable";
    unsigned long outer = XGetPixel(image, 0, 0) & 0xFFFFFF;
    unsigned long inner = XGetPixel(image, 1, 1) & 0xFFFFFF;
    XDestroyImage(image);
    if (outer != 0x000000)
        return inner == 0x808080 ? "other" : "raised";
    return inner == 0x808080 ? "pressed" : "focused";
}

// The longest run of black pixels on one row inside a pad's edge, where its
// label and its focus rectangle are drawn: the mnemonic's underline.
int LongestBlackRun(Place pad)
{
    platform::DialogFont font = platform::SystemFont();
    int edge = 3 * font.line; // the frame and the raised edge
    int x = platform::DialogUnitsToPixels(pad.x, font.baseX, 4) + edge;
    int y = platform::DialogUnitsToPixels(pad.y, font.baseY, 8) + edge;
    int w = platform::DialogUnitsToPixels(PadW, font.baseX, 4) - 2 * edge;
    int h = platform::DialogUnitsToPixels(PadH, font.baseY, 8) - 2 * edge;
    XImage* image = XGetImage(fl_display, std::stoul(Current->window), x, y,
                              static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (image == nullptr)
        return -1;
    int longest = 0;
    for (int row = 0; row < h; row++)
        for (int column = 0, run = 0; column < w; column++) {
            run = (XGetPixel(image, column, row) & 0xFFFFFF) == 0 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    XDestroyImage(image);
    return longest;
}

std::string PadCentre()
{
    platform::DialogFont font = platform::SystemFont();
    int x = platform::DialogUnitsToPixels(BassDrum.x, font.baseX, 4) +
            platform::DialogUnitsToPixels(PadW, font.baseX, 4) / 2;
    int y = platform::DialogUnitsToPixels(BassDrum.y, font.baseY, 8) +
            platform::DialogUnitsToPixels(PadH, font.baseY, 8) / 2;
    return std::to_string(x) + " " + std::to_string(y);
}

INT_PTR CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM)
{
    Session* session = Current;
    switch (message) {
    case WM_INITDIALOG:
        SetTimer(window, 1, 20, nullptr);
        return TRUE;
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED)
            session->commands.push_back(LOWORD(wParam));
        return TRUE;
    case WM_TIMER:
        if (std::chrono::steady_clock::now() > session->deadline) {
            session->timedOut = true;
            EndDialog(window, 0);
        } else if (session->next == session->steps.size()) {
            EndDialog(window, 0);
        } else if (session->steps[session->next].ready()) {
            session->steps[session->next++].act();
        }
        return TRUE;
    default:
        return FALSE;
    }
}

// Shows the pad window, runs the steps on it, and gives the commands it sent.
std::vector<WORD> RunSession(Session& session)
{
    Current = &session;
    session.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto find = Step{[] { return true; }, [] {
        Current->window = Run("xdotool search --sync --onlyvisible --pid " +
                              std::to_string(getpid()));
        Current->window = Current->window.substr(0, Current->window.find('\n'));
        Xdotool("windowfocus --sync " + Current->window);
    }};
    session.steps.insert(session.steps.begin(), find);
    EXPECT_EQ(DialogBoxParamA(nullptr, "padorello", nullptr, RecordingProc, 0), 0);
    EXPECT_FALSE(session.timedOut) << "stuck before step " << session.next;
    Current = nullptr;
    return session.commands;
}

auto AtOnce = [] { return true; };

// Key repeat is off meanwhile: a held Space must not come back as a release.
class HeldPad : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!platform::OpenDisplay())
            GTEST_SKIP() << "no X display";
        XAutoRepeatOff(fl_display);
        XSync(fl_display, False);
    }
    void TearDown() override
    {
        if (fl_display != nullptr) {
            XAutoRepeatOn(fl_display);
            XSync(fl_display, False);
        }
    }
};

// Held by the mouse or by Space, Bass Drum lets go when a key moves the
// focus; its release plays nothing, and only the pads typed sound. Hi-Hat
// Close, typed last, shows that the release has been handled.
TEST_F(HeldPad, LetsGoWhenTheFocusMoves)
{
    struct Case {
        const char* name;
        std::string press, moveFocus;
        Place focused; // where the focus moves to
        std::string release;
        std::vector<WORD> commands;
    } cases[] = {
        {"mouse, another pad's key", "mousemove --window %W " + PadCentre() + " mousedown 1",
         "key q", CymbalPad, "mouseup 1", {Cymbal, HiHatClose}},
        {"mouse, Tab", "mousemove --window %W " + PadCentre() + " mousedown 1", "key Tab", HTom1,
         "mouseup 1", {HiHatClose}},
        {"Space, another pad's key", "keydown space", "key q", CymbalPad, "keyup space",
         {Cymbal, HiHatClose}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string lookAfterFocusMoved;
        auto withWindow = [](std::string arguments) {
            if (auto at = arguments.find("%W"); at != std::string::npos)
                arguments.replace(at, 2, Current->window);
            Xdotool(arguments);
        };
        Session session;
        session.steps = {
            {AtOnce, [&] { withWindow(c.press); }},
            {[] { return Look(BassDrum) == "pressed"; }, [&] { withWindow(c.moveFocus); }},
            {[&] { return Look(c.focused) == "focused"; },
             [&] {
                 lookAfterFocusMoved = Look(BassDrum);
                 withWindow(c.release);
             }},
            {AtOnce, [] { Xdotool("key h"); }},
            {[&] { return Current->commands.size() >= c.commands.size(); }, [] {}},
        };
        EXPECT_EQ(RunSession(session), c.commands);
        EXPECT_EQ(lookAfterFocusMoved, "raised");
    }
}

// Held down, the focused pad's label moves with its focus rectangle: the
// mnemonic's underline stays whole, clear of the rectangle's dots.
TEST_F(HeldPad, KeepsItsUnderlineWhole)
{
    int focused = -1, held = -1;
    Session session;
    session.steps = {
        {[] { return Look(BassDrum) == "focused"; },
         [&] {
             focused = LongestBlackRun(BassDrum);
             Xdotool("keydown space");
         }},
        {[] { return Look(BassDrum) == "pressed"; },
         [&] {
             held = LongestBlackRun(BassDrum);
             Xdotool("keyup space");
         }},
        {[] { return !Current->commands.empty(); }, [] {}},
    };
    EXPECT_EQ(RunSession(session), std::vector<WORD>{810});
    EXPECT_GT(focused, 3);
    EXPECT_EQ(held, focused);
}

} // namespace
