/* closebox WINDOW-ID: sends the window the message that its caption's close
 * box sends (WM_PROTOCOLS / WM_DELETE_WINDOW), as a window manager does.
 * Exit 0 once the server has taken it, 1 when it could not be sent, 2 for bad
 * arguments. */
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: closebox WINDOW-ID\n");
        return 2;
    }
    char* end;
    unsigned long id = strtoul(argv[1], &end, 0);
    if (*argv[1] == 0 || *end != 0) {
        fprintf(stderr, "usage: closebox WINDOW-ID\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "closebox: cannot open the display\n");
        return 1;
    }
    XEvent event = {0};
    event.xclient.type = ClientMessage;
    event.xclient.window = (Window)id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    Status sent = XSendEvent(display, (Window)id, False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
    return sent ? 0 : 1;
}
