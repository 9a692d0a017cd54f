"""Recording the null sink, reading the recording, and the bank's sounds as a
recording shows them."""
import array
import functools
import os
import select
import signal
import subprocess
import tempfile
import time
import wave

from support.names import GRAPH_RECORD, RATE, SINK
from support.rc import SOUND_FILES


class BankSound:
    """One WAVE file of the bank: its side and where it is loud, as the
    recording would show it (the same threshold on 16-bit samples)."""

    def __init__(self, sound_id, threshold=600):
        self.id = sound_id
        self.path = SOUND_FILES[sound_id]
        with wave.open(self.path) as w:
            self.rate = w.getframerate()
            self.data = w.readframes(w.getnframes())
        self.duration = len(self.data) / 2 / self.rate
        loud = {}
        for side, offset in (("left", 0), ("right", 1)):
            frames = [i for i, b in enumerate(self.data[offset::2]) if abs(b - 128) * 256 > threshold]
            loud[side] = (frames[0] / self.rate, frames[-1] / self.rate) if frames else None
        self.loud = loud
        self.side = "both" if loud["left"] and loud["right"] else ("left" if loud["left"] else "right")

    def mono(self):
        """Both sides summed, scaled as 16-bit samples."""
        d = self.data
        return [((d[i] - 128) + (d[i + 1] - 128)) * 256 for i in range(0, len(d) - 1, 2)]


@functools.lru_cache(maxsize=None)
def bank_sound(sound_id):
    """The bank's sound, read once."""
    return BankSound(sound_id)


@functools.lru_cache(maxsize=None)
def centred(sound_id, side):
    """The samples of one side of a bank sound, centred on 0 (-128..127)."""
    return [b - 128 for b in bank_sound(sound_id).data[(0 if side == "left" else 1)::2]]


def heard_side(sound_id):
    """The side to listen on for a sound: its own, left for one on both."""
    return "right" if bank_sound(sound_id).side == "right" else "left"


