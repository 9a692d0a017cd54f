"""Running the programs: posting to a player's queue, a player of its own,
the launcher (natively, or the Win32 build under Wine), and a Wine prefix."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from support import proc
from support.names import (AS_NOBODY, KEEPALIVE, LAUNCHER, PLAYER, POSTMSG, STOP_CODE, STROKES, TEMP_FILE, TITLE,
                           WM_USER)
from support.x11 import BASE_X, BASE_Y, centre, pixels, send_close_box, window_ids, xdotool


def post(thread_id, message, wparam, lparam=0):
    """Posts one message; True when the queue took it."""
    return subprocess.run([POSTMSG, str(thread_id), str(message), str(wparam), str(lparam)],
                          stderr=subprocess.DEVNULL).returncode == 0


def post_code(thread_id, code):
    return post(thread_id, WM_USER, code)


def post_strokes(thread_id, code, count, period_s):
    """Posts code count times, one every period_s seconds, from one process;
    the time.monotonic() time of each post."""
    done = subprocess.run([STROKES, str(thread_id), str(code), str(count), str(round(period_s * 1e6))],
                          capture_output=True, text=True, check=True)
    return [float(line) for line in done.stdout.split()]


def wait_for_queue(thread_id, timeout=5.0):
    """Waits until the thread's queue takes posts (a keepalive, which plays nothing)."""
    return proc.wait_until(lambda: post_code(thread_id, KEEPALIVE), timeout, step=0.005)


