"""MIDI input of the real launcher: on a private PipeWire, MIDI sources of
the test's own (midi-source) appear after the pad window is up, and their
notes must play the pads' sounds, each on its side, as the window's own
presses do; without PipeWire the window works as before and shows no box.

The sources speak what the graph speaks: UMP from PipeWire 1.3.81 on (1.4
is Debian 13's), bytes before; one speaks bytes beside them, as older
clients do, and PipeWire's own pw-midiplay plays a file.

Each note's time is the graph cycle it went out in, as the source reports
it; the recording is placed on the same clock.
"""
import os
import re
import select
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

import support.sound
from support.names import BUILD, RATE
from support.proc import wait_until
from support.programs import Launcher
from support.rc import PAD, PADS
from support.sound import bank_sound, heard
from support.x11 import window_ids

ON_PIPEWIRE = "PipeWire" in subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
MIDI_SOURCE = os.environ.get("PADORELLO_MIDI_SOURCE", os.path.join(BUILD, "tests", "system", "midi-source"))
OUR_PORT = "padorello-midi:input"
QUIET = 300  # a side that plays nothing stays below this
HOLD = 0.3  # how long each note is given to sound
PAD_SOUNDS = sorted({pad.sound for pad in PADS})

# The note that plays each pad (the README's table).
NOTES = {
    32: 842, 33: 841, 34: 813, 35: 810, 36: 810, 37: 843, 38: 840, 39: 861, 41: 812, 42: 820,
    43: 812, 44: 820, 45: 853, 46: 821, 47: 853, 48: 852, 49: 830, 50: 811, 54: 831, 56: 860,
    57: 830, 70: 832, 75: 854, 82: 850, 83: 851,
}


def library_version():
    """The running libpipewire's version, as a tuple."""
    text = subprocess.run(["pw-cli", "--version"], capture_output=True, text=True).stdout
    found = re.search(r"Linked with libpipewire (\d+)\.(\d+)\.(\d+)", text)
    return tuple(int(part) for part in found.groups()) if found else (0, 0, 0)


# The graph carries MIDI as UMP since 1.3.81.
UMP_GRAPH = ON_PIPEWIRE and library_version() >= (1, 3, 81)


def ump(*words):
    """An event of UMP words, as midi-source takes it."""
    return "ump " + " ".join("%08x" % word for word in words)


def midi_file(path, notes, apart_ticks=192):
    """A standard MIDI file (format 0, 480 ticks a quarter at 120 bpm): each
    note on channel 10, then its note-off 10 ticks later."""
    def number(n):  # a variable-length quantity
        out = [n & 0x7F]
        while n > 0x7F:
            n >>= 7
            out.insert(0, n & 0x7F | 0x80)
        return bytes(out)
    track = b""
    for i, note in enumerate(notes):
        track += number(0 if i == 0 else apart_ticks - 10) + bytes([0x99, note, 100])
        track += number(10) + bytes([0x89, note, 0])
    track += number(100) + b"\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(track)) + track)


def links_into(port):
    """The ports linked into a port, as pw-link lists them."""
    found, inside = [], False
    for line in subprocess.run(["pw-link", "-l"], capture_output=True, text=True).stdout.splitlines():
        if not line.startswith(" "):
            inside = line.strip() == port
        elif inside and "|<-" in line:
            found.append(line.split("|<-", 1)[1].strip())
    return found


