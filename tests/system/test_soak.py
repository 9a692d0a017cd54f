"""A soak of random pad presses through the X server on every channel.

Runs for PADORELLO_SOAK_SECONDS (60 by default; the long run is 600) and
prints the figures: presses, presses heard, and the resident memory and
descriptors of the launcher and its six players at the start and the end.
"""
import os
import random
import time
import unittest

from support.names import RATE
from support.proc import alive, descriptor_count, status_kb
from support.programs import Launcher
from support.rc import PADS
from support.sound import Recorder, bank_sound, heard_side
from support.x11 import layout

# Hi-Hat Open, Cymbal and Drum Roll ring on for up to a second, or forever,
# and would hide the presses after them, so the soak leaves them out; their
# channels are still played.
RINGING = {821, 830, 841}
# (key, side where its sound is heard)
KEYS = [(pad.keysym, heard_side(pad.sound)) for pad in PADS if pad.id not in RINGING]
# The sides each key's sound is heard on.
SIDES = {pad.keysym: {"left", "right"} if bank_sound(pad.sound).side == "both" else {heard_side(pad.sound)}
         for pad in PADS}
LATE = 0.19  # below the shortest pause between two presses
# A loaded machine may hold keys back longer, but plays them in the order
# they were pressed, each channel's player within a poll or so of the others.
ORDER_SLACK = 0.05
SOUND_START = 0.06
HELD_BACK = 1.0


def rises(recording, side, window_s=0.0025, floor=800):
    """Times where one side's level jumps: a new sound starting over whatever played."""
    found, previous = [], 0
    window = int(window_s * RATE)
    for start in range(0, recording.frames - window, window):
        level = recording.peak(side, start / RATE, (start + window) / RATE)
        if level > floor and level > 1.5 * previous:
            found.append(start / RATE)
        previous = level
    return found


class Soak(unittest.TestCase):
    def test_random_presses(self):
        seconds = float(os.environ.get("PADORELLO_SOAK_SECONDS", "60"))
        launcher = Launcher()
        self.addCleanup(launcher.close)
        with layout("fr"):
            self.assertTrue(launcher.open(), "no pad window with six players")
            players = launcher.players
            watched = [launcher.pid] + players

            def sample():
                return {pid: (status_kb(pid, "VmRSS"), descriptor_count(pid)) for pid in watched}

            rng = random.Random(20101212)
            with Recorder() as recorder:
                time.sleep(0.3)
                # Once every player has played, each holds its sound server
                # connection: the figures start from there.
                for key in ("w", "h", "s", "b", "k", "f"):
                    launcher.key(key)
                    time.sleep(0.25)
                time.sleep(0.5)
                presses = []
                first = sample()
                samples = [first]
                start = time.monotonic()
                next_sample = start + 5
                while time.monotonic() - start < seconds:
                    key, side = rng.choice(KEYS) if presses else ("w", "left")
                    presses.append((time.monotonic(), side, SIDES[key]))
                    launcher.key(key)
                    for pid in players:
                        self.assertTrue(alive(pid), "player %d ended during the soak" % pid)
                    if time.monotonic() >= next_sample:
                        samples.append(sample())
                        next_sample += 5
                    time.sleep(rng.uniform(0.2, 0.4))
                last = sample()
                recording = recorder.stop()

            # The first press, a Bass Drum after silence, sets the clock of
            # the recording against the clock of the presses. The two drift
            # apart over minutes (the recorder's clock is the sound server's),
            # so each press heard resets the offset for the next one.
            anchor = recording.onset("left", presses[0][0] - recorder.started - 0.2)
            self.assertIsNotNone(anchor, "the first press was not heard")
            offset = anchor - presses[0][0]
            jumps = {"left": rises(recording, "left"), "right": rises(recording, "right")}
            onsets, unheard = [None] * len(presses), []
            for i, (when, side, _) in enumerate(presses):
                t = when + offset
                # A loaded machine may take some 100 ms more from a key to its
                # sound; only a press heard on time moves the offset.
                near = [jump for jump in jumps[side] if t - 0.08 <= jump <= t + LATE]
                if near:
                    onsets[i] = min(near, key=lambda jump: abs(jump - t))
                    if abs(onsets[i] - t) <= 0.08:
                        offset = onsets[i] - when
                else:
                    unheard.append((i, t))
            # A press not heard on time was held back, or lost. Held back, it
            # sounds later, on its side, before the sound of the next press
            # that was heard, in a rise that is not the start of a sound that
            # another press took on that side (a clap's bursts, a tambourine's
            # jingles, the next press's own sound): a press lost among presses
            # heard on time stays lost. (Two presses held back until the same
            # instant on one side sound as one, and fail.)
            late = []
            for i, t in unheard:
                side = presses[i][1]
                following = [onset for onset in onsets[i + 1:] if onset is not None]
                bound = min(t + HELD_BACK, following[0] + ORDER_SLACK if following else t + HELD_BACK)
                taken = [onset for (_, _, sides), onset in zip(presses, onsets)
                         if side in sides and onset is not None]
                held = [jump for jump in jumps[side] if t + LATE < jump <= bound
                        and not any(abs(jump - onset) <= SOUND_START for onset in taken)]
                if held:
                    onsets[i] = held[0]
                    late.append(held[0] - t)
            heard = sum(onset is not None for onset in onsets)
            missed = [round(presses[i][0] - presses[0][0], 3) for i, onset in enumerate(onsets) if onset is None]
            print("soak: recorded %.1f s over %.1f s of presses; final offset drift %+.1f ms"
                  % (recording.frames / RATE, presses[-1][0] - presses[0][0],
                     1000 * (offset - (anchor - presses[0][0]))))
            print("soak: %.0f s, %d presses, %d heard, %d of them held back (at most %.0f ms late)"
                  % (seconds, len(presses), heard, len(late), 1000 * max(late, default=0)))
            for pid in watched:
                name = "launcher" if pid == launcher.pid else "player %d" % pid
                print("soak: %-14s resident %5d -> %5d kB, descriptors %d -> %d"
                      % (name, first[pid][0], last[pid][0], first[pid][1], last[pid][1]))
            self.assertEqual(missed, [], "presses not heard, seconds after the first")
            for pid in watched:
                self.assertLessEqual(last[pid][0], first[pid][0] + 2048, "resident memory grew")
                self.assertEqual(last[pid][1], first[pid][1], "descriptors leaked")

            launcher.key("Escape")
            self.assertEqual(launcher.wait(timeout=10), 0)
            for pid in players:
                self.assertFalse(alive(pid))
            self.assertFalse(os.path.exists(launcher.temp_file))


if __name__ == "__main__":
    unittest.main()