def start_player(cwd=None, env=None, image=PLAYER, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    """A player of its own, once its queue takes posts."""
    player = subprocess.Popen([image], cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=stderr)
    if not wait_for_queue(player.pid):
        player.kill()
        player.wait()
        raise AssertionError("the player's queue never appeared")
    return player


class Wine:
    """A fresh 32-bit Wine prefix in a folder of its own, its output in a log there."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="padorello-wine.")
        self.prefix = os.path.join(self.dir, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEARCH="win32",
                        WINEDLLOVERRIDES="mscoree,mshtml=", WINEDEBUG="-all")
        self.log = open(os.path.join(self.dir, "wine.log"), "w")

    def run(self, *args, **kw):
        return subprocess.run(list(args), env=self.env, stdout=self.log, stderr=self.log, **kw)

    def boot(self):
        """Makes the prefix: unmanaged windows (Wine draws their frames) and
        Wine's own fonts; and starts its session. Gives the seconds it took."""
        started = time.monotonic()
        self.run("wineboot", "--init", check=True, timeout=120)
        self.run("wine", "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed",
                 "/d", "N", "/f", check=True)
        fonts = os.path.join(self.prefix, "drive_c", "windows", "Fonts")
        for font in os.listdir("/usr/share/wine/fonts"):
            shutil.copy(os.path.join("/usr/share/wine/fonts", font), fonts)
        # One Wine session for every run, its services up, as on a desktop
        # where Wine is in use. Otherwise the server goes with each run's
        # last program, and the next run boots the services again first:
        # on an overloaded machine that held a pad window back 10 s, past
        # the players' idle limit.
        self.run("wineserver", "-w")
        self.run("wineserver", "-p", check=True)
        self.run("wine", "cmd", "/c", "exit", check=True, timeout=120)
        return time.monotonic() - started

    def processes(self):
        """Running processes of this prefix (wineserver and every Wine program)."""
        return proc.processes_with_env("WINEPREFIX=" + self.prefix)

    def close(self):
        """Ends the prefix's server and every program in it."""
        self.run("wineserver", "-k")
        self.run("wineserver", "-w")
        self.log.close()

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Launcher:
    """One run of the launcher in a folder (a fresh one, removed at close(),
    when none is given): the built padorello (or program, an installed one
    say), or with wine and exe the Win32 padorello.exe copied into the folder
    and run by `wine`. Natively its
    output is kept for stderr(); under Wine it goes to the prefix's log."""

    def __init__(self, folder=None, env=None, pass_fds=(), as_nobody=False, wine=None, exe=None,
                 program=LAUNCHER):
        self.wine = wine
        self.own_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="padorello-run.", dir=wine.dir if wine else None)
        self.env = dict((wine.env if wine else os.environ) if env is None else env)
        self.windows_before = window_ids()
        self.window = None
        self.window_s = None  # seconds from the start to the mapped pad window
        self.players = []  # the six, in start order, once open() or wait_players() has seen them
        self.seen = []
        if wine:
            shutil.copy(exe, self.folder)
            command, self.output = ["wine", os.path.basename(exe)], wine.log
        else:
            command, self.output = (AS_NOBODY if as_nobody else []) + [program], tempfile.TemporaryFile()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(command, cwd=self.folder, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.output, stderr=self.output, pass_fds=pass_fds)
        self.pid = self.proc.pid
        self.text = None

    @property
    def temp_file(self):
        return os.path.join(self.folder, TEMP_FILE)

    # ---- its players ----

    def running_players(self):
        """Its players now, in start order: natively its children running the
        image; under Wine the processes of the image in its folder."""
        if self.wine:
            folder = os.path.realpath(self.folder)
            found = []
            for pid in proc.pids():
                try:
                    if (proc.cmdline(pid)[:1] == [TEMP_FILE.encode()] and proc.cwd_of(pid) == folder
                            and proc.alive(pid)):
                        found.append(pid)
                except (OSError, IndexError):
                    pass
        else:
            found = [p for p in proc.children(self.pid) if proc.cmdline_or_none(p) == [TEMP_FILE.encode()]]
        try:
            found.sort(key=proc.start_order_key)
        except OSError:
            found.sort()
        self.seen.extend(p for p in found if p not in self.seen)
        return found

    def wait_players(self, timeout=5):
        """The six players, in start order, once each has exec'd and its queue
        takes posts; and the pad window, when there is a display."""
        found = []

        def six():
            found[:] = self.running_players()
            return len(found) == 6

        if not proc.wait_until(six, timeout, step=0.002):
            raise AssertionError("six players did not start: %r" % found)
        for pid in found:
            if not wait_for_queue(pid, timeout):
                raise AssertionError("player %d never took posts" % pid)
        if self.env.get("DISPLAY"):
            self.wait_window(5)
        self.players = found
        return found

    def open(self, timeout=10):
        """Waits for the pad window, focuses it, then for six players; True when both came."""
        if not self.wait_window(timeout):
            return False
        self.focus()
        six = proc.wait_until(lambda: len(self.running_players()) == 6, 5)
        self.players = self.running_players()
        return six

    def silence(self):
        """Tells every player to stop what it plays."""
        for pid in self.players:
            post_code(pid, STOP_CODE)

    # ---- its window ----

    def wait_window(self, timeout=10):
        """The pad window once it is mapped, or None."""
        pattern = "^" + re.escape(TITLE) + "$"
        new = set()
        proc.wait_until(lambda: new.update(window_ids(pattern, visible=True) - self.windows_before) or new,
                        timeout, step=0.01)
        self.window = min(new) if new else None
        self.window_s = time.monotonic() - self.started if new else None
        return self.window

    def focus(self):
        xdotool("windowfocus", "--sync", self.window, check=not self.wine)

    def key(self, *keys, delay=None):
        xdotool("key", *(["--delay", delay] if delay else []), *keys, check=not self.wine)

    def frame(self):
        """The window's place and size, in pixels."""
        geometry = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", self.window).split())
        return tuple(int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def client_origin(self):
        """Where the client area starts on the screen, in pixels."""
        x, y, w, h = self.frame()
        if not self.wine:
            return x, y
        # Wine draws the frame itself: equal borders left, right and bottom
        # around the client area.
        border = (w - pixels(230, BASE_X, 4)) // 2
        return x + border, y + h - border - pixels(175, BASE_Y, 8)

    def click_pad(self, pad):
        cx, cy = centre(pad.rect)
        if not self.wine:
            xdotool("mousemove", "--window", self.window, cx, cy, "click", "1")
            return
        x, y = self.client_origin()
        xdotool("mousemove", "--sync", x + cx, y + cy, check=False)
        xdotool("click", "1", check=False)

    def click_close_box(self):
        """Under Wine: a click on the close box that Wine draws."""
        x, y, w, _ = self.frame()
        xdotool("mousemove", "--sync", x + w - 12, y + 11, check=False)
        xdotool("click", "1", check=False)

    def close_box(self):
        """What a window manager sends for a click on the close box."""
        return send_close_box(self.window)

    # ---- its end ----

    def end(self, timeout=20):
        """Ends the pad window by Esc if there is one; the launcher's exit status."""
        if self.window is not None:
            self.focus()
            self.key("Escape")
        return self.wait(timeout)

    def wait(self, timeout=20):
        """The exit status, or None when it is still running after timeout."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stderr(self):
        """What the launcher has written (natively)."""
        if self.text is None and not self.wine:
            self.output.seek(0)
            text = self.output.read().decode("utf-8")
            if self.proc.poll() is None:
                return text
            self.text = text
        return self.text

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self):
        """Kills whatever of the run is left and removes its own folder."""
        self.kill()
        for pid in self.seen:
            if proc.alive(pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if not self.wine:
            self.stderr()
            self.output.close()
        if self.own_folder:
            shutil.rmtree(self.folder, ignore_errors=True)
