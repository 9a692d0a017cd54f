// The X display, the event filter that hands the layer's windows their keys
// and close box, the modal loop, the layer's top-level window, and the ends
// that come from outside: SIGINT, SIGTERM, SIGHUP and a lost display.
//
// The connection is opened here with XOpenDisplay and handed to the toolkit,
// since the toolkit itself ends the process when there is no display.
//
// An end from outside closes the innermost window as its close box would,
// and each window still open as its loop comes back, so that the program
// ends by its own ordered path; a program outside any window loop takes it
// as WM_QUIT at its next PeekMessageA. The signal handler only sets a flag
// and writes a byte to a pipe that the loop watches. The same signal a second time ends the
// program as if it had no handler, for a program that no longer listens.
#include "platform/toolkit.h"

#include <FL/x.H>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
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

// The signal handler marks the end as asked for, and wakes the modal loop
// through a pipe that the outermost loop makes.
volatile std::sig_atomic_t EndSignalled = 0;
volatile std::sig_atomic_t LastEndSignal = 0;
volatile std::sig_atomic_t EndPipeInput = -1;
int EndPipeOutput = -1;
std::atomic<bool> EndAsked{false};
bool DisplayLost = false;

void OnEndSignal(int signal)
{
    if (LastEndSignal == signal) {
        std::signal(signal, SIG_DFL);
        raise(signal);
        return;
    }
    LastEndSignal = signal;
    EndSignalled = 1;
    int saved = errno;
    char byte = 1;
    if (EndPipeInput >= 0)
        (void)!write(EndPipeInput, &byte, 1);
    errno = saved;
}

void EndReadable(int, void*) { platform::TakeEndRequest(); }

// Xlib calls these when the connection to the display is gone; returning
// from the second, rather than exiting, leaves the connection marked dead
// and every later call on it returns at once.
int OnDisplayError(Display*) { return 0; }

[[maybe_unused]] void OnDisplayLost(Display*, void*)
{
    DisplayLost = true;
    EndAsked = true;
}

} // namespace

namespace platform {

bool OpenDisplay()
{
    static bool opened = false;
    if (DisplayLost)
        return false;
    if (opened)
        return true;
    // Not kept when it fails: a display that comes later is used then.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    fl_open_display(display);
    XSetIOErrorHandler(OnDisplayError);
#ifdef HAVE_XSETIOERROREXITHANDLER
    XSetIOErrorExitHandler(display, OnDisplayLost, nullptr);
#endif
    Fl::event_dispatch(Dispatch);
    Fl::visible_focus(1);
    opened = true;
    return true;
}

void CatchEndRequests()
{
    struct sigaction action = {};
    action.sa_handler = OnEndSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

bool TakeEndRequest()
{
    char bytes[16];
    while (EndPipeOutput >= 0 && read(EndPipeOutput, bytes, sizeof bytes) > 0) {
    }
    if (EndSignalled)
        EndAsked = true;
    return EndAsked;
}

LayerWindow::LayerWindow(int x, int y, int w, int h) : Fl_Double_Window(x, y, w, h)
{
    end();
    box(FL_FLAT_BOX);
    color(FaceColor);
    resizable(nullptr);
    size_range(w, h, w, h);
}

LayerWindow::~LayerWindow() { std::erase(Mapped, this); }

void LayerWindow::Map()
{
    std::erase(Mapped, this);
    Mapped.push_back(this);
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
    // Made before the first look at the end flag, so that a signal after
    // that look still wakes the loop.
    int ends[2];
    if (EndPipeOutput < 0 && pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        EndPipeOutput = ends[0];
        EndPipeInput = ends[1];
    }
    if (Frames.size() == 1 && EndPipeOutput >= 0)
        Fl::add_fd(EndPipeOutput, FL_READ, EndReadable);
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
    if (Frames.empty() && EndPipeOutput >= 0)
        Fl::remove_fd(EndPipeOutput);
    if (frame.quit && !Frames.empty())
        Frames.back()->quit = true; // the quit ends the enclosing loops too
    return !frame.quit;
}

} // namespace platform
