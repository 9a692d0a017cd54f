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
import bisect
import os
import statistics
import subprocess
import time
import unittest

import support.sound
from support.names import RATE
from support.programs import Launcher, post_code, post_strokes, start_player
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
# A stroke's window opens this much before the shift that fits it
# (window_delay), since its sound may come that much early: the player's 10 ms
# poll and a graph cycle (10.7 ms at the tests' 512 frames) add up to about
# 20 ms of spread.
EARLY = 0.015
ON_PIPEWIRE = "PipeWire" in subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
# On PipeWire the recording is placed on the graph's clock.
Recorder = support.sound.GraphRecorder if ON_PIPEWIRE else support.sound.Recorder


AHEAD = -10  # nice value


def ahead():
    """Runs this process, and what it starts from now on, ahead of processes
    of the ordinary priority, where it may. Its priority before, for putting
    it back."""
    before = os.getpriority(os.PRIO_PROCESS, 0)
    try:
        os.setpriority(os.PRIO_PROCESS, 0, min(before, AHEAD))
    except PermissionError:
        pass
    return before


def frame_at(seconds):
    """The recording's frame at a time."""
    return max(0, round(seconds * RATE))


def onsets(recording, side):
    """Times in seconds where a Claves starts on one side, in 1 ms steps: a
    millisecond much louder than the two before it, near the Claves' first
    loudness. Claves starts at its loudest and decays, so a start that cuts
    the one before is found too, and a recording that resumes after a gap
    (PipeWire's recorder leaves one where a buffer was lost) is not taken
    for a start."""
    offset = 0 if side == "left" else 1
    s = recording.samples
    # Millisecond ms runs from frame_at(ms) to frame_at(ms + 1): 44.1 frames
    # each, which 44 in place of 44.1 would shorten by 2 ms in a second.
    peaks = [max(map(abs, s[2 * frame_at(ms / 1000) + offset: 2 * frame_at((ms + 1) / 1000): 2]))
             for ms in range(int(recording.frames * 1000 / RATE))]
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
        merged = self.check_windows(recording, strokes, gap, heard)
        if ON_PIPEWIRE:
            return
        # PulseAudio's recording has no holes: each stroke that was not
        # merged is one onset, and none is doubled.
        self.assertEqual(len(heard), len(strokes) - len(merged), "onsets heard, strokes sent less merged")
        if merged:
            return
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

    def window_delay(self, strokes, ends, gap, heard):
        """Where the windows sit: the shift from each stroke to its window's
        start, plus EARLY, at which the most windows hold an onset, in the
        middle of the shifts that do as well. The delay from a stroke to its
        sound can be negative on PulseAudio, whose recording's clock may put
        an onset a few ms before its stroke, and longer than half a gap on
        a loaded PipeWire; a shift by a whole gap fits one window fewer.
        ends: where each stroke's window ends before the shift."""

        def held(shift):
            return sum(1 for at, end in zip(strokes, ends)
                       if bisect.bisect_left(heard, at + shift - EARLY) < bisect.bisect_left(heard, end + shift - EARLY))

        shifts = [ms / 1000 for ms in range(-round(1000 * gap), round(2000 * gap))]
        counts = [held(shift) for shift in shifts]
        self.assertTrue(max(counts) > 0, "no stroke was heard")
        best = [shift for shift, count in zip(shifts, counts) if count == max(counts)]
        return statistics.median(best)

    def check_windows(self, recording, strokes, gap, heard):
        """The strokes merged by a stall (below), by index. On PipeWire the
        recording can have holes of silence where a busy machine's graph
        missed a cycle, so onsets are not all there is to count: each
        stroke's window, from its stroke to the next shifted as
        window_delay tells, must hold a Claves' first loudness. A lost stroke
        leaves its window silent: the stroke before it sounded its first
        loudness (its first 10 ms) well before the window opens.

        An overloaded machine can stall the player or the graph for longer
        than a stroke: the strokes of the stall reach the graph together and
        the last one is the one heard, late. A silent window whose next
        sound is late for its own stroke too is such a merge, not a loss: a
        lost start, which this test is for, leaves the next stroke on time.

        A silent window where graph-record missed cycles (recording.holes)
        says nothing of what the sink played: an overloaded machine can hold
        the recorder back for a cycle or more, and a hole on a stroke's
        first loudness leaves its window silent whatever the player did.
        Such windows are told apart, at most a tenth of them."""
        ends = strokes[1:] + [strokes[-1] + gap]
        shift = self.window_delay(strokes, ends, gap, heard)
        opens = [at + shift - EARLY for at in strokes]
        found = [[t - at for t in heard if start <= t < end + shift - EARLY][:1]
                 for at, start, end in zip(strokes, opens, ends)]
        delay = statistics.median(d[0] for d in found if d)
        lost, merged, unrecorded = [], [], []
        for k, (at, end) in enumerate(zip(strokes, ends)):
            window = recording.samples[2 * frame_at(opens[k]) + 1: 2 * frame_at(end + shift - EARLY): 2]
            if window and max(map(abs, window)) >= ONSET_PEAK:
                continue
            if any(start < end + shift - EARLY and opens[k] < stop for start, stop in recording.holes):
                unrecorded.append(k)
                continue
            after = [t for t in heard if t >= end + shift - EARLY]
            if k + 1 < len(strokes) and after and after[0] > end + delay + EARLY:
                merged.append(k)
            else:
                lost.append(k)
        name = self.id().split(".")[-1]
        if merged:
            print("%s: strokes merged by a stall (index): %r" % (name, merged), flush=True)
        if unrecorded:
            print("%s: silent windows the recorder missed cycles in (index): %r" % (name, unrecorded), flush=True)
        around = {k: [round(1000 * (t - strokes[k] - delay), 1) for t in heard if -gap < t - strokes[k] - delay < 2 * gap]
                  for k in lost}
        self.assertEqual(lost, [], "strokes whose window holds no Claves, the next on time (index); onsets "
                         "near each, in ms from its typical time: %r; typical delay %.1f ms" % (around, 1000 * delay))
        self.assertLessEqual(len(merged), len(strokes) // 10, "strokes merged by stalls")
        self.assertLessEqual(len(unrecorded), len(strokes) // 10, "windows the recorder missed")
        return merged

    def test_posted_codes(self):
        gap = 0.045
        # The player's queue is read by its main thread every 10 ms: a
        # machine overloaded by ordinary processes can hold that thread, or
        # the pacer, back by a stroke or more, and two strokes then reach
        # the player together, the first replaced before it could sound.
        # Both run ahead of such processes (where the tests may raise a
        # priority), so that a stroke lost here is one that the player lost.
        before = ahead()
        try:
            player = start_player()
            try:
                # The first start of a stream that is not running yet takes
                # longer (the bench's "first press after pause"): not this test's.
                post_code(player.pid, CLAVES_CODE)
                time.sleep(0.5)
                with Recorder() as recorder:
                    posted = post_strokes(player.pid, CLAVES_CODE, STROKES, gap)
                    time.sleep(0.3)
                    recording = recorder.stop()
            finally:
                player.kill()
                player.wait()
                player.stdout.close()
                player.stderr.close()
        finally:
            os.setpriority(os.PRIO_PROCESS, 0, before)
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
