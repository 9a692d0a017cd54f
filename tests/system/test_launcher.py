"""The launcher on real processes: the image it writes, the six players it
starts and ends, and what it does in a folder where the image cannot or must
not be written.

While the pad window is open the launcher and its six players stay, and a
test ends the run with Esc.
"""
import ctypes
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from padorello_test import LAUNCHER, PLAYER, alive, children, cmdline, post, wait_until

TEMP_FILE = "zqpadorello.tmp"
NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
WINDOW_NAME = "ZQPADORELLO"
PR_SET_CHILD_SUBREAPER = 36

with open(PLAYER, "rb") as f:
    PLAYER_IMAGE = f.read()


def window_ids():
    if not os.environ.get("DISPLAY"):
        return set()
    out = subprocess.run(["xdotool", "search", "--name", WINDOW_NAME], capture_output=True, text=True)
    return set(out.stdout.split())


def processes_in(folder):
    """Processes whose current folder is folder or below it."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                cwd = os.readlink("/proc/%s/cwd" % entry)
            except OSError:
                continue
            if (cwd == folder or cwd.startswith(folder + "/")) and alive(int(entry)):
                found.append(int(entry))
    return found


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def environ_of(pid):
    with open("/proc/%d/environ" % pid, "rb") as f:
        return sorted(f.read().split(b"\0")[:-1])


def descriptors(pid):
    """{fd: what it points at} of a process."""
    table = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            table[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return table


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split()[1]
    return None


class Launcher:
    """One run of the launcher in a folder, its stderr kept in a file."""

    def __init__(self, folder, env=None, pass_fds=(), as_nobody=False):
        self.folder = folder
        self.env = dict(os.environ if env is None else env)
        self.windows_before = window_ids()
        self.look_for_window = PAD_WINDOW and bool(self.env.get("DISPLAY"))
        command = [LAUNCHER]
        if as_nobody:
            command = AS_NOBODY + command
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(command, cwd=folder, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.errors, stderr=self.errors, pass_fds=pass_fds)
        self.pid = self.proc.pid
        self.window = None

    def players(self, timeout=5):
        """The six players, in start order, once each has exec'd and its queue takes posts."""
        found = []

        def six():
            found[:] = [p for p in children(self.pid) if cmdline_or_none(p) == [TEMP_FILE.encode()]]
            return len(found) == 6

        if not wait_until(six, timeout, step=0.002):
            raise AssertionError("six players did not start: %r" % found)
        for pid in found:
            if not wait_until(lambda: post(pid, 0x0400, 255), timeout, step=0.005):
                raise AssertionError("player %d never took posts" % pid)
        if self.look_for_window:
            wait_until(lambda: window_ids() - self.windows_before, 5)
            new = window_ids() - self.windows_before
            self.window = new.pop() if new else None
        return sorted(found, key=start_order_key)

    def end(self, timeout=20):
        """Ends the pad window if there is one; the launcher's exit status."""
        if self.window is not None:
            subprocess.run(["xdotool", "windowfocus", "--sync", self.window], timeout=10)
            subprocess.run(["xdotool", "key", "Escape"], timeout=10)
        return self.wait(timeout)

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            if self.errors is not None:
                self.errors.seek(0)
                self.text = self.errors.read().decode("cp1252")
                self.errors.close()
                self.errors = None

    def stderr(self):
        """What the launcher wrote, once it has ended."""
        return self.text


def cmdline_or_none(pid):
    try:
        return cmdline(pid)
    except OSError:
        return None


with open("/proc/sys/kernel/pid_max") as f:
    PID_MAX = int(f.read())


def start_order_key(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19]), pid


