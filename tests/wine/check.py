"""Checks the Win32 executables: their form, their resources, and the pad
window run under Wine on the X server and sound sink that scripts/with-servers
provides (DISPLAY, PULSE_SERVER, PADORELLO_SINK).

    check.py BUILD_DIR

Prints one line per check and last "N passed, N failed"; exits 1 on failure.
"""
import array
import operator
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pe
from support import proc, servers
from support.names import RATE, ROOT, TEMP_FILE
from support.proc import alive, wait_until
from support.programs import Launcher, Wine
from support.rc import PAD, PADS, SOUND_FILES
from support.sound import Recorder, bank_sound, centred
from support.x11 import layout, set_layout, window_ids, xdotool

SYSTEM_DLLS = {"KERNEL32.DLL", "USER32.DLL", "WINMM.DLL", "MSVCRT.DLL"}
ROLL_PAD = 841  # Drum Roll loops; each pass ends it with Snare Drum


class Results:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail=""):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        print("%s - %s%s" % ("ok  " if ok else "FAIL", name, ": " + detail if detail else ""),
              flush=True)
        return ok

    def note(self, text):
        print("     " + text, flush=True)


R = Results()
KEEP = None  # folder for the recordings of failed checks


# ---- the executables --------------------------------------------------------

def objdump(*args):
    return subprocess.run(["i686-w64-mingw32-objdump"] + list(args), capture_output=True,
                          text=True, check=True).stdout


def check_pe(path):
    name = os.path.basename(path)
    header = objdump("-f", path)
    private = objdump("-p", path)
    arch = re.search(r"architecture: (\S+?),", header)
    magic = re.search(r"^Magic\s+(\S+)", private, re.M)
    subsystem = re.search(r"^Subsystem\s+(\S+)", private, re.M)
    dlls = set(d.upper() for d in re.findall(r"DLL Name: (\S+)", private))
    R.check(name + " is PE32 for i386 (GUI subsystem)",
            "pei-i386" in header and arch and arch.group(1) == "i386"
            and magic and magic.group(1) == "010b"
            and subsystem and int(subsystem.group(1), 16) == 2,
            "arch %s, magic %s, subsystem %s" % (arch and arch.group(1), magic and magic.group(1),
                                                  subsystem and subsystem.group(1)))
    R.check(name + " imports only system DLLs", dlls and dlls <= SYSTEM_DLLS,
            ", ".join(sorted(dlls)))


def check_resources(player, launcher):
    files = SOUND_FILES
    with open(player, "rb") as f:
        player_image = f.read()
    found = pe.resources(player_image)
    keys = sorted((t, n, lang) for t, n, lang, _ in found)
    R.check("the player holds exactly the 27 WAVE resources, language 1033",
            keys == sorted(("WAVE", sid, 1033) for sid in files) and len(files) == 27,
            "%d resources, %d in the script" % (len(keys), len(files)))
    differing = []
    for t, n, _, data in found:
        if t == "WAVE" and n in files:
            with open(files[n], "rb") as f:
                if f.read() != data:
                    differing.append(n)
    R.check("each WAVE resource is its file byte for byte", not differing,
            "differ: %s" % differing if differing else "")

    with open(launcher, "rb") as f:
        found = pe.resources(f.read())
    keys = sorted((str(t), str(n), lang) for t, n, lang, _ in found)
    icons = [("3", str(i), 0x409) for i in range(1, 9)]
    R.check("the launcher holds the PADORELLO dialog (0x0409), 1000 RCDATA and its icon, nothing else",
            keys == sorted([("5", "PADORELLO", 0x409), ("10", "1000", 0x409), ("14", "1", 0x409)] + icons),
            str(keys))
    for t, n, _, data in found:
        if t == 14 and n == 1:
            count = int.from_bytes(data[4:6], "little")
            sides = sorted(data[6 + 14 * i] or 256 for i in range(count))
            R.check("the icon has the drum pad at 16 to 256 pixels", sides == [16, 22, 24, 32, 48, 64, 128, 256],
                    str(sides))
    for t, n, _, data in found:
        if t == 5 and n == "PADORELLO":
            R.check("the dialog is an extended template with 26 items",
                    data[:4] == b"\x01\x00\xff\xff" and data[16:18] == b"\x1a\x00",
                    data[:18].hex())
        if t == 10 and n == 1000:
            R.check("1000 RCDATA is the built player byte for byte", data == player_image,
                    "%d bytes against %d" % (len(data), len(player_image)))


