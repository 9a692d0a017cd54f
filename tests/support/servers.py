"""The private servers that the tests run beside: an X server (Xvfb) and a
sound server playing into a null sink whose monitor they record.

scripts/with-servers starts Xvfb and PulseAudio; with-pipewire here starts
PipeWire with pipewire-pulse in its place (no X server). Either gives the
command PULSE_SERVER, XDG_RUNTIME_DIR and PADORELLO_SINK.
"""
import os
import shutil
import subprocess

from support.names import ROOT

STARTERS = {
    "pulse": os.path.join(ROOT, "scripts", "with-servers"),
    "pipewire": os.path.join(ROOT, "tests", "support", "with-pipewire"),
}
NEEDS = {
    "pulse": ("Xvfb", "pulseaudio", "pactl", "parec"),
    "pipewire": ("pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon"),
}


def missing(flavour="pulse"):
    """The programs a flavour of servers needs that are not installed."""
    return [name for name in NEEDS[flavour] if not shutil.which(name)]


def running(display=True):
    """True when the command runs beside servers (with a display, unless told otherwise)."""
    names = ["PULSE_SERVER", "PADORELLO_SINK"] + (["DISPLAY"] if display else [])
    return all(os.environ.get(name) for name in names)


def command(argv, flavour="pulse"):
    """argv run beside fresh servers of a flavour."""
    return [STARTERS[flavour]] + list(argv)


def run(argv, flavour="pulse", **kw):
    """Runs argv beside fresh servers of a flavour, as subprocess.run does."""
    return subprocess.run(command(argv, flavour), **kw)