def probe_pad_window():
    """True when the launcher stays in a pad window, False when it ends at once."""
    if not os.environ.get("DISPLAY"):
        return False
    folder = tempfile.mkdtemp(prefix="padorello-probe.")
    try:
        before = window_ids()
        proc = subprocess.Popen([LAUNCHER], cwd=folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        new = set()
        deadline = time.monotonic() + 10
        while proc.poll() is None and not new and time.monotonic() < deadline:
            time.sleep(0.01)
            new = window_ids() - before
        if new:
            subprocess.run(["xdotool", "windowfocus", "--sync", min(new)], timeout=10)
            subprocess.run(["xdotool", "key", "Escape"], timeout=10)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if not new and proc.returncode != 0:
            raise RuntimeError("the launcher failed with status %d before any window" % proc.returncode)
        return bool(new)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


PAD_WINDOW = probe_pad_window()


class FolderTest(unittest.TestCase):
    """Each test runs in a fresh folder; whatever it left running there is ended."""

    def setUp(self):
        self.folder = os.path.realpath(tempfile.mkdtemp(prefix="padorello-launcher."))
        self.mounts = []

    def tearDown(self):
        for pid in processes_in(self.folder):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for mount in reversed(self.mounts):
            subprocess.run(["umount", "-l", mount])
        shutil.rmtree(self.folder, ignore_errors=True)

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def assertNothingLeft(self, folder=None):
        folder = folder or self.folder
        self.assertTrue(wait_until(lambda: not processes_in(folder), 2),
                        "left running: %r" % processes_in(folder))


class NormalRun(FolderTest):
    """Runs with the pad window open, ended by Esc."""

    def setUp(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no display: run under scripts/with-servers")
        self.assertTrue(PAD_WINDOW, "the launcher ended without opening its pad window")
        super().setUp()

    def test_six_players_run_the_written_image_and_end_in_order(self):
        # An old file of other content, longer than the image and writable by
        # everyone: it must be truncated, rewritten and closed to others.
        with open(self.path(TEMP_FILE), "wb") as f:
            f.write(b"\xCC" * (2 * len(PLAYER_IMAGE)))
        os.chmod(self.path(TEMP_FILE), 0o666)
        # A descriptor the launcher inherits (no close-on-exec): no player may get it.
        marker_path = self.path("launcher-only")
        open(marker_path, "w").close()
        marker = os.open(marker_path, os.O_RDONLY)
        env = dict(os.environ, PADORELLO_TEST_MARKER="m%d" % os.getpid())
        try:
            run = Launcher(self.folder, env=env, pass_fds=(marker,))
        finally:
            os.close(marker)
        try:
            players = run.players()
            launcher_fds = descriptors(run.pid)
            self.assertEqual(launcher_fds.get(marker), marker_path, "the launcher did not get the marker")
            launcher_env = environ_of(run.pid)
            self.assertIn(("PADORELLO_TEST_MARKER=" + env["PADORELLO_TEST_MARKER"]).encode(), launcher_env)

            with open(self.path(TEMP_FILE), "rb") as f:
                self.assertEqual(f.read(), PLAYER_IMAGE, "the file is not the built player byte for byte")
            info = os.stat(self.path(TEMP_FILE))
            self.assertEqual(info.st_uid, os.geteuid())
            self.assertEqual(info.st_mode & 0o022, 0, "the image is writable by others: %o" % info.st_mode)

            for pid in players:
                with self.subTest(player=pid):
                    self.assertEqual(parent_of(pid), run.pid)
                    self.assertEqual(cmdline(pid), [TEMP_FILE.encode()])
                    self.assertEqual(os.readlink("/proc/%d/cwd" % pid), self.folder)
                    self.assertEqual(os.readlink("/proc/%d/exe" % pid), self.path(TEMP_FILE))
                    self.assertEqual(environ_of(pid), launcher_env)
                    fds = descriptors(pid)
                    self.assertEqual({fd: fds[fd] for fd in (0, 1, 2)},
                                     {fd: launcher_fds[fd] for fd in (0, 1, 2)})
                    for fd, target in fds.items():
                        if fd > 2:
                            self.assertTrue(target.startswith("socket:"), "fd %d: %s" % (fd, target))
                            self.assertNotIn(target, launcher_fds.values(), "fd %d inherited" % fd)
            # Channel order: started one after the other, pids ascending.
            steps = [(b - a) % PID_MAX for a, b in zip(players, players[1:])]
            self.assertTrue(all(0 < s < 1000 for s in steps), "start order %r" % players)

            self.assertEqual(run.end(), 0)
            self.assertEqual(run.stderr(), "")
            for pid in players:
                self.assertFalse(alive(pid), "player %d left running" % pid)
            self.assertFalse(os.path.lexists(self.path(TEMP_FILE)), "the image was not removed")
            self.assertNothingLeft()
        finally:
            run.wait()

    def test_a_player_killed_meanwhile_does_not_stop_the_shutdown(self):
        run = Launcher(self.folder)
        try:
            players = run.players()
            os.kill(players[2], signal.SIGKILL)
            self.assertEqual(run.end(), 0)
            self.assertEqual(run.stderr(), "")
            for pid in players:
                self.assertFalse(alive(pid), "player %d left running" % pid)
            self.assertFalse(os.path.lexists(self.path(TEMP_FILE)))
            self.assertNothingLeft()
        finally:
            run.wait()

    def test_players_of_a_killed_launcher_end_by_their_idle_limit(self):
        # Orphans come to this process, so their ends can be seen and reaped.
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        run = Launcher(self.folder)
        try:
            players = run.players()
            os.kill(run.pid, signal.SIGKILL)
            killed = time.monotonic()
            ended = {}
            while len(ended) < 6 and time.monotonic() - killed < 10:
                for pid in players:
                    if pid not in ended:
                        try:
                            got, status = os.waitpid(pid, os.WNOHANG)
                        except ChildProcessError:
                            continue  # not reparented to us yet
                        if got == pid:
                            ended[pid] = (time.monotonic() - killed, status)
                time.sleep(0.01)
            self.assertEqual(sorted(ended), sorted(players), "players still running 10 s after the kill")
            for pid, (after, status) in ended.items():
                self.assertTrue(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
                                "player %d status %#x" % (pid, status))
                self.assertLess(after, 6.5, "player %d ended %.2f s after the kill" % (pid, after))
            run.wait()
            self.assertNothingLeft()
            self.assertFalse(window_ids() - run.windows_before, "a window outlived the launcher")
        finally:
            libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
            run.proc.kill()
            run.wait()

    def test_a_second_launcher_in_the_same_folder_leaves_the_first_playing(self):
        first = Launcher(self.folder)
        try:
            players = first.players()
            second_env = dict(os.environ)
            second_env.pop("DISPLAY", None)  # its box goes to stderr
            second = Launcher(self.folder, env=second_env)
            self.assertEqual(second.wait(), 0)
            self.assertIn(TEMP_FILE, second.stderr())
            self.assertIn("in use", second.stderr())
            self.assertNotIn("CreateProcess", second.stderr())
            time.sleep(1)  # the first's keepalives keep its players going
            self.assertTrue(all(alive(pid) for pid in players))
            self.assertEqual(sorted(processes_in(self.folder)), sorted(players + [first.pid]))
            with open(self.path(TEMP_FILE), "rb") as f:
                self.assertEqual(f.read(), PLAYER_IMAGE)
            self.assertEqual(first.end(), 0)
            self.assertFalse(os.path.lexists(self.path(TEMP_FILE)))
            self.assertNothingLeft()
        finally:
            first.wait()


class StartRefused(FolderTest):

    def mounted_folder(self, name, options):
        """A tmpfs folder of its own, with those mount options."""
        folder = self.path(name)
        os.mkdir(folder)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder],
                                 capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a %s folder here: %s" % (options, mounted.stderr.decode().strip()))
        self.mounts.append(folder)
        return folder

    def run_without_display(self, folder):
        """Runs the launcher in folder with its boxes on stderr; gives what it said."""
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        run = Launcher(folder, env=env)
        self.assertEqual(run.wait(), 0)
        return run.stderr()

    def test_a_folder_without_exec_right_shows_the_mapped_error_and_keeps_the_file(self):
        noexec = self.mounted_folder("noexec", "noexec,size=16m")
        errors = self.run_without_display(noexec)
        self.assertIn("Erreur: CreateProcess failed (5).\n", errors)  # EACCES
        self.assertEqual(errors.count("CreateProcess failed"), 1)
        with open(os.path.join(noexec, TEMP_FILE), "rb") as f:
            self.assertEqual(f.read(), PLAYER_IMAGE)
        self.assertNothingLeft(noexec)

    def test_a_full_disk_is_reported_and_nothing_starts(self):
        small = self.mounted_folder("small", "size=64k")
        errors = self.run_without_display(small)
        self.assertIn("Erreur: Cannot write the channel player to zqpadorello.tmp: "
                      "the disk is full (112).\n", errors)
        self.assertNotIn("CreateProcess", errors)
        self.assertNothingLeft(small)


class UnwritableImage(FolderTest):
    """Whatever stands under the name, or whatever the folder allows, the
    launcher writes nothing through it, starts nothing, says which file and
    why, and ends with status 0."""

    def fixture(self, kind):
        """Puts kind under the name; gives what must stay as it was, and the phrase the message must hold."""
        name = self.path(TEMP_FILE)
        value = self.path("value")
        if kind in ("symlink to a file of value", "hard link to a file of value"):
            with open(value, "wb") as f:
                f.write(b"worth keeping")
            (os.symlink if kind.startswith("symlink") else os.link)(value, name)
            return [value, name], ("symbolic link" if kind.startswith("symlink") else "denied")
        if kind == "symlink to nowhere":
            os.symlink(value, name)
            return [value, name], "symbolic link"
        if kind == "folder":
            os.mkdir(name)
            return [name], "denied"
        if kind == "file of another user":
            with open(name, "wb") as f:
                f.write(b"someone else's")
            os.chown(name, NOBODY, NOBODY)
            return [name], "denied"
        if kind == "fifo":
            os.mkfifo(name)
            return [name], ""
        if kind == "read-only folder":
            os.chmod(self.folder, 0o755)  # nobody may enter but not write
            return [name], "denied"
        if kind == "image in use by a running player":
            with open(name, "wb") as f:
                f.write(PLAYER_IMAGE)
            os.chmod(name, 0o755)
            self.player = subprocess.Popen(["./" + TEMP_FILE], cwd=self.folder,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(self.player.wait)
            self.addCleanup(post, self.player.pid, 0x0012, 0)
            self.assertTrue(wait_until(lambda: post(self.player.pid, 0x0400, 255), 5))
            return [name], "in use"
        raise ValueError(kind)

    def snapshot(self, paths):
        state = {}
        for p in paths:
            try:
                info = os.lstat(p)
            except FileNotFoundError:
                state[p] = None
                continue
            content = None
            if stat.S_ISREG(info.st_mode):
                with open(p, "rb") as f:
                    content = f.read()
            elif stat.S_ISLNK(info.st_mode):
                content = os.readlink(p)
            state[p] = (stat.S_IFMT(info.st_mode), info.st_mode & 0o7777, info.st_uid,
                        info.st_mtime_ns, content)
        return state

    def test_unwritable_names(self):
        for kind in ["symlink to a file of value", "symlink to nowhere", "hard link to a file of value",
                     "folder", "file of another user", "fifo", "read-only folder",
                     "image in use by a running player"]:
            with self.subTest(kind):
                self.tearDown()
                self.setUp()
                keep, phrase = self.fixture(kind)
                before = self.snapshot(keep)
                listing = sorted(os.listdir(self.folder))
                env = dict(os.environ)
                env.pop("DISPLAY", None)
                run = Launcher(self.folder, env=env, as_nobody=(kind == "read-only folder"))
                self.assertEqual(run.wait(), 0)
                errors = run.stderr()
                self.assertIn("Erreur: ", errors)
                self.assertIn(TEMP_FILE, errors)
                self.assertIn(phrase, errors)
                self.assertNotIn("CreateProcess", errors)
                self.assertEqual(self.snapshot(keep), before)
                self.assertEqual(sorted(os.listdir(self.folder)), listing)
                running = [p for p in processes_in(self.folder)
                           if kind != "image in use by a running player" or p != self.player.pid]
                self.assertEqual(running, [], "started: %r" % running)
                if kind == "image in use by a running player":
                    self.assertTrue(alive(self.player.pid), "the running player was disturbed")
                    self.assertTrue(post(self.player.pid, 0x0012, 6))
                    self.assertEqual(self.player.wait(5), 6)


class NoDisplay(FolderTest):

    def test_without_a_display_all_ends_and_a_player_box_goes_to_stderr(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        run = Launcher(self.folder, env=env)
        status = run.wait()
        self.assertEqual(status, 0)
        self.assertFalse(os.path.lexists(self.path(TEMP_FILE)))
        self.assertNothingLeft()

        # A player that has to show a box says what it says on stderr, and goes on.
        env["PULSE_SERVER"] = "unix:" + self.path("no-sound-server")
        player = subprocess.Popen([PLAYER], cwd=self.folder, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        try:
            self.assertTrue(wait_until(lambda: post(player.pid, 0x0400, 255), 5))
            self.assertTrue(post(player.pid, 0x0400, 0))  # Bass Drum, no driver
            self.assertTrue(post(player.pid, 0x0012, 3))
            _, errors = player.communicate(timeout=10)
        finally:
            if player.poll() is None:
                player.kill()
                player.wait()
        self.assertEqual(player.returncode, 3)
        self.assertIn(b"erreur: NO DRIVER", errors)

    def test_the_launcher_says_why_no_window_opened(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        run = Launcher(self.folder, env=env)
        self.assertEqual(run.wait(), 0)
        self.assertNotEqual(run.stderr().strip(), "", "the launcher did not say why no window opened")


if __name__ == "__main__":
    unittest.main()
