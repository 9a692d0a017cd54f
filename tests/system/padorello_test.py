"""What the system tests share: the built programs, posting messages,
recording the null sink and reading the recording, watching processes.

The tests run under scripts/with-servers, which provides DISPLAY,
PULSE_SERVER and PADORELLO_SINK.
"""
import array
import glob
import os
import signal
import subprocess
import tempfile
import time
import wave

BUILD = os.environ.get("PADORELLO_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
PLAYER = os.path.join(BUILD, "zqpadorello")
LAUNCHER = os.path.join(BUILD, "padorello")
POSTMSG = os.path.join(BUILD, "postmsg")
SINK = os.environ.get("PADORELLO_SINK", "nullsink")

SOUNDS = os.path.join(os.path.dirname(__file__), "..", "..", "sounds")

WM_QUIT = 0x0012
WM_USER = 0x0400
RATE = 44100  # the recording's frames per second

# The player's sound table: masked pad code -> SoundId. 44 (Drum Roll) loops.
SOUND_TABLE = {
    0: 1000, 4: 1010, 8: 1020, 12: 1030, 16: 1040, 20: 1050, 32: 1001, 36: 1011, 44: 1031,
    48: 1041, 64: 1002, 76: 1032, 80: 1042, 84: 1052, 104: 1023, 108: 1033, 112: 1043,
    164: 1015, 168: 1025, 172: 1035, 176: 1045, 192: 1006, 204: 1036, 208: 1046, 224: 1007,
    236: 1037, 240: 1047,
}
LOOPED_CODE = 44


class BankSound:
    """One WAVE file of sounds/: its side and where it is loud, as the
    recording would show it (the same threshold on 16-bit samples)."""

    def __init__(self, sound_id, threshold=600):
        (self.path,) = glob.glob(os.path.join(SOUNDS, "%d-*.wav" % sound_id))
        with wave.open(self.path) as w:
            self.rate = w.getframerate()
            data = w.readframes(w.getnframes())
        self.duration = len(data) / 2 / self.rate
        loud = {}
        for side, offset in (("left", 0), ("right", 1)):
            frames = [i for i, b in enumerate(data[offset::2]) if abs(b - 128) * 256 > threshold]
            loud[side] = (frames[0] / self.rate, frames[-1] / self.rate) if frames else None
        self.loud = loud
        self.side = "both" if loud["left"] and loud["right"] else ("left" if loud["left"] else "right")


def post(thread_id, message, wparam, lparam=0):
    """Posts one message; True when the queue took it."""
    return subprocess.run([POSTMSG, str(thread_id), str(message), str(wparam), str(lparam)],
                          stderr=subprocess.DEVNULL).returncode == 0


def post_code(thread_id, code):
    return post(thread_id, WM_USER, code)


def wait_for_queue(thread_id, timeout=5.0):
    """Waits until the thread's queue takes posts (a keepalive, which plays nothing)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if post(thread_id, WM_USER, 255):
            return True
        time.sleep(0.005)
    return False


def start_player(cwd=None, env=None, image=PLAYER):
    proc = subprocess.Popen([image], cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    if not wait_for_queue(proc.pid):
        proc.kill()
        raise RuntimeError("player queue never appeared")
    return proc


def read_available(pipe):
    """What a process has written to a pipe so far, without waiting for more."""
    os.set_blocking(pipe.fileno(), False)
    chunks = []
    while True:
        try:
            chunk = os.read(pipe.fileno(), 65536)
        except BlockingIOError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


class Recording:
    """Interleaved signed 16-bit stereo samples at RATE, as parec wrote them."""

    def __init__(self, data):
        self.samples = array.array("h")
        self.samples.frombytes(data[: len(data) // 4 * 4])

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
        self.started = time.monotonic()
        time.sleep(0.15)  # the stream is connected and flowing
        return self

    def at(self):
        """The recording's time now, in seconds (to within a few ms)."""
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


def process_state(pid):
    """The state letter of a process ('R', 'S', 'Z', ...) or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def alive(pid):
    """Running, not a zombie (a zombie still answers kill -0)."""
    state = process_state(pid)
    return state is not None and state not in ("Z", "X")


def children(pid):
    """Process ids whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    found.append(int(entry))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return found


def cmdline(pid):
    with open("/proc/%d/cmdline" % pid, "rb") as f:
        return f.read().split(b"\0")[:-1]


def wait_until(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def socket_paths(pid):
    """The names of the Unix sockets a process holds, as any local user sees
    them in /proc/net/unix."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    paths = []
    with open("/proc/net/unix") as f:
        next(f)
        for line in f:
            fields = line.split()
            if len(fields) >= 8 and fields[6] in inodes:
                paths.append(fields[7])
    return paths