class Source:
    """A MIDI source of the test's own on the graph, a node of this name; in
    the graph's own format, or as options (--bytes, --ump) say."""

    def __init__(self, name, *options):
        self.name = name
        self.proc = subprocess.Popen([MIDI_SOURCE, *options, name], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        self.output = b""
        if self.line(10) != "ready":
            self.close()
            raise AssertionError("the MIDI source did not come up")

    def line(self, timeout):
        """Its next line of output, or None when none comes within timeout."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.output:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.proc.stdout], [], [], max(0, left))
            chunk = os.read(self.proc.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                return None
            self.output += chunk
        line, self.output = self.output.split(b"\n", 1)
        return line.decode().strip()

    def linked(self, timeout=5):
        """True once its port is linked into ours, by exactly one link."""
        return wait_until(lambda: links_into(OUR_PORT).count(self.name + ":output") == 1, timeout)

    def send(self, *events):
        """Sends each event (bytes, or ump()'s words) in turn; the graph time
        of each, in seconds."""
        for event in events:
            self.proc.stdin.write((event if isinstance(event, str) else " ".join("%02x" % b for b in event)) + "\n")
        self.proc.stdin.flush()
        times = []
        for _ in events:
            line = self.line(5)
            if line is None or not line.startswith("sent "):
                raise AssertionError("the MIDI source sent nothing")
            times.append(int(line.split()[1]) * 1e-9)
        return times

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def onsets(recording, side, start_s, end_s, quiet_s=0.002, apart_s=0.06, threshold=4000):
    """Times where a side rises above threshold after quiet_s below it, each
    at least apart_s after the one before: a sound's later bursts and its
    tail start none (the claves and the hand clap peak above 20000)."""
    offset = 0 if side == "left" else 1
    s, quiet, run, found = recording.samples, int(quiet_s * RATE), 0, []
    for i in range(max(0, int(start_s * RATE)), min(recording.frames, int(end_s * RATE))):
        if abs(s[2 * i + offset]) > threshold:
            if run >= quiet and (not found or i / RATE - found[-1] >= apart_s):
                found.append(i / RATE)
            run = 0
        else:
            run += 1
    return found


@unittest.skipUnless(ON_PIPEWIRE, "needs the private PipeWire (tests/support/with-pipewire)")
@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display")
class MidiOnPipeWire(unittest.TestCase):
    def setUp(self):
        self.launcher = Launcher()
        self.addCleanup(self.launcher.close)
        self.assertTrue(self.launcher.open(), "the pad window never appeared")
        self.assertEqual(links_into(OUR_PORT), [])
        # Plugged in with the window up.
        self.source = self.plug("kit")

    def plug(self, name, *options):
        source = Source(name, *options)
        self.addCleanup(source.close)
        self.assertTrue(source.linked(), "the source was not linked to the window's port")
        return source

    def tearDown(self):
        self.assertEqual(self.launcher.end(), 0)
        self.assertEqual(self.launcher.stderr(), "")

    def play(self, recorder, notes, source=None, hold=0.3):
        """Each note (its events) from a source after silencing every channel;
        the recording's time of each."""
        times = []
        for events in notes:
            self.launcher.silence()
            time.sleep(0.08)
            times.append((source or self.source).send(*events)[0] - recorder.started)
            time.sleep(hold)
        return times

    def assert_each_heard(self, notes, pads, rounds=3):
        """Plays each note (its events) until a sound is heard, which must
        sound on its pad's sides only. The graph of a busy machine drops or
        repeats a cycle's events now and then (its nodes' xruns), so a note
        may be lost once, or a sound start twice, and its resampling blurs
        what tells the drums of one side apart: the unit tests pin each
        note's code and channel, this the path from a source to the sound. A
        note that is not heard is played again in a later round; one that
        never plays is a fault."""
        pending = list(range(len(notes)))
        for _ in range(rounds):
            with support.sound.GraphRecorder() as recorder:
                times = self.play(recorder, [notes[i] for i in pending], hold=HOLD)
                recording = recorder.stop()
            missed, late = [], []
            for i, at in zip(pending, times):
                sound = bank_sound(PAD[pads[i]].sound)
                first = "right" if sound.side == "right" else "left"
                onset = recording.onset(first, at - 0.005)
                if onset is None or onset > at + 0.1:
                    missed.append(i)
                    late.append(None if onset is None else round(onset - at, 3))
                    continue
                with self.subTest(note=notes[i], pad=pads[i]):
                    for side in ("left", "right"):
                        if sound.loud[side] is None:
                            self.assertIsNone(recording.loud_span(side, onset + 0.01, at + HOLD), side)
                        else:
                            self.assertIsNotNone(recording.loud_span(side, onset, onset + 0.02), side)
            pending = missed
            if not pending:
                return
        self.fail("never heard: %r (onsets after the note: %r)" % ([notes[i] for i in pending], late))

    def assert_silent(self, events):
        """Sends the events in one go: nothing may sound on either side."""
        with support.sound.GraphRecorder() as recorder:
            self.launcher.silence()
            time.sleep(0.2)
            start = self.source.send(*events)[0] - recorder.started
            time.sleep(0.4)
            recording = recorder.stop()
        self.assertLess(recording.peak("left", start - 0.05, start + 0.4), QUIET)
        self.assertLess(recording.peak("right", start - 0.05, start + 0.4), QUIET)

    def test_every_mapped_note_plays_its_pad_on_any_midi_channel(self):
        # Each note-on is followed at once by its note-off, which stops nothing.
        notes = [[(0x90 | i % 16, note, 1 + 9 * i % 127), (0x80 | i % 16, note, 64)]
                 for i, note in enumerate(sorted(NOTES))]
        self.assert_each_heard(notes, [NOTES[note] for note in sorted(NOTES)])

    def test_note_offs_other_messages_and_unmapped_notes_play_nothing(self):
        silent = [
            (0x80, 36, 64), (0x89, 38, 0), (0x90, 36, 0), (0x99, 38, 0),  # note-offs
            (0xB0, 36, 100), (0xC9, 36), (0xA9, 38, 100), (0xE0, 36, 64), (0xF8,),  # others
            (0x90, 60, 100), (0x99, 40, 100), (0x99, 81, 100), (0x90, 31, 100), (0x90, 84, 100),  # unmapped
            (0x90, 36, 0, 38, 0),  # two note-offs, the second by running status
        ]
        self.assert_silent(silent)

    def test_running_status_within_an_event_and_across_events(self):
        # A note-off then the snare by running status; a status alone, then
        # the hand clap's data bytes in the next event.
        self.assert_each_heard([[(0x99, 36, 0, 38, 100)], [(0x99,), (39, 100)]], [840, 861])

    def test_fast_notes_are_all_heard(self):
        # 200 notes 45 ms apart, the claves (right) and the hand clap (left)
        # in turn, so that each sound has ended before its channel's next.
        claves, clap = bank_sound(PAD[854].sound), bank_sound(PAD[861].sound)
        self.assertLess(max(claves.duration, clap.duration), 0.08)
        with support.sound.GraphRecorder() as recorder:
            self.launcher.silence()
            time.sleep(0.2)
            times = []
            for i in range(200):
                times.append(self.source.send((0x99, 75, 100) if i % 2 == 0 else (0x90, 39, 100))[0])
                time.sleep(0.045)
            time.sleep(0.3)
            recording = recorder.stop()
        span = (times[0] - recorder.started - 0.01, times[-1] - recorder.started + 0.25)
        right, left = len(onsets(recording, "right", *span)), len(onsets(recording, "left", *span))
        # None twice (below). A busy machine loses some: the graph drops a cycle's
        # events when our port misses its cycle (see assert_each_heard), and
        # a player woken late plays two codes as one. Under twice as many
        # busy threads as cores a fifth went; a fault of ours that drops
        # events that come close together (all but the first of a burst,
        # every other one) loses half or more.
        # A note played twice gives twice as many; the private graph's
        # missed cycles leave holes in the recording that now and then split
        # one sound into two onsets.
        self.assertLessEqual(right, 110)
        self.assertLessEqual(left, 110)
        self.assertGreaterEqual(right + left, 130, "heard %d and %d of 100 each" % (right, left))
        self.assertGreaterEqual(min(right, left), 60, "heard %d and %d of 100 each" % (right, left))

    @unittest.skipUnless(UMP_GRAPH, "the graph carries MIDI as bytes")
    def test_ump_messages_play_as_their_midi_messages(self):
        # MIDI 2.0 note-ons of any velocity above 0 (the graph's own
        # conversion to bytes takes the lowest 512 to 0, a note-off), MIDI 1.0
        # messages of any group, and two packets in one event.
        heard = [
            ([ump(0x40990000 | 38 << 8, 0x00010000)], 840),  # MIDI 2.0, velocity 1 of 65535
            ([ump(0x40900000 | 36 << 8, 0xFFFF0000)], 810),  # MIDI 2.0, channel 1, the loudest
            ([ump(0x23990000 | 39 << 8 | 100)], 861),  # MIDI 1.0 in group 3
            ([ump(0x00000000, 0x20990000 | 56 << 8 | 100)], 860),  # a no-op, then a note-on
        ]
        self.assert_each_heard([events for events, _ in heard], [pad for _, pad in heard])
        silent = [
            ump(0x40990000 | 38 << 8, 0x00000000),  # MIDI 2.0 note-on of velocity 0
            ump(0x40890000 | 38 << 8, 0xFFFF0000),  # MIDI 2.0 note-off
            ump(0x40B90000 | 7 << 8, 0xFFFFFFFF),  # MIDI 2.0 control change
            ump(0x40190000 | 38 << 8, 0xFFFFFFFF),  # MIDI 2.0 per-note controller on note 38
            ump(0x20990000 | 38 << 8),  # MIDI 1.0 note-on of velocity 0
            ump(0x30160000 | 0x99 << 8 | 38, 0x64000000),  # system exclusive holding a note's bytes
            ump(0x10F80000),  # timing clock
        ]
        self.assert_silent(silent)

    def test_a_file_played_by_pw_midiplay(self):
        # PipeWire's own player, linked by nobody else (--target 0): its
        # notes play, in order, and it ends with its file.
        notes = [39, 42, 39, 42, 39, 42]  # the hand clap on the left, the closed hat on the right
        folder = tempfile.mkdtemp(prefix="padorello-midi.")
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "pads.mid")
        midi_file(path, notes)
        with support.sound.GraphRecorder() as recorder:
            self.launcher.silence()
            player = subprocess.Popen(["pw-midiplay", "--target", "0", path])
            self.addCleanup(lambda: player.poll() is None and player.kill())
            # Its port is out_0 on 0.3.65, output_1 on 1.4.
            self.assertTrue(wait_until(lambda: any(port.startswith("pw-midiplay:") for port in links_into(OUR_PORT)), 5),
                            "pw-midiplay was not linked to the window's port")
            player.wait(15)
            time.sleep(0.4)
            recording = recorder.stop()
        heard = sorted([(at, "left") for at in onsets(recording, "left", 0, recording.frames / RATE)] +
                       [(at, "right") for at in onsets(recording, "right", 0, recording.frames / RATE)])
        self.assertEqual([side for _, side in heard], ["left", "right"] * 3, heard)

    def test_a_source_that_goes_and_comes_back_keeps_playing(self):
        self.assert_each_heard([[(0x99, 36, 100)]], [810])
        self.source.close()
        self.assertTrue(wait_until(lambda: links_into(OUR_PORT) == [], 5))
        self.source = self.plug("kit")
        # A second source beside it plays as well, one that speaks bytes as
        # older clients do (on a UMP graph the graph converts them).
        keyboard = self.plug("keyboard", "--bytes")
        self.assertEqual(sorted(links_into(OUR_PORT)), ["keyboard:output", "kit:output"])
        self.assert_each_heard([[(0x99, 38, 100)]], [840])
        self.source = keyboard
        self.assert_each_heard([[(0x90, 56, 100)]], [860])


@unittest.skipIf(ON_PIPEWIRE, "the window without PipeWire")
@unittest.skipUnless(os.environ.get("DISPLAY"), "needs an X display")
class WithoutPipeWire(unittest.TestCase):
    def test_the_window_plays_and_shows_no_box(self):
        before = window_ids(".")
        launcher = Launcher()
        self.addCleanup(launcher.close)
        self.assertTrue(launcher.open(), "the pad window never appeared")
        with support.sound.Recorder() as recorder:
            launcher.silence()
            time.sleep(0.1)
            at = recorder.at()
            launcher.key("w")
            time.sleep(1)
            recording = recorder.stop()
        # The player's first sound opens its stream, which a busy machine may take long over.
        self.assertEqual(heard(recording, at - 0.01, PAD_SOUNDS, within_s=0.8), ("both", PAD[810].sound))
        self.assertEqual(window_ids(".", visible=True) - before, {launcher.window})
        self.assertEqual(launcher.end(), 0)
        self.assertEqual(launcher.stderr(), "")


if __name__ == "__main__":
    unittest.main()
