// The X display, the event filter that hands the layer's windows their keys
// and close box, the modal loop, the layer's top-level window, and the ends
// that come from outside: signals (end_request.cpp) and a lost display.
//
// The connection is opened here with XOpenDisplay and handed to the toolkit,
// since the toolkit itself ends the process when there is no display.
//
// An end from outside closes the innermost window as its close box would,
// and each window still open as its loop comes back, so that the program
// ends by its own ordered path; a program outside any window loop takes it
// as WM_QUIT at its next PeekMessageA.
#include "platform/toolkit.h"

#include <FL/x.H>

#include <X11/Xutil.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace {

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

// The windows mapped and not yet destroyed, innermost last.
std::vector<platform::LayerWindow*> Mapped;

bool DisplayLost = false;

void EndReadable(int, void*) { platform::TakeEndRequest(); }

// Xlib calls these when the connection to the display is gone; returning
// from the second, rather than exiting, leaves the connection marked dead
// and every later call on it returns at once.
int OnDisplayError(Display*) { return 0; }

[[maybe_unused]] void OnDisplayLost(Display*, void*)
{
    DisplayLost = true;
    platform::AskEnd();
}

} // namespace

namespace platform {

bool DisplayIsLost() { return DisplayLost; }

bool OpenDisplay()
{
    static bool opened = false;
    if (DisplayLost)
        return false;
    if (opened)
        return true;
    // The handlers are in place before the first request: the server may go
    // away at any moment, the toolkit's first round trips included.
    XSetIOErrorHandler(OnDisplayError);
    // Not kept when it fails: a display that comes later is used then.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
#ifdef HAVE_XSETIOERROREXITHANDLER
    XSetIOErrorExitHandler(display, OnDisplayLost, nullptr);
#endif
    fl_open_display(display);
    Fl::event_dispatch(Dispatch);
    Fl::visible_focus(1);
    opened = true;
    return !DisplayLost;
}

LayerWindow::LayerWindow(int x, int y, int w, int h) : Fl_Double_Window(x, y, w, h)
{
    end();
    box(FL_FLAT_BOX);
    color(FaceColor);
    resizable(nullptr);
    size_range(w, h, w, h);
    xclass(WindowClass);
}

LayerWindow::~LayerWindow() { std::erase(Mapped, this); }

void LayerWindow::Map(std::uint32_t style)
{
    std::erase(Mapped, this);
    Mapped.push_back(this);
    // The toolkit maps the window as it makes it; held off, the window
    // manager reads the frame, class and icon below at once, not the
    // toolkit's own first.
    XGrabServer(fl_display);
    show();
    Window window = fl_xid(this);
    long pid = static_cast<long>(getpid());
    XChangeProperty(fl_display, window, XInternAtom(fl_display, "_NET_WM_PID", False),
                    XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    // One class for every window of the program and of its players, the one
    // its menu entry names, whatever the executable is called.
    std::string name = WindowClass;
    std::string className = WindowClassName;
    XClassHint classHint{name.data(), className.data()};
    XSetClassHint(fl_display, window, &classHint);
    SetWindowIcon(window);
    // The frame the style asks for: a caption with the system menu and its
    // close box; the minimise and maximise boxes and a sizing border only
    // when the style has them.
    constexpr std::uint32_t Caption = 0x00C00000, SystemMenu = 0x00080000,
                            ThickFrame = 0x00040000, MinimizeBox = 0x00020000,
                            MaximizeBox = 0x00010000;
    enum : long {
        HintFunctions = 1, HintDecorations = 2,
        FunctionResize = 2, FunctionMove = 4, FunctionMinimize = 8, FunctionMaximize = 16,
        FunctionClose = 32,
        DecorBorder = 2, DecorResize = 4, DecorTitle = 8, DecorMenu = 16, DecorMinimize = 32,
        DecorMaximize = 64,
    };
    bool caption = (style & Caption) == Caption;
    long functions = FunctionMove, decorations = 0;
    if (caption)
        decorations |= DecorBorder | DecorTitle;
    if (caption && (style & SystemMenu))
        decorations |= DecorMenu, functions |= FunctionClose;
    if (caption && (style & SystemMenu) && (style & MinimizeBox))
        decorations |= DecorMinimize, functions |= FunctionMinimize;
    if (caption && (style & SystemMenu) && (style & MaximizeBox))
        decorations |= DecorMaximize, functions |= FunctionMaximize;
    if (style & ThickFrame)
        decorations |= DecorResize | DecorBorder, functions |= FunctionResize;
    long motifHints[5] = {HintFunctions | HintDecorations, functions, decorations, 0, 0};
    Atom motif = XInternAtom(fl_display, "_MOTIF_WM_HINTS", False);
    XChangeProperty(fl_display, window, motif, motif, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(motifHints), 5);
    XUngrabServer(fl_display);
    XFlush(fl_display);
}

bool RunModalLoop(const std::function<bool()>& ended)
{
    ModalFrame frame;
    Frames.push_back(&frame);
    int queue = ThreadQueueDescriptor();
    if (Frames.size() == 1 && queue >= 0)
        Fl::add_fd(queue, FL_READ, QueueReadable);
    // Made before the first look at the end flag, so that a signal after
    // that look still wakes the loop.
    int ends = EndRequestDescriptor();
    if (Frames.size() == 1 && ends >= 0)
        Fl::add_fd(ends, FL_READ, EndReadable);
    DrainQueue(); // a quit that is already waiting ends the loop at once
    bool closed = false;
    while (!frame.quit && !ended()) {
        if (!closed && TakeEndRequest() && !Mapped.empty()) {
            closed = true;
            Mapped.back()->Close(); // as the close box would
            continue;
        }
        Fl::wait(1e20);
    }
    Frames.pop_back();
    if (Frames.empty() && queue >= 0)
        Fl::remove_fd(queue);
    if (Frames.empty() && ends >= 0)
        Fl::remove_fd(ends);
    if (frame.quit && !Frames.empty())
        Frames.back()->quit = true; // the quit ends the enclosing loops too
    return !frame.quit;
}

} // namespace platform
