"""Fast single strokes on one pad, recorded: 200 Claves codes posted 45 ms
apart to one running player, and 200 presses of the Claves key in the pad
window at 16 a second. Every stroke must be heard, each once, in its own
window.

Claves (code 176, channel 4) sounds 28 ms on the right only, and starts at
its loudest, so each stroke is a sharp rise on the right, even one that cuts
the stroke before. Strokes and onsets are matched by count and order, not
by tight timing: as many onsets as strokes, and each onset before the next
stroke could sound. A lost stroke leaves one onset fewer; a lost one whose
place something else took shifts the onsets between them into the next
stroke's window. The codes are posted by one process that tells when each
left (tests/system/strokes.cpp), so a process's start-up does not blur them.
"""
import os
import statistics
import subprocess
import time
import unittest

import support.sound
from support.names import RATE
from support.programs import Launcher, post_strokes, start_player
from support.rc import PAD
from support.sound import bank_sound
from support.x11 import layout

CLAVES_CODE, CLAVES_PAD = 176, 854
STROKES = 200
QUIET = 300        # the silent side stays below this
# Claves peaks at 20000 to 27000 in its first two milliseconds (as the
# server resamples it), and below 9000 from its tenth on.
ONSET_PEAK = 12000
RISE = 1.5          # Claves decays by less than this from one millisecond to the next
LOUD = 4000         # the start's first millisecond, even when the start is late in it
# Two starts closer than this are one: the second replaced the first before
# it could be heard. With ONSET_PEAK, also what keeps a recording that
# resumes after a gap from being taken for a start.
APART_MS = 10
ON_PIPEWIRE = "PipeWire" in subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
# On PipeWire the recording is placed on the graph's clock.
Recorder = support.sound.GraphRecorder if ON_PIPEWIRE else support.sound.Recorder


def onsets(recording, side):
    """Times in seconds where a Claves starts on one side, in 1 ms steps: a
    millisecond much louder than the two before it, near the Claves' first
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
        """strokes: the recording's time of each stroke. Every one heard
        once, in its own window."""
        claves = bank_sound(1045)
        heard = onsets(recording, claves.side)
        self.assertLess(recording.peak("left"), QUIET, "Claves sounds on the right only")
        name = self.id().split(".")[-1]
        print("%s: heard %d of %d" % (name, len(heard), len(strokes)), flush=True)
        # Only a figure (paired in order, exact when none is lost).
        print("%s: stroke to onset typically %.1f ms" % (
            name, 1000 * statistics.median(t - at for t, at in zip(heard, strokes))), flush=True)
        if ON_PIPEWIRE:
            self.check_windows(recording, strokes, gap, heard)
            return
        self.assertEqual(len(heard), len(strokes), "onsets heard, strokes sent")
        # Paired in order, each onset must come before the next stroke's
        # could: a stroke's window runs from when it was sent to when the
        # next one was, shifted by the least delay from stroke to onset. A
        # lost stroke whose place an extra onset took shifts every onset
        # between them into the next window.
        sent = strokes  # one window each, from its stroke to the next
        least = min(t - at for t, at in zip(heard, sent))
        ends = sent[1:] + [sent[-1] + gap]
        late = [(k, round(t - end - least, 4)) for k, (t, end) in enumerate(zip(heard, ends)) if t - least >= end]
        self.assertEqual(late, [], "onsets after their stroke's window (index, seconds late)")

    def check_windows(self, recording, strokes, gap, heard):
        """On PipeWire the recording has holes of silence where the private
        graph missed a cycle (both recorders show them, with any player), so
        onsets are not counted: each stroke's window, from its stroke to the
        next shifted by the typical delay, must hold a Claves' first loudness.
        A lost stroke leaves its window silent, since the stroke before it
        has ended well before the window does."""
        step = RATE // 1000
        delays = sorted(t - at for at in strokes for t in heard if 0 <= t - at < gap)
        self.assertTrue(delays, "no stroke was heard")
        delay = statistics.median(delays)
        ends = strokes[1:] + [strokes[-1] + gap]
        silent = []
        for k, (at, end) in enumerate(zip(strokes, ends)):
            first, last = int((at + delay - 0.005) * 1000), int((end + delay - 0.005) * 1000)
            window = recording.samples[2 * first * step + 1: 2 * last * step: 2]
            if not window or max(map(abs, window)) < ONSET_PEAK:
                silent.append(k)
        self.assertEqual(silent, [], "strokes whose window holds no Claves (index)")

    def test_posted_codes(self):
        gap = 0.045
        player = start_player()
        try:
            with Recorder() as recorder:
                posted = post_strokes(player.pid, CLAVES_CODE, STROKES, gap)
                time.sleep(0.3)
                recording = recorder.stop()
        finally:
            player.kill()
            player.wait()
            player.stdout.close()
            player.stderr.close()
        self.check(recording, [t - recorder.started for t in posted], gap)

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
                        strokes.append(recorder.at())
                        launcher.key(key)
                        # A press that xdotool was slow to send is not
                        # followed at once by the next.
                        next_at = max(next_at + gap, time.monotonic() + gap / 2)
                    time.sleep(0.3)
                    recording = recorder.stop()
            finally:
                launcher.close()
        self.check(recording, strokes, gap)


if __name__ == "__main__":
    unittest.main()
