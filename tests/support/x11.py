"""The X server as the tests drive it: xdotool, the keyboard layout, dialog
units in pixels, and the close box's message."""
import contextlib
import ctypes
import ctypes.util
import os
import subprocess

from support.names import WINDOW_NAME

BASE_X, BASE_Y = 6, 13  # dialog base units of the pad window's font


def xdotool(*args, check=True):
    """xdotool's output; with check, a failure or a hang raises."""
    try:
        done = subprocess.run(["xdotool", *map(str, args)], check=check, capture_output=True,
                              text=True, timeout=10)
    except subprocess.TimeoutExpired:
        if check:
            raise
        return ""
    return done.stdout


def window_ids(pattern=WINDOW_NAME, visible=False):
    """Windows whose name matches pattern (a regular expression)."""
    if not os.environ.get("DISPLAY"):
        return set()
    return set(xdotool("search", *(["--onlyvisible"] if visible else []), "--name", pattern,
                       check=False).split())


def set_layout(layout):
    subprocess.run(["setxkbmap", layout], check=True)


@contextlib.contextmanager
def layout(name):
    """The keyboard layout for a while, then the US layout again."""
    set_layout(name)
    try:
        yield
    finally:
        subprocess.run(["setxkbmap", "us"], check=False)


def pixels(units, base, divisor):
    """Dialog units in pixels, rounded as the dialog rounds them."""
    return (units * base + divisor // 2) // divisor


def rect_pixels(rect):
    """A rectangle (x, y, width, height) in dialog units, in pixels."""
    x, y, w, h = rect
    return pixels(x, BASE_X, 4), pixels(y, BASE_Y, 8), pixels(w, BASE_X, 4), pixels(h, BASE_Y, 8)


def centre(rect):
    """The middle of a rectangle in dialog units, in pixels."""
    x, y, w, h = rect_pixels(rect)
    return x + w // 2, y + h // 2


def send_close_box(window):
    """Sends a window what its caption's close box sends, as a window manager
    does: WM_PROTOCOLS / WM_DELETE_WINDOW. True once the server took it."""
    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(Event)]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        return False
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window)
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    sent = x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XSync(display, 0)
    x11.XCloseDisplay(display)
    return sent != 0