# ---- Wine ---------------------------------------------------------------------

def find_window(pattern, timeout):
    found = set()
    wait_until(lambda: found.update(window_ids(pattern, visible=True)) or found, timeout, step=0.05)
    return min(found) if found else None


def dismiss_box(caption, timeout=10):
    """Waits for a message box by its caption and presses OK; True if it came."""
    box = find_window("^" + caption + "$", timeout)
    if not box:
        return False
    xdotool("windowfocus", "--sync", box, check=False)
    xdotool("key", "Return", check=False)
    return True


# ---- reading the recording ----------------------------------------------------

class Heard:
    """The recording, with Wine's end-of-sound clicks left out.

    Wine ends each 8-bit sound with up to ten milliseconds of byte 0 instead
    of the silence value 128: a full-scale negative plateau on both sides,
    sometimes only a few frames long; on a busy machine also a lone byte 0
    within a sound, or a piece of a click where the stream ran dry, which
    the resampler turns into a spike with a single frame at -32768. So the
    frames around every frame at -32768 are masked before sides and levels
    are judged: a few ms, which leave the rest of any real sound to judge.
    """

    LOUD = 2000    # about 8 steps of the 8-bit sounds
    QUIET = 600

    def __init__(self, recording):
        self.rec = recording
        self.sides = {"left": recording.samples[0::2], "right": recording.samples[1::2]}
        self.masked = []
        for samples in self.sides.values():
            raw = samples.tobytes()
            first = last = None
            at = raw.find(b"\x00\x80")
            while True:
                if at >= 0 and at % 2:
                    at = raw.find(b"\x00\x80", at + 1)
                    continue
                i = at // 2 if at >= 0 else None
                if i is not None and last is not None and i - last <= 4:
                    last = i
                else:
                    if first is not None:
                        # The sink's resampler rings for a millisecond around the step.
                        self.masked.append((first - 100, last + 100))
                    if i is None:
                        break
                    first = last = i
                at = raw.find(b"\x00\x80", at + 2)
        self.masked.sort()
        self.clicks = len(self.masked)

    def _pieces(self, start, end):
        for a, b in self.masked:
            if b <= start or a >= end:
                continue
            if a > start:
                yield start, a
            start = max(start, b)
        if start < end:
            yield start, end

    def peak(self, side, t0, t1):
        samples = self.sides[side]
        start, end = max(0, int(t0 * RATE)), min(len(samples), int(t1 * RATE))
        best = 0
        for a, b in self._pieces(start, end):
            part = samples[a:b]
            best = max(best, max(part), -min(part))
        return best

    def side(self, t0, t1):
        left, right = self.peak("left", t0, t1), self.peak("right", t0, t1)
        if left > self.LOUD and right > self.LOUD:
            return "both"
        if left > self.LOUD and right < self.QUIET:
            return "left"
        if right > self.LOUD and left < self.QUIET:
            return "right"
        return "none" if max(left, right) < self.QUIET else "unclear (L %d, R %d)" % (left, right)

    def onset(self, side, t0, t1):
        samples = self.sides[side]
        start, end = max(0, int(t0 * RATE)), min(len(samples), int(t1 * RATE))
        for a, b in self._pieces(start, end):
            for i in range(a, b):
                if abs(samples[i]) > self.QUIET:
                    return i
        return None

    def after_cut(self, side, t0, t1):
        """The time after t0 at which the sound then playing has stopped for 2 ms."""
        samples = self.sides[side]
        start, end = max(0, int(t0 * RATE)), min(len(samples), int(t1 * RATE))
        quiet = 0
        for i in range(start, end):
            quiet = quiet + 1 if abs(samples[i]) <= self.QUIET else 0
            if quiet >= RATE // 500:
                return i / RATE
        return t1

    DROPOUT = 32  # frames of exact zero that are a dry stream, not a sound's own silence

    def without_dropouts(self, side, start, count):
        """Up to `count` frames of one side from `start`, runs of DROPOUT or
        more exact zeros left out, and where in them each run was."""
        samples = self.sides[side]
        kept, cuts, zeros = [], [], 0
        for i in range(start, len(samples)):
            x = samples[i]
            if x == 0:
                zeros += 1
                continue
            if zeros >= self.DROPOUT:
                cuts.append(len(kept))
            else:
                kept.extend([0] * zeros)
            zeros = 0
            kept.append(x)
            if len(kept) >= count:
                break
        return kept, cuts

    def likeness(self, sound, side, t0, t1, cut=False):
        """How well the sound that begins after t0 matches `sound` (cosine, -1..1).

        With `cut`, the sound playing at t0 is passed over: the one that
        replaces it begins after a short silence.

        The recording runs at twice the sounds' rate, and Wine may lose the
        first milliseconds of a sound, so the match is searched over a small
        shift of the recording and a dropped start of up to 400 samples.
        On a busy machine Wine's stream runs dry now and then: the sink
        plays exact zeros for a few ms or more, and the sound goes on after
        them, with up to a few hundred of its frames lost there; a few dozen
        frames may also go missing or come in without a run. So the runs of
        zeros are taken out (the bank's sounds hold none longer than a few
        samples), and the sound is matched in blocks of 128 samples: the
        first block past each run, and one other block, may sit off the
        place that the blocks before it give.
        """
        if cut:
            t0 = self.after_cut(side, t0, t1)
        on = self.onset(side, t0, t1)
        if on is None:
            return 0.0
        rec, dropouts = self.without_dropouts(side, max(0, on - 3), 2 * (len(sound) + 64))
        on = min(on, 3)

        def cosine(j, p, n):
            a = sound[j:j + n]
            b = rec[on + p:on + p + 2 * len(a):2]
            a = a[:len(b)]
            den = (sum(map(operator.mul, a, a)) * sum(map(operator.mul, b, b))) ** 0.5
            return sum(map(operator.mul, a, b)) / den if den else 0.0

        def blockwise(j, p, n=1024, block=128):
            total = weight = 0.0
            skips = 1  # a loss away from a run of zeros
            matched = 0  # where the last block that matched well began
            for k in range(j, min(j + n, len(sound)), block):
                at = on + p + 2 * (k - j)
                like = cosine(k, p + 2 * (k - j), block)
                dropout = any(matched < d <= at + 2 * block for d in dropouts)
                if like < 0.9 and (dropout or skips):
                    like, q = max((cosine(k, q + 2 * (k - j), block), q)
                                  for q in range(p - (1024 if dropout else 32), p + 33))
                    if like >= 0.9:  # not a block that the break falls within
                        skips -= not dropout
                        p = q
                if like >= 0.9:
                    matched = on + p + 2 * (k - j)
                energy = sum(x * x for x in sound[k:k + block])
                total += like * energy
                weight += energy
            return total / weight if weight else 0.0

        coarse = sorted((cosine(j, p, 256), j, p) for p in range(-3, 4)
                        for j in range(0, max(1, min(400, len(sound) - 128))))
        return max(blockwise(j, p) for _, j, p in coarse[-5:])

    def most_like(self, side, t0, t1, cut=False):
        """The bank sound that the sound after t0 matches best: (likeness, id)."""
        return max((self.likeness(centred(other, side), side, t0, t1, cut), other) for other in SOUND_FILES)


