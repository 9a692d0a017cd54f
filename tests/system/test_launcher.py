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

from support.names import NOBODY, PLAYER, TEMP_FILE, WM_QUIT
from support.proc import (PID_MAX, alive, cmdline, cwd_of, descriptors, environ_of, parent_of, processes_in,
                          wait_until)
from support.programs import Launcher, post, post_code, wait_for_queue
from support.x11 import window_ids

PR_SET_CHILD_SUBREAPER = 36

with open(PLAYER, "rb") as f:
    PLAYER_IMAGE = f.read()


def probe_pad_window():
    """True when the launcher stays in a pad window, False when it ends at once."""
    if not os.environ.get("DISPLAY"):
        return False
    run = Launcher()
    try:
        wait_until(lambda: run.proc.poll() is not None or run.wait_window(0), 10, step=0.01)
        opened = run.window is not None
        status = run.end()
        if not opened and status != 0:
            raise RuntimeError("the launcher failed with status %s before any window" % status)
        return opened
    finally:
        run.close()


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


class WithPadWindow(FolderTest):
    """A folder of its own, on a display where the pad window opens."""

    def setUp(self):
        if not os.environ.get("DISPLAY"):
            self.skipTest("no display: run under scripts/with-servers")
        self.assertTrue(PAD_WINDOW, "the launcher ended without opening its pad window")
        super().setUp()


class NormalRun(WithPadWindow):
    """Runs with the pad window open, ended by Esc."""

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
            players = run.wait_players()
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
                    self.assertEqual(cwd_of(pid), self.folder)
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
            run.close()

    def test_a_player_killed_meanwhile_does_not_stop_the_shutdown(self):
        run = Launcher(self.folder)
        try:
            players = run.wait_players()
            os.kill(players[2], signal.SIGKILL)
            self.assertEqual(run.end(), 0)
            self.assertEqual(run.stderr(), "")
            for pid in players:
                self.assertFalse(alive(pid), "player %d left running" % pid)
            self.assertFalse(os.path.lexists(self.path(TEMP_FILE)))
            self.assertNothingLeft()
        finally:
            run.close()

    def test_players_of_a_killed_launcher_end_by_their_idle_limit(self):
        # Orphans come to this process, so their ends can be seen and reaped.
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0)
        run = Launcher(self.folder)
        try:
            players = run.wait_players()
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
            run.close()

    def test_a_second_launcher_in_the_same_folder_leaves_the_first_playing(self):
        first = Launcher(self.folder)
        try:
            players = first.wait_players()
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
            first.close()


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
        self.assertFalse(os.path.lexists(os.path.join(small, TEMP_FILE)), "a partial image was left")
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
            self.addCleanup(post, self.player.pid, WM_QUIT, 0)
            self.assertTrue(wait_for_queue(self.player.pid))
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
                    self.assertTrue(post(self.player.pid, WM_QUIT, 6))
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
            self.assertTrue(wait_for_queue(player.pid))
            self.assertTrue(post_code(player.pid, 0))  # Bass Drum, no driver
            self.assertTrue(post(player.pid, WM_QUIT, 3))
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
