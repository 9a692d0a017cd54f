"""Faults the user meets while playing: no sound server behind the players,
and the window closed while a player's error box is still open.
"""
import os
import shutil
import tempfile
import time
import unittest

from support.proc import alive, wait_until
from support.programs import Launcher
from support.sound import Recorder
from support.x11 import window_ids, xdotool

ERROR_BOX = "^erreur$"


def error_boxes():
    return sorted(window_ids(ERROR_BOX))


class NoSoundServer(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="padorello-faults-")
        self.addCleanup(shutil.rmtree, folder, True)
        # A socket that nobody listens on: every start finds no server.
        self.launcher = Launcher(folder, env=dict(os.environ, PULSE_SERVER="unix:" + os.path.join(folder, "no-server")))
        self.addCleanup(self.launcher.close)
        self.assertTrue(self.launcher.open(), "no pad window with six players")
        self.players = self.launcher.players

    def press(self, key):
        self.launcher.focus()
        self.launcher.key(key)

    def error_box(self):
        self.assertTrue(wait_until(error_boxes, 5), "no error box")
        boxes = error_boxes()
        self.assertEqual(len(boxes), 1)
        return boxes[0]

    def test_each_press_reports_no_driver_and_the_player_goes_on(self):
        for _ in range(2):
            self.press("w")
            box = self.error_box()
            xdotool("windowfocus", "--sync", box)
            xdotool("key", "Return")
            self.assertTrue(wait_until(lambda: not error_boxes(), 5), "the box did not close on OK")
        self.assertTrue(all(alive(pid) for pid in self.players))
        self.press("Escape")
        self.assertEqual(self.launcher.wait(timeout=10), 0)
        self.assertFalse(any(alive(pid) for pid in self.players))
        self.assertFalse(os.path.exists(self.launcher.temp_file))

    def test_closing_the_window_ends_a_player_whose_box_is_open(self):
        self.press("h")  # channel 1
        self.error_box()
        started = time.monotonic()
        self.press("Escape")
        # The quit message closes the box and ends the player; the shutdown
        # goes on without anybody answering the box.
        self.assertEqual(self.launcher.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - started, 3)
        self.assertFalse(any(alive(pid) for pid in self.players))
        self.assertEqual(error_boxes(), [])


class KilledPlayer(unittest.TestCase):
    def test_its_pads_fall_silent_and_the_rest_plays_on(self):
        launcher = Launcher()
        self.addCleanup(launcher.close)
        self.assertTrue(launcher.open(), "no pad window with six players")
        players = launcher.players
        os.kill(players[1], 9)  # the player of Canal 2, heard on the right
        launcher.focus()
        with Recorder() as recorder:
            time.sleep(0.1)
            launcher.key("h")  # Hi-Hat Close, Canal 2: nobody plays it
            time.sleep(0.6)
            maracas = recorder.at()
            launcher.key("k")  # Maracas 2, Canal 5, also on the right
            time.sleep(0.8)
            recording = recorder.stop()
        # One sound on the right, the Maracas: a Hi-Hat would sound 0.6 s
        # before them. Told apart by what sounded, not by the recording's
        # clock, which a loaded machine can put behind the wall clock.
        runs = recording.sounding("right")
        self.assertTrue(runs, "the Maracas were not heard")
        self.assertLess(runs[-1][0] - runs[0][0], 0.3, f"more than the Maracas on the right: {runs}")
        self.assertGreater(runs[0][0], maracas - 0.4, f"a sound on the right before the Maracas: {runs}")
        self.assertGreater(recording.peak("right", runs[0][0]), 5000, "the Maracas were not heard")
        launcher.key("Escape")
        self.assertEqual(launcher.wait(timeout=10), 0)
        self.assertFalse(any(alive(pid) for pid in players))
        self.assertFalse(os.path.exists(launcher.temp_file))


if __name__ == "__main__":
    unittest.main()
