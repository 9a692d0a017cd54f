"""What the system tests, the Win32 check and the benchmark driver share.

Put the folder above this one on PYTHONPATH (ctest, tests/wine/run and
scripts/bench do) and import what you need:

    names     where the built programs are, message ids, codes, fixed texts
    rc        the pads and the sounds as the resource scripts declare them
    proc      what /proc says about a process
    sound     recording the sink, reading the recording, telling sounds apart
    x11       xdotool, the keyboard layout, dialog units, the close box
    programs  posting to a queue, a player, the launcher (native or under Wine)
    servers   the private X and sound servers the tests run beside
"""
import signal as _signal

# The programs under test start with the end signals at their defaults,
# whatever the shell that runs the tests: a background job of a script
# ignores SIGINT, nohup ignores SIGHUP, and an ignored signal stays ignored
# through exec, in the launcher and the players too.
for _end in (_signal.SIGHUP, _signal.SIGTERM):
    _signal.signal(_end, _signal.SIG_DFL)
_signal.signal(_signal.SIGINT, _signal.default_int_handler)
