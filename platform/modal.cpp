// The X display, the event filter that hands the layer's windows their keys
// and close box, the modal loop, and the layer's top-level window.
//
// The connection is opened here with XOpenDisplay and handed to the toolkit,
// since the toolkit itself ends the process when there is no display.
#include "platform/toolkit.h"

#include <FL/x.H>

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
