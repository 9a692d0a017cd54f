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
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import wave

from padorello_test import (BUILD, LAUNCHER, RATE, SOUND_TABLE, BankSound, Recorder, alive, children,
                            post_code, wait_until)

CLOSEBOX = os.path.join(BUILD, "tests", "dialog", "closebox")
TITLE = " ZQPADORELLO - Version 2010.12.12"
TEMP_FILE = "zqpadorello.tmp"
STOP_CODE = 254

# id, mnemonic keysym on a French keyboard, code, channel, rectangle in dialog units
PADS = [
    (810, "w", 0, 0, (85, 20, 60, 12)), (811, "x", 32, 0, (85, 35, 60, 12)),
    (812, "c", 64, 0, (85, 50, 60, 12)), (813, "v", 224, 0, (85, 65, 60, 12)),
    (820, "h", 4, 1, (160, 20, 60, 12)), (821, "j", 36, 1, (160, 35, 60, 12)),
    (830, "q", 8, 2, (10, 20, 60, 12)), (831, "s", 104, 2, (10, 35, 60, 12)),
    (832, "d", 168, 2, (10, 50, 60, 12)), (840, "b", 12, 3, (85, 105, 60, 12)),
    (841, "n", 44, 3, (85, 120, 60, 12)), (842, "comma", 76, 3, (85, 135, 60, 12)),
    (843, "semicolon", 108, 3, (85, 150, 60, 12)), (850, "k", 16, 4, (160, 75, 60, 12)),
    (851, "l", 48, 4, (160, 90, 60, 12)), (852, "m", 80, 4, (160, 105, 60, 12)),
    (853, "ugrave", 112, 4, (160, 120, 60, 12)), (854, "asterisk", 176, 4, (160, 135, 60, 12)),
    (860, "f", 20, 5, (10, 90, 60, 12)), (861, "g", 84, 5, (10, 105, 60, 12)),
]
SOUND_OF_PAD = {pad: SOUND_TABLE[code] for pad, _, code, _, _ in PADS}
BASE_X, BASE_Y = 6, 13  # dialog base units of the template's font


def pixels(units, base, divisor):
    return (units * base + divisor // 2) // divisor


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=True, capture_output=True, text=True).stdout


# ---- telling the pad sounds apart in a recording ----------------------------

WINDOW_S, WINDOWS = 0.01, 8
ONSET = 1200  # on the sum of both sides


def first_loud(samples, threshold=ONSET):
    for i, x in enumerate(samples):
        if abs(x) > threshold:
            return i
    return None


def features(samples, rate, onset):
    """Zero crossings per second and RMS level in 10 ms windows from the onset."""
    width = int(WINDOW_S * rate)
    found = []
    for k in range(WINDOWS):
        part = samples[onset + k * width: onset + (k + 1) * width]
        if len(part) < width:
            found.append((0.0, 0.0))
            continue
        crossings = sum(1 for i in range(1, len(part)) if (part[i - 1] < 0) != (part[i] < 0))
        found.append((crossings / WINDOW_S, (sum(x * x for x in part) / len(part)) ** 0.5))
    return found


def distance(a, b):
    return sum(abs(za - zb) / max(za, zb, 1000.0) + abs(ra - rb) / max(ra, rb, 500.0)
               for (za, ra), (zb, rb) in zip(a, b))


class PadSound:
    def __init__(self, sound_id):
        bank = BankSound(sound_id)
        self.id, self.side = sound_id, bank.side
        with wave.open(bank.path) as w:
            data = w.readframes(w.getnframes())
            rate = w.getframerate()
        mono = [((data[i] - 128) + (data[i + 1] - 128)) * 256 for i in range(0, len(data) - 1, 2)]
        self.features = features(mono, rate, first_loud(mono))


PAD_SOUNDS = [PadSound(sound) for sound in sorted(set(SOUND_OF_PAD.values()))]


def heard(recording, after_s, within_s=0.25):
    """(side, sound id) of the sound that starts in the recording after a
    time, or (None, None) when nothing does."""
    start = max(0, int(after_s * RATE))
    end = min(recording.frames, start + int((within_s + 0.1) * RATE))
    s = recording.samples
    mono = [s[2 * i] + s[2 * i + 1] for i in range(start, end)]
    onset = first_loud(mono)
    if onset is None or onset > within_s * RATE:
        return None, None
    at = (start + onset) / RATE
    left = recording.peak("left", at, at + 0.05) > 600
    right = recording.peak("right", at, at + 0.05) > 600
    side = "both" if left and right else "left" if left else "right"
    found = features(mono, RATE, onset)
    candidates = [sound for sound in PAD_SOUNDS if sound.side == side]
    best = min(candidates, key=lambda sound: distance(found, sound.features))
    return side, best.id


