"""The pad window of the real launcher on Xvfb and the recorded null sink,
driven by real key presses and clicks (xdotool): where it stands and what it
is called, each pad by its mnemonic under the French layout and by click,
the dialog keys, and the two ways to close it.

A press is judged by the recording: before each press every player is told
to stop (code 254, posted straight to its queue), so that what sounds next
is the pressed pad's sound alone. It must sound on the pad's side, and of the
pad sounds on that side it must be the one nearest to the recording by its
loudness and zero-crossing rate over the first 80 ms.
"""
import os
import tempfile
import time
import unittest

from support.names import TITLE
from support.proc import alive
from support.programs import Launcher
from support.rc import PADS
from support.sound import Recorder, bank_sound, heard
from support.x11 import layout, xdotool

PAD_SOUNDS = sorted({pad.sound for pad in PADS})
SOUND_OF_PAD = {pad.id: pad.sound for pad in PADS}


def open_launcher():
    launcher = Launcher()
    if not launcher.open():
        launcher.close()
        raise AssertionError("the pad window never appeared")
    return launcher


class WindowTest(unittest.TestCase):
    layout = "us"

    def setUp(self):
        keyboard = layout(self.layout)
        keyboard.__enter__()
        self.addCleanup(keyboard.__exit__, None, None, None)
        self.launcher = open_launcher()
        self.addCleanup(self.launcher.close)

    def play(self, presses):
        """Does each press after silencing every channel; gives what was heard
        after each, as (side, sound id)."""
        marks = []
        with Recorder() as recorder:
            for press in presses:
                self.launcher.silence()
                time.sleep(0.08)
                marks.append(recorder.at())
                press()
                # A loaded machine may take some 100 ms more from the key to the sound.
                time.sleep(0.6)
            recording = recorder.stop()
        self.recording, self.marks = recording, marks
        return [heard(recording, mark - 0.01, PAD_SOUNDS, within_s=0.5) for mark in marks]

    def assert_heard(self, what, results, pads):
        kept = None
        for label, result, pad, mark in zip(what, results, pads, self.marks):
            sound = SOUND_OF_PAD[pad]
            side = bank_sound(sound).side
            with self.subTest(press=label, pad=pad):
                if result != (side, sound) and kept is None:
                    # Left on the machine, to be looked at after the run.
                    with tempfile.NamedTemporaryFile(prefix="padorello-window.", suffix=".raw",
                                                     delete=False) as f:
                        f.write(self.recording.samples.tobytes())
                        kept = f.name
                self.assertEqual(result, (side, sound),
                                 "press at %.3f s of the recording, kept in %s" % (mark, kept))


