// pad_layout: shows the pad window from the launcher's template (embedded in
// this program) on $DISPLAY and prints, once it is drawn:
//
//   window XID WIDTH HEIGHT
//   control X Y WIDTH HEIGHT      (one per control, in template order)
//   ready
//
// then ends the dialog when its standard input closes. With --no-focus no pad
// takes the focus at the start. A window that does not
// map within ten seconds ends it with status 1.
#include "platform/internal.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>

#include <cstdio>
#include <string_view>
#include <unistd.h>

namespace {

HWND Shown = nullptr;
bool NoFocus = false;
int Waited = 0; // timer periods spent waiting for the window to map

void InputClosed(int descriptor, void*)
{
    char byte;
    if (read(descriptor, &byte, 1) <= 0) {
        Fl::remove_fd(descriptor);
        EndDialog(Shown, 0);
    }
}

void Report()
{
    Fl_Window* window = Fl::first_window();
    if (window == nullptr || !window->visible()) {
        std::printf("no window\n");
        EndDialog(Shown, 1);
        return;
    }
    Fl::flush();
    XSync(fl_display, False);
    std::printf("window %lu %d %d\n", static_cast<unsigned long>(fl_xid(window)), window->w(),
                window->h());
    for (int i = 0; i < window->children(); i++) {
        const Fl_Widget* control = window->child(i);
        std::printf("control %d %d %d %d\n", control->x(), control->y(), control->w(), control->h());
    }
    std::printf("ready\n");
    std::fflush(stdout);
    Fl::add_fd(0, FL_READ, InputClosed);
}

INT_PTR CALLBACK PadLayoutProc(HWND dialog, UINT message, WPARAM, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        Shown = dialog;
        SetTimer(dialog, 1, 200, nullptr); // looks for the mapped window
        return NoFocus ? FALSE : TRUE;
    case WM_TIMER:
        if ((Fl::first_window() == nullptr || !Fl::first_window()->visible()) && ++Waited < 50)
            return TRUE; // not mapped yet: the next period
        SetTimer(dialog, 1, 0x7FFFFFFF, nullptr);
        Report();
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

int main(int argc, char** argv)
{
    NoFocus = argc > 1 && std::string_view(argv[1]) == "--no-focus";
    INT_PTR result = DialogBoxParamA(nullptr, "PADORELLO", nullptr, PadLayoutProc, 0);
    if (result < 0) {
        std::fprintf(stderr, "pad_layout: the dialog could not be shown (error %lu)\n",
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    return static_cast<int>(result);
}