# ---- the launcher and its window ------------------------------------------------


class Launcher:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="padorello-window.")
        self.proc = subprocess.Popen([LAUNCHER], cwd=self.folder, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.window = None
        ok = wait_until(self._find_window, 10)
        if not ok:
            self.kill()
            raise AssertionError("the pad window never appeared")
        # The six players, in the order they were started: channel 0 to 5.
        wait_until(lambda: len(children(self.proc.pid)) == 6, 5)
        self.players = sorted(children(self.proc.pid), key=self._start_time)

    def _find_window(self):
        out = subprocess.run(["xdotool", "search", "--pid", str(self.proc.pid), "--name", "ZQPADORELLO"],
                             capture_output=True, text=True).stdout.split()
        self.window = out[0] if out else None
        return self.window is not None

    @staticmethod
    def _start_time(pid):
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19]), pid

    def focus(self):
        xdotool("windowfocus", "--sync", self.window)

    def key(self, *keys):
        xdotool("key", "--delay", "20", *keys)

    def click(self, rect):
        x, y, w, h = rect
        cx = pixels(x, BASE_X, 4) + pixels(w, BASE_X, 4) // 2
        cy = pixels(y, BASE_Y, 8) + pixels(h, BASE_Y, 8) // 2
        xdotool("mousemove", "--window", self.window, str(cx), str(cy), "click", "1")

    def silence(self):
        for pid in self.players:
            post_code(pid, STOP_CODE)

    def wait(self, timeout=10):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pid in children(self.proc.pid) + getattr(self, "players", []):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def close(self):
        self.kill()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)


class WindowTest(unittest.TestCase):
    layout = "us"

    def setUp(self):
        subprocess.run(["setxkbmap", self.layout], check=True)
        self.launcher = Launcher()
        self.addCleanup(self.launcher.close)
        self.launcher.focus()

    def tearDown(self):
        subprocess.run(["setxkbmap", "us"], check=False)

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
                time.sleep(0.3)
            recording = recorder.stop()
        return [heard(recording, mark - 0.01) for mark in marks]

    def assert_heard(self, what, results, pads):
        for label, result, pad in zip(what, results, pads):
            sound = SOUND_OF_PAD[pad]
            side = next(s.side for s in PAD_SOUNDS if s.id == sound)
            with self.subTest(press=label, pad=pad):
                self.assertEqual(result, (side, sound))


class PadWindow(WindowTest):
    def test_title_size_and_place(self):
        geometry = dict(line.split("=") for line in
                        xdotool("getwindowgeometry", "--shell", self.launcher.window).split())
        self.assertEqual(xdotool("getwindowname", self.launcher.window), TITLE + "\n")
        # 230 x 175 dialog units at 6 x 13 base units; placed at 30, 20 units.
        self.assertEqual((int(geometry["WIDTH"]), int(geometry["HEIGHT"])), (345, 284))
        self.assertEqual((int(geometry["X"]), int(geometry["Y"])), (45, 33))

    def test_each_pad_by_click(self):
        results = self.play([lambda rect=rect: self.launcher.click(rect) for _, _, _, _, rect in PADS])
        self.assert_heard([key for _, key, _, _, _ in PADS], results, [pad for pad, *_ in PADS])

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
        presses = [lambda moves=moves, press=press: self.launcher.key(*moves, press)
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
                self.launcher.key(key)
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
        results = self.play([lambda key=key: self.launcher.key(key) for _, key, _, _, _ in PADS])
        self.assert_heard([key for _, key, _, _, _ in PADS], results, [pad for pad, *_ in PADS])


class UsKeyboard(FrenchKeyboard):
    """The same characters typed on a US keyboard: mnemonics go by the
    character, not by the key."""
    layout = "us"


class Closing(unittest.TestCase):
    def test_escape_and_the_close_box_end_everything(self):
        ways = {
            "Esc": lambda launcher: launcher.key("Escape"),
            "close box": lambda launcher: subprocess.run([CLOSEBOX, launcher.window], check=True),
        }
        for name, close in ways.items():
            with self.subTest(way=name):
                launcher = Launcher()
                try:
                    launcher.focus()
                    self.assertTrue(all(alive(pid) for pid in launcher.players))
                    self.assertTrue(os.path.exists(os.path.join(launcher.folder, TEMP_FILE)))
                    close(launcher)
                    self.assertEqual(launcher.wait(), 0)
                    self.assertEqual([pid for pid in launcher.players if alive(pid)], [])
                    self.assertFalse(os.path.exists(os.path.join(launcher.folder, TEMP_FILE)))
                finally:
                    launcher.close()


if __name__ == "__main__":
    unittest.main()