class PadWindow(WindowTest):
    def test_title_size_and_place(self):
        x, y, width, height = self.launcher.frame()
        self.assertEqual(xdotool("getwindowname", self.launcher.window), TITLE + "\n")
        # 230 x 175 dialog units at 6 x 13 base units; placed at 30, 20 units.
        self.assertEqual((width, height), (345, 284))
        self.assertEqual((x, y), (45, 33))

    def test_each_pad_by_click(self):
        results = self.play([lambda pad=pad: self.launcher.click_pad(pad) for pad in PADS])
        self.assert_heard([pad.keysym for pad in PADS], results, [pad.id for pad in PADS])

    def test_tab_arrows_enter_and_space(self):
        # Each step: the keys, then the pad that Enter or Space must press.
        # The focus starts on the first tab stop; Tab goes in template order,
        # arrows wrap within a channel's group.
        steps = [
            ([], "Return", 810),
            (["Tab"], "space", 811),
            (["Tab", "Tab", "Down"], "Return", 810),  # 813 wraps to 810, not on to 820
            (["shift+Tab"], "Return", 861),           # from the first tab stop to the last
            (["Up"], "space", 860),
            (["Up"], "Return", 861),                  # wraps backwards within Canal 6
            (["Tab", "Right"], "Return", 811),        # Tab wraps to 810
            (["Left", "Left"], "space", 813),
            (["Tab"], "Return", 820),                 # on into Canal 2
            (["Tab", "Tab"], "space", 830),           # and Canal 3
        ]
        presses = [lambda moves=moves, press=press: self.launcher.key(*moves, press, delay=20)
                   for moves, press, _ in steps]
        results = self.play(presses)
        self.assert_heard([" ".join(m + [p]) for m, p, _ in steps], results, [pad for *_, pad in steps])

    def timed_keys(self, schedule):
        """Presses each key at its time, in seconds from the first; gives the
        recording and the time of the first onset in it."""
        with Recorder() as recorder:
            start = time.monotonic()
            for at, key in schedule:
                time.sleep(max(0.0, start + at - time.monotonic()))
                self.launcher.key(key, delay=20)
            time.sleep(schedule[-1][0] + 1.0 - (time.monotonic() - start))
            recording = recorder.stop()
        first = min(t for t in (recording.onset("left", 0.1), recording.onset("right", 0.1))
                    if t is not None)
        return recording, first

    def test_channels_overlap_and_a_channel_cuts_its_own_sound(self):
        # Cymbal (Canal 3, left, 1.1 s long); Hi-Hat Close (Canal 2, right)
        # and Cow Bell (Canal 6, also left) sound beside it; Tambourin, of
        # the Cymbal's own channel, cuts it off.
        recording, t = self.timed_keys([(0.0, "q"), (0.1, "h"), (0.3, "f"), (0.6, "s")])
        loud = lambda side, a, b: recording.peak(side, t + a, t + b) > 600
        self.assertTrue(loud("right", 0.08, 0.2) and loud("left", 0.08, 0.2), "no overlap")
        self.assertTrue(loud("left", 0.45, 0.55), "the Cymbal did not ring on beside the Cow Bell")
        self.assertFalse(loud("left", 0.85, 1.05), "the Tambourin did not cut the Cymbal")

    def test_drum_roll_loops_until_a_pad_of_its_channel(self):
        # Drum Roll (Canal 4) plays on through pads of Canal 5 and Canal 1;
        # Snare Drum, of Canal 4, takes its place and ends it.
        recording, t = self.timed_keys([(0.0, "n"), (0.4, "k"), (0.7, "w"), (1.4, "b")])
        loud = lambda side, a, b: recording.peak(side, t + a, t + b) > 600
        for a in (0.3, 0.6, 0.95, 1.2):
            self.assertTrue(loud("left", a, a + 0.1), "the roll stopped by %.2f s" % a)
        self.assertFalse(loud("left", 1.65, 1.95), "the roll went on after Snare Drum")
        self.assertFalse(loud("right", 1.65, 1.95))

    def test_players_outlive_an_idle_window(self):
        time.sleep(15)
        self.assertEqual([pid for pid in self.launcher.players if not alive(pid)], [])
        self.assertIsNone(self.launcher.proc.poll())


class FrenchKeyboard(WindowTest):
    layout = "fr"

    def test_each_pad_by_its_mnemonic(self):
        results = self.play([lambda pad=pad: self.launcher.key(pad.keysym, delay=20) for pad in PADS])
        self.assert_heard([pad.keysym for pad in PADS], results, [pad.id for pad in PADS])


class UsKeyboard(FrenchKeyboard):
    """The same characters typed on a US keyboard: mnemonics go by the
    character, not by the key."""
    layout = "us"


class Closing(unittest.TestCase):
    def test_escape_and_the_close_box_end_everything(self):
        ways = {
            "Esc": lambda launcher: launcher.key("Escape", delay=20),
            "close box": lambda launcher: self.assertTrue(launcher.close_box()),
        }
        for name, close in ways.items():
            with self.subTest(way=name):
                launcher = open_launcher()
                try:
                    self.assertTrue(all(alive(pid) for pid in launcher.players))
                    self.assertTrue(os.path.exists(launcher.temp_file))
                    close(launcher)
                    self.assertEqual(launcher.wait(), 0)
                    self.assertEqual([pid for pid in launcher.players if alive(pid)], [])
                    self.assertFalse(os.path.exists(launcher.temp_file))
                finally:
                    launcher.close()


if __name__ == "__main__":
    unittest.main()
