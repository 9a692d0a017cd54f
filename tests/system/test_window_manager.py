"""The windows of padorello under a real window manager (openbox) on the test
display: the pad window, the launcher's "Erreur" box and a player's "erreur"
box each carry the drum-pad icon and the one class of the menu entry, and
get the frame of their style: a title bar with a close box, no minimise, no
maximise, no resizing."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support.names import ROOT, TEMP_FILE, WM_QUIT
from support.proc import wait_until
from support.programs import Launcher, post, post_code, start_player
from support.x11 import window_ids, xdotool

ENTRY = os.path.join(ROOT, "desktop", "org.example.padorello.desktop")
ICON = os.path.join(ROOT, "desktop", "padorello.svg")


def xprop(window, *names):
    return subprocess.run(["xprop", "-id", str(window), "-notype", *names], capture_output=True,
                          text=True, timeout=10).stdout


def cardinals(window, name):
    """A 32-bit property's values; [] when it is not set."""
    text = xprop(window, "32c", name) if name == "_NET_WM_ICON" else xprop(window, name)
    _, _, values = text.partition("=")
    return [int(v, 0) for v in re.findall(r"0x[0-9a-fA-F]+|\d+", values)]


def icon_sizes(window):
    """_NET_WM_ICON's images: side -> ARGB values."""
    values, images = cardinals(window, "_NET_WM_ICON"), {}
    while len(values) >= 2:
        w, h = values[:2]
        images[w] = values[2:2 + w * h]
        values = values[2 + w * h:]
    return images


def drawn_icon(side):
    """desktop/padorello.svg drawn at that side, as ARGB values."""
    png = subprocess.run(["rsvg-convert", "-w", str(side), "-h", str(side), ICON], check=True,
                         capture_output=True).stdout
    rgba = subprocess.run(["convert", "png:-", "-depth", "8", "rgba:-"], input=png, check=True,
                          capture_output=True).stdout
    return [rgba[i + 3] << 24 | rgba[i] << 16 | rgba[i + 1] << 8 | rgba[i + 2]
            for i in range(0, len(rgba), 4)]


def entry_class():
    with open(ENTRY) as f:
        found = re.search(r"^StartupWMClass=(.*)$", f.read(), re.M)
    return found.group(1) if found else None


class UnderOpenbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("openbox"):
            raise unittest.SkipTest("openbox is not installed (scripts/install-deps --test)")
        cls.home = tempfile.mkdtemp(prefix="padorello-openbox.")
        cls.wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, HOME=cls.home),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def managing():
            out = subprocess.run(["xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"],
                                 capture_output=True, text=True).stdout
            ids = re.findall(r"0x[0-9a-fA-F]+", out)
            return ids and "Openbox" in xprop(ids[0], "_NET_WM_NAME")

        if not wait_until(managing, 10):
            cls.tearDownClass()
            raise AssertionError("openbox did not take the display")

    @classmethod
    def tearDownClass(cls):
        cls.wm.terminate()
        cls.wm.wait(10)
        shutil.rmtree(cls.home, True)

    def assertFrameOfTheStyle(self, window, what):
        """The icon, the class and the frame that openbox gives the window."""
        self.assertEqual(xprop(window, "WM_CLASS").split("=", 1)[1].strip(),
                         '"padorello", "Padorello"', what)
        self.assertEqual(entry_class(), "Padorello", "the menu entry's StartupWMClass")
        images = icon_sizes(window)
        self.assertEqual(sorted(images), [16, 22, 24, 32, 48, 64, 128, 256], what)
        self.assertEqual(images[48], drawn_icon(48), what + ": the icon is desktop/padorello.svg")
        hints = xprop(window, "WM_HINTS")
        self.assertIn("bitmap id # to use for icon", hints, what)
        self.assertIn("bitmap id # of mask for icon", hints, what)
        # The frame the style asks for, as the window tells the window
        # manager: moving and closing, a border, a title with the window
        # menu; no minimise or maximise box, no sizing.
        motif = cardinals(window, "_MOTIF_WM_HINTS")
        self.assertEqual(motif[:3], [0x3, 0x4 | 0x20, 0x2 | 0x8 | 0x10], what)
        # What openbox makes of it, from what it publishes: a title bar, a
        # close box, no maximising, no resizing. (openbox keeps its own
        # minimise button whatever a window asks.)
        allowed = xprop(window, "_NET_WM_ALLOWED_ACTIONS")
        for action in ("_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MOVE"):
            self.assertIn(action, allowed, what)
        for action in ("_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT",
                       "_NET_WM_ACTION_RESIZE"):
            self.assertNotIn(action, allowed, what)
        left, right, top, bottom = cardinals(window, "_NET_FRAME_EXTENTS")
        self.assertGreater(top, bottom, what + ": a title bar")

    def test_the_pad_window(self):
        run = Launcher()
        self.addCleanup(run.close)
        self.assertTrue(run.open(), "no pad window with six players")
        self.assertFrameOfTheStyle(run.window, "the pad window")
        self.assertEqual(run.end(), 0)

    def test_the_launchers_error_box(self):
        folder = tempfile.mkdtemp(prefix="padorello-wm.")
        self.addCleanup(shutil.rmtree, folder, True)
        os.mkdir(os.path.join(folder, TEMP_FILE))  # the image cannot be written
        before = window_ids("^Erreur$")
        run = Launcher(folder)
        self.addCleanup(run.close)
        new = set()
        self.assertTrue(wait_until(lambda: new.update(window_ids("^Erreur$", visible=True) - before)
                                   or new, 10), "no Erreur box")
        box = min(new)
        self.assertFrameOfTheStyle(box, 'the "Erreur" box')
        xdotool("windowfocus", "--sync", box)
        xdotool("key", "Return")
        self.assertEqual(run.wait(10), 0)

    def test_a_players_error_box(self):
        folder = tempfile.mkdtemp(prefix="padorello-wm.")
        self.addCleanup(shutil.rmtree, folder, True)
        env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(folder, "no-server"))
        env.pop("PIPEWIRE_REMOTE", None)
        before = window_ids("^erreur$")
        player = start_player(env=env)
        self.addCleanup(player.stderr.close)
        self.addCleanup(player.stdout.close)
        self.addCleanup(lambda: player.poll() is None and (player.kill(), player.wait()))
        taken = post_code(player.pid, 0)  # Bass Drum: no server to play it on
        new = set()
        if not wait_until(lambda: new.update(window_ids("^erreur$", visible=True) - before) or new, 10):
            # What there is to tell a lost post, a player that ended or
            # hangs, and a box that is there but not shown apart.
            windows = xdotool("search", "--pid", player.pid, check=False).split()
            names = [xdotool("getwindowname", w, check=False).strip() for w in windows]
            status = player.poll()
            if status is None:
                player.kill()
                player.wait()
            self.fail("no erreur box: post taken %s, player status %s (none: running), its windows %r,"
                      " its stderr %r" % (taken, status, list(zip(windows, names)),
                                          player.stderr.read().decode(errors="replace")))
        box = min(new)
        self.assertFrameOfTheStyle(box, 'a player\'s "erreur" box')
        xdotool("windowfocus", "--sync", box)
        xdotool("key", "Return")
        self.assertTrue(wait_until(lambda: box not in window_ids("^erreur$"), 5), "the box stayed")
        post(player.pid, WM_QUIT, 0)
        self.assertEqual(player.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
