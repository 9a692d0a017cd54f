"""MIDI note to onset on PipeWire, beside our player's post-to-onset of the
same servers: run by bench.py inside a private PipeWire with a display.

    midi_bench.py --build DIR [--count N]

Prints the rows as compare does (ROW name n missed min median p95 p99 max,
in ms). The MIDI row: the whole padorello, its window up, a MIDI source of
the tests (midi-source) linked to its port; each note (36, Bass Drum, on
MIDI channel 10) is timed from the graph cycle it went out in to the first
sample of the Bass Drum in the sink, recorded on the graph's clock. The
player row is compare's own, run just before on the same servers.
"""
import argparse
import os
import random
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))

from support import programs  # noqa: E402
from support.sound import GraphRecorder  # noqa: E402

THRESHOLD = 1000     # as compare's onsets
QUIET_S = 0.003      # an onset follows this long below the threshold
WINDOW_S = 0.25      # an onset later than this is a note not heard


def onset_after(recording, when, window=WINDOW_S):
    s = recording.samples
    first, last = int(when * 44100), min(recording.frames, int((when + window) * 44100))
    quiet, run = int(QUIET_S * 44100), int(QUIET_S * 44100)
    for n in range(max(0, first - quiet), last):
        if abs(s[2 * n]) > THRESHOLD or abs(s[2 * n + 1]) > THRESHOLD:
            if n >= first and run >= quiet:
                return n / 44100 - when
            run = 0
        else:
            run += 1
    return None


def row(name, ms, missed):
    ms = sorted(ms)
    at = lambda q: ms[min(len(ms) - 1, int(q * len(ms)))] if ms else -1.0
    print("ROW\t%s\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f\t%.2f" % (
        name, len(ms), missed, ms[0] if ms else -1, at(0.5), at(0.95), at(0.99), ms[-1] if ms else -1), flush=True)


def midi_row(build, count):
    source = subprocess.Popen([os.path.join(build, "tests", "system", "midi-source"), "bench-kit"],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    output = b""

    def line(timeout=5):
        nonlocal output
        deadline = time.monotonic() + timeout
        while b"\n" not in output:
            ready, _, _ = select.select([source.stdout], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(source.stdout.fileno(), 4096) if ready else b""
            if not chunk:
                raise RuntimeError("midi-source gave no answer")
            output += chunk
        text, output = output.split(b"\n", 1)
        return text.decode()

    launcher = programs.Launcher()
    try:
        if not launcher.open():
            raise RuntimeError("the pad window never appeared")
        if line() != "ready":
            raise RuntimeError("midi-source did not come up")
        time.sleep(0.5)  # linked
        recorder = GraphRecorder().start()
        notes = []
        gap = random.Random(7)
        for i in range(count + 1):  # the first opens the player's stream
            time.sleep(gap.uniform(0.13, 0.25))
            source.stdin.write(b"99 24 64\n")
            source.stdin.flush()
            sent = line()
            if i > 0:
                notes.append(int(sent.split()[1]) * 1e-9 - recorder.started)
        time.sleep(0.5)
        recording = recorder.stop()
        found = [onset_after(recording, at) for at in notes]
        row("midi", [f * 1000 for f in found if f is not None], sum(f is None for f in found))
        if launcher.end() != 0:
            print("NOTE\tmidi: the launcher did not end cleanly")
    finally:
        launcher.close()
        source.stdin.close()
        source.wait(5)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--count", type=int, default=300)
    args = ap.parse_args()
    os.environ.setdefault("PADORELLO_BUILD", args.build)
    done = subprocess.run([os.path.join(args.build, "bench", "compare", "compare"), "latency", "--recorder",
                           "pipewire", "--count", str(args.count), "--rows", "player"],
                          stdout=subprocess.PIPE, text=True)
    sys.stdout.write(done.stdout)
    midi_row(args.build, args.count)


if __name__ == "__main__":
    main()
