// What the benchmarks do on the X server: find the pad window, focus it and
// press keys on it through XTEST.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <unistd.h>

#include <cstring>

namespace bench {

// The mapped top-level window whose name holds the pad window's, or 0.
inline Window PadWindow(Display* display)
{
    Window root, parent, *kids = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &kids, &count))
        return 0;
    for (unsigned i = 0; i < count && found == 0; i++) {
        char* name = nullptr;
        XWindowAttributes attributes;
        if (XFetchName(display, kids[i], &name) && name != nullptr) {
            if (std::strstr(name, "ZQPADORELLO") != nullptr && XGetWindowAttributes(display, kids[i], &attributes) &&
                attributes.map_state == IsViewable)
                found = kids[i];
            XFree(name);
        }
    }
    if (kids != nullptr)
        XFree(kids);
    return found;
}

inline void Key(Display* display, KeySym sym)
{
    KeyCode code = XKeysymToKeycode(display, sym);
    XTestFakeKeyEvent(display, code, True, 0);
    XTestFakeKeyEvent(display, code, False, 0);
    XFlush(display);
}

inline void Focus(Display* display, Window window)
{
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    usleep(50000);
}

} // namespace bench
