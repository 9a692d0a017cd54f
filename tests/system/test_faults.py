"""Faults the user meets while playing: no sound server behind the players,
and the window closed while a player's error box is still open.
"""
import os
import subprocess
import tempfile
import time
import unittest

import padorello_test as pt


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], check=check, capture_output=True, text=True).stdout


def windows_named(pattern):
    return xdotool("search", "--name", pattern, check=False).split()


class NoSoundServer(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="padorello-faults-")
        env = dict(os.environ)
        # A socket that nobody listens on: every start finds no server.
        env["PULSE_SERVER"] = "unix:" + os.path.join(self.folder, "no-server")
        self.launcher = subprocess.Popen([pt.LAUNCHER], cwd=self.folder, env=env,
                                         stderr=subprocess.DEVNULL)
        self.window = xdotool("search", "--sync", "--name", "ZQPADORELLO").split()[0]
        self.assertTrue(pt.wait_until(lambda: len(pt.children(self.launcher.pid)) == 6, 5))
        self.players = sorted(pt.children(self.launcher.pid))

    def tearDown(self):
        if self.launcher.poll() is None:
            self.launcher.kill()
            self.launcher.wait()
        for pid in self.players:
            if pt.alive(pid):
                os.kill(pid, 9)

    def press(self, key):
        xdotool("windowfocus", "--sync", self.window)
        xdotool("key", key)

    def error_box(self):
        self.assertTrue(pt.wait_until(lambda: windows_named("^erreur$"), 5), "no error box")
        boxes = windows_named("^erreur$")
        self.assertEqual(len(boxes), 1)
        return boxes[0]

    def test_each_press_reports_no_driver_and_the_player_goes_on(self):
        for _ in range(2):
            self.press("w")
            box = self.error_box()
            xdotool("windowfocus", "--sync", box)
            xdotool("key", "Return")
            self.assertTrue(pt.wait_until(lambda: not windows_named("^erreur$"), 5),
                            "the box did not close on OK")
        self.assertTrue(all(pt.alive(pid) for pid in self.players))
        self.press("Escape")
        self.assertEqual(self.launcher.wait(timeout=10), 0)
        self.assertFalse(any(pt.alive(pid) for pid in self.players))
        self.assertFalse(os.path.exists(os.path.join(self.folder, "zqpadorello.tmp")))

    def test_closing_the_window_ends_a_player_whose_box_is_open(self):
        self.press("h")  # channel 1
        self.error_box()
        started = time.monotonic()
        self.press("Escape")
        # The quit message closes the box and ends the player; the shutdown
        # goes on without anybody answering the box.
        self.assertEqual(self.launcher.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - started, 3)
        self.assertFalse(any(pt.alive(pid) for pid in self.players))
        self.assertEqual(windows_named("^erreur$"), [])


class KilledPlayer(unittest.TestCase):
    def test_its_pads_fall_silent_and_the_rest_plays_on(self):
        folder = tempfile.mkdtemp(prefix="padorello-faults-")
        launcher = subprocess.Popen([pt.LAUNCHER], cwd=folder, stderr=subprocess.DEVNULL)
        try:
            window = xdotool("search", "--sync", "--name", "ZQPADORELLO").split()[0]
            self.assertTrue(pt.wait_until(lambda: len(pt.children(launcher.pid)) == 6, 5))
            players = sorted(pt.children(launcher.pid))
            os.kill(players[1], 9)  # the player of Canal 2, heard on the right
            xdotool("windowfocus", "--sync", window)
            with pt.Recorder() as recorder:
                time.sleep(0.1)
                xdotool("key", "h")  # Hi-Hat Close, Canal 2: nobody plays it
                time.sleep(0.4)
                xdotool("key", "k")  # Maracas 2, Canal 5, also on the right
                time.sleep(0.4)
                recording = recorder.stop()
            spans = recording.sounding("right")
            self.assertEqual(len(spans), 1, "expected the Maracas alone: %s" % spans)
            self.assertGreater(spans[0][0], 0.5)
            xdotool("key", "Escape")
            self.assertEqual(launcher.wait(timeout=10), 0)
            self.assertFalse(any(pt.alive(pid) for pid in players))
            self.assertFalse(os.path.exists(os.path.join(folder, "zqpadorello.tmp")))
        finally:
            if launcher.poll() is None:
                launcher.kill()
                launcher.wait()


if __name__ == "__main__":
    unittest.main()
