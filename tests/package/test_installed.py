"""The .deb on this machine: it installs, its menu entry starts padorello in
a fresh home on the test display, a pad sounds in the test sink, Esc ends it
all, and the package removes cleanly.

Runs under scripts/with-servers (DISPLAY, PULSE_SERVER, XDG_RUNTIME_DIR,
PADORELLO_SINK) as root, with the .deb that the package.deb test made in
PADORELLO_DEB_DIR. Skipped when not root, or when a padorello package is
already installed, which the test would otherwise remove.
"""
import array
import fcntl
import glob
import os
import shlex
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

DEB_DIR = os.environ.get("PADORELLO_DEB_DIR", "")
SINK = os.environ.get("PADORELLO_SINK", "nullsink")
ENTRY = "/usr/share/applications/org.example.padorello.desktop"
INSTALLED = ["/usr/bin/padorello", "/usr/bin/padorello-start", ENTRY,
             "/usr/share/metainfo/org.example.padorello.metainfo.xml",
             "/usr/share/icons/hicolor/scalable/apps/padorello.svg",
             "/usr/share/icons/hicolor/48x48/apps/padorello.png",
             "/usr/share/man/man6/padorello.6.gz"]
TEMP_FILE = "zqpadorello.tmp"
RATE = 44100
# Other sessions on this machine may run this test too: one at a time.
LOCK = "/run/lock/padorello-package-test.lock"
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=300"]


def package_installed():
    out = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status}", "padorello"],
                         capture_output=True, text=True).stdout
    return out == "installed"


def menu_command():
    """The Exec line of the installed menu entry, as a launcher splits it."""
    with open(ENTRY) as f:
        for line in f:
            if line.startswith("Exec="):
                return shlex.split(line[len("Exec="):].strip())
    raise AssertionError("no Exec line in " + ENTRY)


def processes_in(folder):
    """Live processes (not zombies) whose current folder is folder."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % entry)
            with open("/proc/%s/stat" % entry) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if cwd == folder and state not in ("Z", "X"):
            found.append(int(entry))
    return found


def wait_until(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10).stdout


def pad_window(pid):
    found = xdotool("search", "--pid", str(pid), "--name", "ZQPADORELLO").split()
    return found[0] if found else None


def peaks(raw):
    """Largest left and right magnitudes of interleaved signed 16-bit stereo."""
    samples = array.array("h")
    samples.frombytes(raw[: len(raw) // 4 * 4])
    left, right = samples[0::2], samples[1::2]
    return (max(map(abs, left), default=0), max(map(abs, right), default=0))


@unittest.skipUnless(os.geteuid() == 0, "installing a package needs root")
class InstalledPackage(unittest.TestCase):
    def setUp(self):
        self.lock = open(LOCK, "w")
        self.addCleanup(self.lock.close)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if package_installed():
            self.skipTest("a padorello package is installed here already")
        (self.deb,) = glob.glob(os.path.join(DEB_DIR, "padorello_*.deb"))
        self.home = tempfile.mkdtemp(prefix="padorello-home.")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.folder = os.path.join(self.home, ".local", "share", "padorello")
        self.addCleanup(self.remove_package)
        subprocess.run(APT + ["install", "--no-install-recommends", self.deb], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.addCleanup(self.end_everything_in_folder)

    def remove_package(self):
        if package_installed():
            subprocess.run(APT + ["remove", "padorello"], check=True, stdout=subprocess.DEVNULL,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))

    def end_everything_in_folder(self):
        for pid in processes_in(self.folder):
            os.kill(pid, signal.SIGKILL)

    def start_from_menu(self):
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "DISPLAY": os.environ["DISPLAY"],
               "XDG_RUNTIME_DIR": os.environ["XDG_RUNTIME_DIR"],
               "PULSE_SERVER": os.environ["PULSE_SERVER"]}
        proc = subprocess.Popen(menu_command(), cwd=self.home, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        return proc

    def play_and_record(self, window, key):
        with tempfile.TemporaryFile() as output:
            recorder = subprocess.Popen(
                ["parec", "--latency-msec=10", "--format=s16le", "--rate=%d" % RATE, "--channels=2",
                 "-d", SINK + ".monitor", "--raw"], stdout=output)
            try:
                time.sleep(0.2)
                xdotool("windowfocus", "--sync", window)
                xdotool("key", key)
                time.sleep(0.8)
            finally:
                recorder.send_signal(signal.SIGINT)
                recorder.wait(timeout=10)
            output.seek(0)
            return output.read()

    def test_installs_plays_from_its_menu_entry_and_removes(self):
        for path in INSTALLED:
            self.assertTrue(os.path.exists(path), path)

        proc = self.start_from_menu()
        self.assertTrue(wait_until(lambda: len(processes_in(self.folder)) == 7, 20),
                        "padorello and its six players did not start in %s" % self.folder)
        self.assertEqual(stat.S_IMODE(os.stat(self.folder).st_mode), 0o700)
        self.assertTrue(os.path.exists(os.path.join(self.folder, TEMP_FILE)))
        self.assertTrue(wait_until(lambda: pad_window(proc.pid), 10), "no pad window")
        window = pad_window(proc.pid)

        # W is Bass Drum, in "Canal 1", which sounds on both sides.
        left, right = peaks(self.play_and_record(window, "w"))
        self.assertGreater(left, 600)
        self.assertGreater(right, 600)

        xdotool("windowfocus", "--sync", window)
        xdotool("key", "Escape")
        self.assertEqual(proc.wait(timeout=20), 0, proc.stdout.read().decode(errors="replace"))
        self.assertTrue(wait_until(lambda: not processes_in(self.folder), 10),
                        "left running: %r" % processes_in(self.folder))
        self.assertEqual(os.listdir(self.folder), [])

        self.remove_package()
        for path in INSTALLED:
            self.assertFalse(os.path.exists(path), path)


if __name__ == "__main__":
    unittest.main()