# ---- scripted sessions --------------------------------------------------------

class Script:
    """Actions on a running launcher, timed against one recording."""

    def __init__(self, launcher):
        self.launcher = launcher
        self.recorder = Recorder().start()
        self.expect = []   # (label, sound id, start, end)
        self.rolls = []    # (label, start, stop)

    def now(self):
        """How far the recording has got: a sound started from here on comes
        after it, however far the recorder lags behind the clock."""
        return os.fstat(self.recorder.output.fileno()).st_size / 4 / RATE

    LATE = 5.0  # how long past its own length a sound may be held up on a busy machine

    def recorded_since(self, t):
        """The samples (both sides) that the recorder has written since time t."""
        fd = self.recorder.output.fileno()
        start = max(0, int(t * RATE)) * 4
        data = os.pread(fd, max(0, os.fstat(fd).st_size - start), start)
        return array.array("h", data[:len(data) // 4 * 4])

    def settle(self, at, sound_expected):
        """Waits until the sound of the press at `at` has been heard and is
        over, so that a late one cannot fall into the next press's time;
        gives up LATE seconds on."""
        def level(samples):
            return max(max(samples), -min(samples)) if samples else 0

        def over():
            since = self.recorded_since(at)
            tail = since[-2 * RATE // 5:]  # the last 0.2 s
            if sound_expected and level(since) <= Heard.QUIET:
                return False
            return len(since) > len(tail) and level(tail) <= Heard.QUIET
        wait_until(over, self.LATE, step=0.05)

    def press(self, label, action, sound_id, wait=None):
        """Does `action`, which should start `sound_id` (None: no sound)."""
        at = self.now()
        action()
        if wait is None:
            wait = bank_sound(sound_id).duration + 0.3 if sound_id else 0.5
        time.sleep(wait)
        self.settle(at, sound_id is not None)
        self.expect.append((label, sound_id, at, self.now()))

    def key(self, *keys):
        return lambda: self.launcher.key(*keys)

    def roll(self, label, start, extra, stop):
        """Drum Roll by `start`, then `extra` (a pad elsewhere), then `stop` (Snare Drum)."""
        t0 = self.now()
        start()
        time.sleep(0.8)
        extra()
        time.sleep(0.6)
        t1 = self.now()
        stop()
        time.sleep(0.9)
        self.settle(t1, True)
        self.rolls.append((label, t0, t1))

    def judge(self):
        failed = R.failed
        heard = Heard(self.recorder.stop())
        R.note("recording %.1f s, %d end-of-sound clicks masked" % (heard.rec.frames / RATE,
                                                                     heard.clicks))
        for label, sound_id, t0, t1 in self.expect:
            if sound_id is None:
                got = heard.side(t0, t1)
                R.check(label + ": no sound", got == "none", "heard " + got)
                continue
            want = bank_sound(sound_id).side
            got = heard.side(t0, t1)
            side = "right" if want == "right" else "left"
            like = heard.likeness(centred(sound_id, side), side, t0, t1)
            detail = "heard %s (L %d, R %d), likeness %.2f, %.2f-%.2f s" % (
                got, heard.peak("left", t0, t1), heard.peak("right", t0, t1), like, t0, t1)
            if like <= 0.7:
                best = heard.most_like(side, t0, t1)
                detail += ", most like %d (%.2f)" % (best[1], best[0])
            R.check("%s: sound %d on %s" % (label, sound_id, want), got == want and like > 0.7,
                    detail)
        for label, t0, t1 in self.rolls:
            like = heard.likeness(centred(1031, "left"), "left", t0, t0 + 0.5)
            gaps = [round(t, 2) for t in frange(t0 + 0.15, t1, 0.25)
                    if heard.peak("left", t, t + 0.25) < Heard.LOUD]
            snare = heard.likeness(centred(1030, "left"), "left", t1, t1 + 0.4, cut=True)
            # Wine's stream on an overloaded machine can lose so much of the
            # snare that it matches less well; it is still the snare when no
            # other sound of the bank matches it better.
            nearest = 1030
            if snare <= 0.7:
                nearest = heard.most_like("left", t1, t1 + 0.4, cut=True)[1]
            after = heard.side(t1 + 0.35, t1 + 0.85)
            R.check(label + ": Drum Roll loops past another channel's pad until Snare Drum",
                    like > 0.7 and not gaps and nearest == 1030 and after == "none",
                    "roll likeness %.2f, silent at %s, snare likeness %.2f (most like %d), after snare %s"
                    % (like, gaps or "none", snare, nearest, after))
        if R.failed > failed and KEEP:
            path = os.path.join(KEEP, "wine-recording-%d.raw" % R.failed)
            with open(path, "wb") as f:
                f.write(heard.rec.samples.tobytes())
            R.note("recording kept in %s (s16le, 44100 Hz, stereo)" % path)


def frange(a, b, step):
    while a < b - step / 2:
        yield a
        a += step


def pad_key_pass(script, label, order):
    for pad_id in order:
        if pad_id == ROLL_PAD:
            continue
        pad = PAD[pad_id]
        script.press("%s %s" % (label, pad.keysym), script.key(pad.keysym), pad.sound)
    script.roll(label + " n", script.key("n"), script.key("h"), script.key("b"))


def end_of_run(launcher, label, how):
    status = launcher.wait(15)
    R.check(label + ": %s ends the launcher with status 0" % how, status == 0, "status %s" % status)
    R.check(label + ": no player left, " + TEMP_FILE + " gone",
            not launcher.running_players() and not os.path.exists(launcher.temp_file),
            "players %s, file %s" % (launcher.running_players(), os.path.exists(launcher.temp_file)))


def prefix_state(wine):
    """Each process of the prefix (command line and folder), and the end of
    Wine's log: what a launch that did not come up left to look at."""
    lines = []
    for pid in wine.processes():
        try:
            lines.append("%d %s in %s" % (pid, b" ".join(proc.cmdline(pid)).decode(errors="replace"),
                                          proc.cwd_of(pid)))
        except OSError:
            pass
    wine.log.flush()
    with open(wine.log.name, errors="replace") as f:
        tail = f.read()[-2000:]
    return "; ".join(lines) + "\n--- wine.log ends:\n" + tail


def start(wine, exe, label, **kw):
    launcher = Launcher(wine=wine, exe=exe, **kw)
    ok = R.check(label + ": the pad window opens with six players", launcher.open(20),
                 "after %.1f s (the window after %s s), players %d" % (
                     time.monotonic() - launcher.started,
                     "%.1f" % launcher.window_s if launcher.window_s is not None else "-",
                     len(launcher.running_players())))
    if not ok:
        R.note(label + ": what the prefix ran: " + prefix_state(wine))
        launcher.kill()
        return None
    # Keys go to the X focus; on a busy machine Wine may take a while to
    # take it after the window maps.
    if not wait_until(lambda: xdotool("getwindowfocus", check=False).strip() == launcher.window, 5):
        R.note(label + ": the pad window did not get the focus within 5 s")
    return launcher


def us_session(wine, exe):
    """US layout: keyboard navigation, every mnemonic, every pad by click, Esc."""
    set_layout("us")
    launcher = start(wine, exe, "US")
    if not launcher:
        return
    s = Script(launcher)
    launcher.key("shift")
    s.press("US Space on the first focus", s.key("space"), 1000)
    s.press("US Tab, Space", s.key("Tab", "space"), 1001)
    s.press("US Tab x3 into the next box, Enter", s.key("Tab", "Tab", "Tab", "Return"), 1010)
    s.press("US Shift+Tab back, Space", s.key("shift+Tab", "space"), 1007)
    s.press("US Up within the box, Space", s.key("Up", "space"), 1002)
    # Past the last pad the arrows reach the group box, which starts the group;
    # Enter there is IDOK, which the pads ignore.
    s.press("US Down x2 onto the group box, Enter", s.key("Down", "Down", "Return"), None)
    s.press("US Right from the group box, Space", s.key("Right", "space"), 1000)
    s.press("US Left wraps to the last pad of the box, Space", s.key("Left", "Left", "space"), 1007)
    s.press("US mnemonic b moves the focus: b", s.key("b"), 1030)
    s.press("US then Space presses Snare Drum again", s.key("space"), 1030)
    pad_key_pass(s, "US key", [p.id for p in PADS if p.keysym != "ugrave"])
    for pad in PADS:
        if pad.id == ROLL_PAD:
            continue
        s.press("click %d" % pad.id, lambda p=pad: launcher.click_pad(p), pad.sound)
    s.roll("click 841", lambda: launcher.click_pad(PAD[841]), lambda: launcher.click_pad(PAD[820]),
           lambda: launcher.click_pad(PAD[840]))
    launcher.focus()
    launcher.key("Escape")
    s.judge()
    end_of_run(launcher, "US", "Esc")


def french_session(wine, exe):
    """French layout from the start: every mnemonic, then the close box message."""
    with layout("fr"):
        launcher = start(wine, exe, "fr")
        if not launcher:
            return
        s = Script(launcher)
        launcher.key("shift")  # Wine drops a ù sent as the very first key
        pad_key_pass(s, "fr key", [853] + [p.id for p in PADS if p.id != 853])
        launcher.close_box()
        s.judge()
        end_of_run(launcher, "fr", "WM_DELETE_WINDOW")


def close_sessions(wine, exe):
    for label, how in (("Alt+F4", lambda l: l.key("alt+F4")),
                       ("close box click", lambda l: l.click_close_box())):
        launcher = start(wine, exe, label)
        if launcher:
            how(launcher)
            end_of_run(launcher, label, label)


def failure_sessions(wine, exe):
    # A folder under the file's name: the image cannot be written.
    launcher = Launcher(wine=wine, exe=exe)
    os.mkdir(launcher.temp_file)
    box = dismiss_box("Erreur")
    status = launcher.wait(15)
    R.check("a folder named " + TEMP_FILE + ": Erreur box, no window, no player, status 0",
            box and status == 0 and not launcher.running_players() and os.path.isdir(launcher.temp_file),
            "box %s, status %s" % (box, status))

    # A file removed behind the launcher's back: the removal warning.
    launcher = start(wine, exe, "file removed while running")
    if launcher:
        os.remove(launcher.temp_file)
        launcher.focus()
        launcher.key("Escape")
        box = dismiss_box("Avertissement")
        status = launcher.wait(15)
        R.check("file removed while running: Avertissement box, status 0",
                box and status == 0 and not launcher.running_players(), "box %s, status %s" % (box, status))

    # A second launcher while the first one's players run from the file.
    first = start(wine, exe, "second launcher")
    if first:
        second = Launcher(first.folder, wine=wine, exe=exe)
        box = dismiss_box("Erreur")
        status = second.wait(15)
        R.check("second launcher in the same folder: Erreur box, status 0, first keeps its six",
                box and status == 0 and len(first.running_players()) == 6,
                "box %s, status %s, first's players %d" % (box, status, len(first.running_players())))
        s = Script(first)
        first.focus()
        s.press("first launcher after the second one failed: w", s.key("w"), 1000)
        first.key("Escape")
        s.judge()
        end_of_run(first, "first launcher", "Esc")

    # A launcher that dies: its players end by their idle limit.
    launcher = start(wine, exe, "launcher killed")
    if launcher:
        players = launcher.running_players()
        killed = time.monotonic()
        os.kill(launcher.pid, signal.SIGKILL)
        launcher.wait()
        gone = wait_until(lambda: not any(alive(p) for p in players), 12)
        R.check("launcher killed: the six players end by themselves", gone,
                "after %.1f s" % (time.monotonic() - killed))

    # Read-only folder: Wine as root writes anyway, so only an ordinary user sees it.
    if os.getuid() == 0:
        R.note("skip: read-only folder (running as root, which may write there)")
    else:
        launcher = Launcher(wine=wine, exe=exe)
        os.chmod(launcher.folder, 0o555)
        box = dismiss_box("Erreur")
        status = launcher.wait(15)
        os.chmod(launcher.folder, 0o755)
        R.check("read-only folder: Erreur box, no player, status 0",
                box and status == 0 and not launcher.running_players(), "box %s, status %s" % (box, status))


def main():
    global KEEP
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-win"))
    KEEP = build
    player = os.path.join(build, "zqpadorello.exe")
    launcher = os.path.join(build, "padorello.exe")
    check_pe(player)
    check_pe(launcher)
    check_resources(player, launcher)

    if not shutil.which("wine"):
        R.note("skip: the runs under Wine (wine is not installed)")
    elif not servers.running():
        R.check("an X server and a sound server to run under Wine", False,
                "run under scripts/with-servers")
    else:
        wine = Wine()
        try:
            R.note("Wine prefix ready in %.1f s" % wine.boot())
            started = time.monotonic()
            for session in (us_session, french_session, close_sessions, failure_sessions):
                try:
                    session(wine, launcher)
                except Exception as e:  # one broken session must not hide the others
                    R.check(session.__name__ + " ran to its end", False, repr(e))
                    wine.run("wineserver", "-k")
            R.note("Wine runs took %.1f s" % (time.monotonic() - started))
        finally:
            wine.close()
            left = wine.processes()
            R.check("no Wine process left after wineserver -k", not left, str(left))
            wine.remove()

    print("%d passed, %d failed" % (R.passed, R.failed))
    return 1 if R.failed else 0


if __name__ == "__main__":
    sys.exit(main())
