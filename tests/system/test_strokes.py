"""Fast single strokes on one pad, recorded: 200 Claves codes posted 45 ms
apart to one running player, and 200 presses of the Claves key in the pad
window at 16 a second. Every stroke must be heard, each once, in its own
window.

Claves (code 176, channel 4) sounds 28 ms on the right only, and starts at
its loudest, so each stroke is a sharp rise on the right, even one that cuts
the stroke before. A stroke is matched to its onset by order and count, not
by tight timing: the onsets are counted, paired with the strokes in order,
and each must lie in its stroke's window, shorter than the gap between
strokes and placed by the typical delay from stroke to onset. A lost stroke
leaves one onset fewer, or an onset in the next stroke's window.
"""
import os
import statistics
import subprocess
import time
import unittest

import support.sound
from support.names import RATE
from support.programs import Launcher, post_code, start_player
from support.rc import PAD
from support.sound import bank_sound
from support.x11 import layout

CLAVES_CODE, CLAVES_PAD = 176, 854
STROKES = 200
QUIET = 300        # the silent side stays below this
ONSET_PEAK = 20000  # Claves peaks near 27000 in its first millisecond, 22000 in its second
RISE = 1.5          # Claves decays by less than this from one millisecond to the next
LOUD = 4000         # the start's first millisecond, even when the start is late in it
# Two starts closer than this are one: the second replaced the first before
# it could be heard. Also what keeps a gap in the first milliseconds of a
# recorded Claves from being taken for a start.
APART_MS = 10
ON_PIPEWIRE = "PipeWire" in subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
# On PipeWire the recording is placed on the graph's clock.
Recorder = support.sound.GraphRecorder if ON_PIPEWIRE else support.sound.Recorder


def onsets(recording, side):
    """Times in seconds where a Claves starts on one side, in 1 ms steps: a
    millisecond much louder than the two before it, at the Claves' first
    loudness. Claves starts at its loudest and decays, so a start that cuts
    the one before is found too, and a recording that resumes after a gap
    (PipeWire's recorder leaves one where a buffer was lost) is not taken
    for a start."""
    offset = 0 if side == "left" else 1
    step = RATE // 1000
    s = recording.samples
    peaks = [max(map(abs, s[2 * ms * step + offset: 2 * (ms + 1) * step: 2]))
             for ms in range(recording.frames // step)]
    found = []
    for ms in range(2, len(peaks) - 1):
        if (peaks[ms] > RISE * max(peaks[ms - 2], peaks[ms - 1]) and max(peaks[ms], peaks[ms + 1]) > ONSET_PEAK
                and peaks[ms] > LOUD and (not found or ms - found[-1] >= APART_MS)):
            found.append(ms)
    return [ms / 1000 for ms in found]


class StrokesTest(unittest.TestCase):
    def check(self, recording, strokes, gap):
        """strokes: the recording's times between which each stroke was sent.
        Every one heard, in order, in its own window."""
        claves = bank_sound(1045)
        heard = onsets(recording, claves.side)
        print("%s: heard %d of %d strokes" % (self.id().split(".")[-1], len(heard), len(strokes)), flush=True)
        self.assertLess(recording.peak("left"), QUIET, "Claves sounds on the right only")
        self.assertEqual(len(heard), len(strokes), "heard %d of %d" % (len(heard), len(strokes)))
        # From the middle of the time it took to send a stroke to its onset.
        delays = [start - (sent + done) / 2 for start, (sent, done) in zip(heard, strokes)]
        typical = statistics.median(delays)
        print("onset after the stroke: typical %.1f ms, from %+.1f to %+.1f ms of it"
              % (1000 * typical, 1000 * (min(delays) - typical), 1000 * (max(delays) - typical)), flush=True)
        # A window as long as the gap between strokes, around the typical
        # delay: the windows of two strokes do not overlap.
        outside = [(k, round(d - typical, 4)) for k, d in enumerate(delays)
                   if not -gap / 2 <= d - typical < gap / 2]
        self.assertEqual(outside, [], "strokes whose burst is outside their window (index, seconds off)")

    def test_posted_codes(self):
        gap = 0.045
        player = start_player()
        try:
            with Recorder() as recorder:
                strokes = []
                next_at = time.monotonic()
                for _ in range(STROKES):
                    time.sleep(max(0.0, next_at - time.monotonic()))
                    next_at += gap
                    sent = recorder.at()
                    self.assertTrue(post_code(player.pid, CLAVES_CODE))
                    strokes.append((sent, recorder.at()))
                time.sleep(0.3)
                recording = recorder.stop()
        finally:
            player.kill()
            player.wait()
            player.stdout.close()
            player.stderr.close()
        self.check(recording, strokes, gap)

    def test_key_presses(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no display")
        gap = 1 / 16
        key = PAD[CLAVES_PAD].keysym
        with layout("us"):
            launcher = Launcher()
            try:
                self.assertTrue(launcher.open(), "the pad window never appeared")
                with Recorder() as recorder:
                    strokes = []
                    next_at = time.monotonic()
                    for _ in range(STROKES):
                        time.sleep(max(0.0, next_at - time.monotonic()))
                        next_at += gap
                        sent = recorder.at()
                        launcher.key(key)
                        strokes.append((sent, recorder.at()))
                    time.sleep(0.3)
                    recording = recorder.stop()
            finally:
                launcher.close()
        self.check(recording, strokes, gap)


if __name__ == "__main__":
    unittest.main()