class Recording:
    """Interleaved signed 16-bit stereo samples at RATE, as parec wrote them.
    holes: (start, end) in seconds where the recorder missed what the sink
    played (graph-record tells them; parec has none, since what it misses
    moves everything after), silent here whatever sounded."""

    def __init__(self, data, holes=()):
        self.samples = array.array("h")
        self.samples.frombytes(data[: len(data) // 4 * 4])
        self.holes = list(holes)

    @property
    def frames(self):
        return len(self.samples) // 2

    def peak(self, side, start_s=0.0, end_s=None):
        """Largest magnitude on one side ('left' or 'right') between two times."""
        offset = 0 if side == "left" else 1
        start = max(0, int(start_s * RATE))
        end = self.frames if end_s is None else min(self.frames, int(end_s * RATE))
        if end <= start:
            return 0
        part = self.samples[2 * start + offset : 2 * end : 2]
        return max(abs(min(part)), abs(max(part)))

    def sounding(self, side, threshold=600, window_s=0.005):
        """Start and end times, in seconds, of the stretches where one side sounds."""
        offset = 0 if side == "left" else 1
        window = max(1, int(window_s * RATE))
        spans, start, quiet = [], None, 0
        for w in range(0, self.frames, window):
            part = self.samples[2 * w + offset : 2 * (w + window) : 2]
            loud = max(abs(min(part)), abs(max(part))) > threshold if part else False
            t = w / RATE
            if loud:
                if start is None:
                    start = t
                quiet = 0
            elif start is not None:
                quiet += 1
                if quiet * window_s >= 0.02:
                    spans.append((start, t - quiet * window_s + window_s))
                    start, quiet = None, 0
        if start is not None:
            spans.append((start, self.frames / RATE))
        return spans

    def loud_span(self, side, start_s, end_s, threshold=600):
        """First and last times between two times where one side is above threshold, or None."""
        offset = 0 if side == "left" else 1
        start, end = max(0, int(start_s * RATE)), min(self.frames, int(end_s * RATE))
        loud = [i for i in range(start, end) if abs(self.samples[2 * i + offset]) > threshold]
        return (loud[0] / RATE, loud[-1] / RATE) if loud else None

    def onset(self, side, after_s=0.0, threshold=600):
        """Time of the first sample above threshold on one side after a time, or None."""
        offset = 0 if side == "left" else 1
        for i in range(max(0, int(after_s * RATE)), self.frames):
            if abs(self.samples[2 * i + offset]) > threshold:
                return i / RATE
        return None


class Recorder:
    """Records the null sink's monitor from start() to stop()."""

    def __init__(self):
        self.proc = None
        self.started = None

    def start(self):
        # Into a file, not a pipe: parec buffers what a full pipe does not
        # take and loses it when it is interrupted.
        self.output = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["parec", "--latency-msec=10", "--format=s16le", "--rate=%d" % RATE, "--channels=2",
             "-d", SINK + ".monitor", "--raw"], stdout=self.output)
        # The recording begins when parec's stream does, which a loaded
        # machine can put most of a second after the start: its time 0 is
        # taken from the first bytes in, less what they hold.
        started = time.monotonic()
        while time.monotonic() - started < 10 and self.proc.poll() is None:
            held = os.fstat(self.output.fileno()).st_size
            if held > 0:
                self.started = time.monotonic() - held / 4 / RATE
                break
            time.sleep(0.002)
        else:
            self.proc.kill()
            raise RuntimeError("parec: the sink's monitor does not flow")
        time.sleep(0.05)
        return self

    def at(self):
        """The recording's time now, in seconds (to within about 10 ms: parec's first write)."""
        return time.monotonic() - self.started

    def stop(self):
        time.sleep(0.05)
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=10)
        self.output.seek(0)
        data = self.output.read()
        self.output.close()
        return Recording(data)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class GraphRecorder(Recorder):
    """Records the sink on PipeWire through graph-record, which places each
    buffer at its graph cycle's time: the recording's time 0 is the moment
    start() was called, and a buffer lost under load leaves a gap instead
    of moving what follows."""

    def start(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "recording")
        origin = time.monotonic_ns()
        self.proc = subprocess.Popen([GRAPH_RECORD, str(origin), self.path], stdout=subprocess.PIPE)
        self.started = origin * 1e-9
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        if not ready or self.proc.stdout.readline() != b"flowing\n":
            self.proc.kill()
            raise RuntimeError("graph-record: the sink's output does not flow")
        return self

    def stop(self):
        time.sleep(0.05)
        self.proc.send_signal(signal.SIGINT)
        if self.proc.wait(timeout=10) != 0:
            raise RuntimeError("graph-record failed")
        self.proc.stdout.close()
        with open(self.path, "rb") as f:
            data = f.read()
        with open(self.path + ".holes") as f:
            holes = [(int(start) / RATE, int(end) / RATE) for start, end in map(str.split, f)]
        self.folder.cleanup()
        return Recording(data, holes)

    def __exit__(self, *exc):
        super().__exit__(*exc)
        if self.proc and self.proc.stdout and not self.proc.stdout.closed:
            self.proc.stdout.close()
        self.folder.cleanup()


# ---- telling the pad sounds apart: loudness and zero crossings ----------------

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


@functools.lru_cache(maxsize=None)
def sound_features(sound_id):
    sound = bank_sound(sound_id)
    mono = sound.mono()
    return features(mono, sound.rate, first_loud(mono))


def heard(recording, after_s, sound_ids, within_s=0.25):
    """(side, sound id) of the sound that starts in the recording after a
    time, or (None, None) when nothing does: of sound_ids on that side, the
    one nearest by loudness and zero crossings over the first 80 ms."""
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
    candidates = [sound for sound in sound_ids if bank_sound(sound).side == side]
    return side, min(candidates, key=lambda sound: distance(found, sound_features(sound)))

