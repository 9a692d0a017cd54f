"""Ordinary events of a shared desktop, tried as a hostile tester would: two
launchers started at one instant, the image swapped or a folder put in its
place while it runs, an unusual umask, another local user squatting on or
aiming at the queues, two sandboxes that share a network, a queue folder
that is not the user's own, signals and a lost display connection.
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from support.names import (AS_NOBODY, KEEPALIVE, LAUNCHER, NOBODY, PLAYER, POSTMSG, TEMP_FILE,
                           WINDOW_NAME, WM_QUIT, WM_USER)
from support.proc import (alive, children, cmdline_or_none, process_state, processes_in, socket_paths,
                          wait_until)
from support.programs import Launcher, post, post_code
from support.sound import Recorder
from support.x11 import xdotool
from test_launcher import PLAYER_IMAGE, FolderTest, WithPadWindow

# Says it is ready on the descriptor given, waits for one byte on stdin,
# then becomes the command: processes started with one pipe as stdin are all
# released by a single write.
BARRIER = ("import os, sys\nos.write(int(sys.argv[1]), b'r')\nos.close(int(sys.argv[1]))\n"
           "os.read(0, 1)\nos.execv(sys.argv[2], sys.argv[2:])")


def windows_of(pid, name):
    if not os.environ.get("DISPLAY"):
        return []
    out = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--name", name],
                         capture_output=True, text=True)
    return out.stdout.split()


def press(window, key):
    xdotool("windowfocus", "--sync", window)
    xdotool("key", key)


def players_of(pid):
    return [p for p in children(pid) if cmdline_or_none(p) == [TEMP_FILE.encode()] and alive(p)]


def without_display():
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    return env


def queue_names_of(pids):
    """The queue names left in the folder of this user's queues by these processes."""
    folder = os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/nonexistent"), "padorello-queues")
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return []
    return [name for name in names if int(name.rsplit(".", 1)[-1]) in pids]


def signal_mask(pid, field, task=None):
    """A signal mask field (SigBlk, SigIgn, ...) of /proc/PID/status, as a set of signals."""
    path = "/proc/%d/task/%d/status" % (pid, task) if task else "/proc/%d/status" % pid
    with open(path) as f:
        for line in f:
            if line.startswith(field + ":"):
                mask = int(line.split()[1], 16)
                return {n for n in range(1, 65) if mask & (1 << (n - 1))}
    return set()


END_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


class XProxy:
    """A display of its own in front of the real one that cuts each
    connection once the server has sent `limit` bytes on it, or once it is
    `seconds` old: the X server going away at that moment."""

    def __init__(self, limit, seconds=1.5):
        self.limit, self.seconds = limit, seconds
        number = 200
        while os.path.exists("/tmp/.X11-unix/X%d" % number) or os.path.exists("/tmp/.X%d-lock" % number):
            number += 1
        self.path = "/tmp/.X11-unix/X%d" % number
        self.display = ":%d" % number
        self.server = "/tmp/.X11-unix/X%s" % os.environ["DISPLAY"].lstrip(":").split(".")[0]
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.sent = 0  # what the server sent to the first client, up to the cut
        self.threads = [threading.Thread(target=self.accept, daemon=True)]
        self.threads[0].start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(self.server)
            thread = threading.Thread(target=self.carry, args=(client, server), daemon=True)
            self.threads.append(thread)
            thread.start()

    def carry(self, client, server):
        import selectors
        deadline = time.monotonic() + self.seconds
        sent = 0
        with selectors.DefaultSelector() as watch:
            watch.register(client, selectors.EVENT_READ, server)
            watch.register(server, selectors.EVENT_READ, client)
            while sent < self.limit and time.monotonic() < deadline:
                for key, _ in watch.select(0.05):
                    data = key.fileobj.recv(65536)
                    if not data:
                        deadline = 0
                        break
                    if key.fileobj is server:
                        data = data[:self.limit - sent]
                        sent += len(data)
                    key.data.sendall(data)
        self.sent = max(self.sent, sent)
        for end in (client, server):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            end.close()

    def close(self):
        self.listener.close()
        if os.path.lexists(self.path):
            os.unlink(self.path)


class EndsFromOutside(WithPadWindow):
    """A signal, or a lost display connection, ends the program as the close box does."""

    def end_of(self, run, players, how):
        """Ends the run as how says; gives when each player ended."""
        ended = {}
        if how == "Ctrl+C":  # the terminal signals the whole process group
            for pid in [run.pid] + players:
                os.kill(pid, signal.SIGINT)
        elif how == "windowkill":
            subprocess.run(["xdotool", "windowkill", run.window], check=True, timeout=10)
        else:
            os.kill(run.pid, getattr(signal, how))
        deadline = time.monotonic() + 20
        while len(ended) < 6 and time.monotonic() < deadline:
            for pid in players:
                if pid not in ended and not alive(pid):
                    ended[pid] = time.monotonic()
            time.sleep(0.001)
        return ended

    def test_signals_and_a_lost_display_end_everything_in_order(self):
        for how in ("SIGTERM", "SIGINT", "SIGHUP", "Ctrl+C", "windowkill"):
            with self.subTest(how):
                run = Launcher(self.folder)
                self.addCleanup(run.close)
                players = run.wait_players()
                ended = self.end_of(run, players, how)
                self.assertEqual(run.wait(), 0)
                self.assertEqual(run.stderr(), "")
                self.assertEqual(sorted(ended), sorted(players), "players left running")
                if how != "Ctrl+C":  # there each player ends by its own signal
                    order = sorted(players, key=lambda pid: ended[pid])
                    self.assertEqual(order, players, "the players did not end in channel order")
                self.assertFalse(os.path.lexists(self.path(TEMP_FILE)), "the image was left")
                self.assertNothingLeft()
                self.assertEqual(queue_names_of([run.pid] + players), [], "queues were left")
        # Nothing stands in the way of the next start.
        run = Launcher(self.folder)
        self.addCleanup(run.close)
        run.wait_players()
        self.assertEqual(run.end(), 0)

    def test_a_signal_while_the_players_start_ends_everything_once_they_have(self):
        run = Launcher(self.folder)
        self.addCleanup(run.close)
        self.assertTrue(wait_until(lambda: children(run.pid), 10, step=0.0005))
        os.kill(run.pid, signal.SIGTERM)
        self.assertEqual(run.wait(), 0)
        self.assertFalse(os.path.lexists(self.path(TEMP_FILE)))
        self.assertNothingLeft()

    def test_the_signals_of_one_event_are_one_request(self):
        # A closed terminal: SIGHUP from the shell, then from the kernel, with
        # SIGCONT; Ctrl+C pressed twice at once reaches the whole group twice.
        events = {
            "SIGHUP twice": [[signal.SIGHUP], [signal.SIGHUP]],
            "SIGHUP then SIGCONT": [[signal.SIGHUP], [signal.SIGCONT]],
            "Ctrl+C twice": [[signal.SIGINT, "group"], [signal.SIGINT, "group"]],
        }
        for name, sends in events.items():
            with self.subTest(name):
                run = Launcher(self.folder)
                self.addCleanup(run.close)
                players = run.wait_players()
                for sent in sends:
                    for pid in [run.pid] + (players if "group" in sent else []):
                        try:
                            os.kill(pid, sent[0])
                        except ProcessLookupError:  # a player that has ended already
                            pass
                    time.sleep(0.005)
                self.assertEqual(run.wait(), 0, "the launcher did not end by its own path")
                self.assertEqual(run.stderr(), "")
                self.assertFalse(os.path.lexists(self.path(TEMP_FILE)), "the image was left")
                self.assertNothingLeft()
                self.assertEqual(queue_names_of([run.pid] + players), [], "queues were left")

    def test_a_user_who_insists_ends_it_at_once(self):
        run = Launcher(self.folder)
        self.addCleanup(run.close)
        run.wait_players()
        # Stopped, so that the three requests arrive together.
        os.kill(run.pid, signal.SIGSTOP)
        self.assertTrue(wait_until(lambda: process_state(run.pid) == "T", 5))
        for sent in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            os.kill(run.pid, sent)
        os.kill(run.pid, signal.SIGCONT)
        self.assertIn(run.wait(), (-signal.SIGHUP, -signal.SIGINT, -signal.SIGTERM))

    def test_signals_ignored_at_the_start_stay_ignored(self):
        # As under nohup, or in a script's background job.
        def ignore():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        run = subprocess.Popen([LAUNCHER], cwd=self.folder, preexec_fn=ignore, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: run.poll() is None and (run.kill(), run.wait()))
        self.assertTrue(wait_until(lambda: len(players_of(run.pid)) == 6 and windows_of(run.pid, WINDOW_NAME), 10))
        players = players_of(run.pid)
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in players if alive(p)])
        for pid in [run.pid] + players:
            self.assertLessEqual({signal.SIGHUP, signal.SIGINT}, signal_mask(pid, "SigIgn"), pid)
            self.assertNotIn(signal.SIGTERM, signal_mask(pid, "SigIgn"), pid)
        for pid in [run.pid] + players:
            os.kill(pid, signal.SIGHUP)
            os.kill(pid, signal.SIGINT)
        time.sleep(1)
        self.assertIsNone(run.poll(), "an ignored signal ended the launcher")
        self.assertTrue(all(alive(pid) for pid in players), "an ignored signal ended a player")
        press(windows_of(run.pid, WINDOW_NAME)[0], "Escape")
        self.assertEqual(run.wait(20), 0)
        self.assertEqual(run.stderr.read(), b"")
        run.stderr.close()
        self.assertFalse(os.path.lexists(self.path(TEMP_FILE)))
        self.assertNothingLeft()

    def test_the_display_lost_at_any_moment_from_its_opening_ends_everything(self):
        # The connection is cut after the server has sent so many bytes: from
        # its first reply to the pad window drawn and beyond.
        limit, cuts = 0, []
        while True:
            proxy = XProxy(limit)
            self.addCleanup(proxy.close)
            run = subprocess.Popen([LAUNCHER], cwd=self.folder, env=dict(os.environ, DISPLAY=proxy.display),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
            self.addCleanup(lambda run=run: run.poll() is None and (run.kill(), run.wait()))
            try:
                status = run.wait(60)
            except subprocess.TimeoutExpired:
                status = None
            errors = run.stderr.read().decode("cp1252")
            run.stderr.close()
            proxy.close()
            with self.subTest(cut_after=limit, sent=proxy.sent):
                self.assertEqual(status, 0)
                # Only a display that could not even be opened is worth a word.
                self.assertIn(errors, ("", 'padorello: no window can be shown: cannot open display "%s"\n'
                                       % proxy.display))
                self.assertFalse(os.path.lexists(self.path(TEMP_FILE)), "the image was left")
                self.assertNothingLeft()
            cuts.append(limit)
            if proxy.sent < limit:  # the run ended before the cut: every moment was tried
                break
            limit = limit + 1 if limit < 8 else int(limit * 1.4)
        print("\n    display cut after %d points up to %d bytes" % (len(cuts), cuts[-1]))

    def test_the_end_of_the_x_server_ends_everything(self):
        number = 150
        while os.path.exists("/tmp/.X11-unix/X%d" % number) or os.path.exists("/tmp/.X%d-lock" % number):
            number += 1
        server = subprocess.Popen(["Xvfb", ":%d" % number, "-nolisten", "tcp"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: server.poll() is None and (server.kill(), server.wait()))
        self.assertTrue(wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % number), 10))
        run = subprocess.Popen([LAUNCHER], cwd=self.folder, env=dict(os.environ, DISPLAY=":%d" % number),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        self.addCleanup(lambda: run.poll() is None and (run.kill(), run.wait()))
        self.assertTrue(wait_until(lambda: len(players_of(run.pid)) == 6, 10))
        time.sleep(0.3)  # the pad window is up
        server.terminate()
        self.assertEqual(run.wait(20), 0)
        self.assertEqual(run.stderr.read(), b"")
        run.stderr.close()
        self.assertFalse(os.path.lexists(self.path(TEMP_FILE)))
        self.assertNothingLeft()


class HelperThreads(unittest.TestCase):

    def test_the_end_signals_reach_only_the_primary_thread(self):
        player = subprocess.Popen([PLAYER], env=without_display(), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: player.poll() is None and (player.kill(), player.wait()))
        self.assertTrue(wait_until(lambda: post_code(player.pid, KEEPALIVE), 5))
        self.assertTrue(post_code(player.pid, 0))  # a sound: the backend's threads start
        tasks = lambda: [int(t) for t in os.listdir("/proc/%d/task" % player.pid)]
        self.assertTrue(wait_until(lambda: len(tasks()) > 1, 5), "the sound made no thread")
        time.sleep(0.3)
        for task in tasks():
            blocked = signal_mask(player.pid, "SigBlk", task)
            if task == player.pid:
                self.assertFalse(END_SIGNALS & blocked, "the primary thread blocks an end signal")
            else:
                self.assertLessEqual(END_SIGNALS, blocked, "thread %d takes end signals" % task)
        # And the end still reaches the player through its primary thread.
        os.kill(player.pid, signal.SIGTERM)
        self.assertEqual(player.wait(10), 0)


def post_with(env, pid, message, wparam):
    """Posts as a program of that environment would; True when the queue took it."""
    return subprocess.run([POSTMSG, str(pid), str(message), str(wparam), "0"], env=env,
                          stderr=subprocess.DEVNULL).returncode == 0


class QueueFolders(WithPadWindow):
    """Whatever becomes of the folder of queues, or wherever it must be, the
    pads play and the run ends in order, leaving no folder behind."""

    def private_folder(self, *names):
        folder = self.path(*names)
        os.makedirs(folder, mode=0o700)
        return folder

    def mounted(self, name, options):
        folder = self.private_folder(name)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: %s" % mounted.stderr.decode().strip())
        self.mounts.append(folder)
        return folder

    def play_and_end(self, env, between=None):
        """A run in env: six players whose queues take posts, a pad that
        sounds (after between() when given), and an ordered end."""
        subprocess.run(["rm", "-rf", self.path("run")], check=True)
        run = Launcher(self.private_folder("run"), env=env)
        self.addCleanup(run.close)
        self.assertTrue(wait_until(lambda: len(run.running_players()) == 6, 10), run.stderr())
        self.assertTrue(run.wait_window(10), run.stderr())
        players = run.running_players()
        if between:
            between()
        for pid in players:
            self.assertTrue(wait_until(lambda: post_with(env, pid, WM_USER, KEEPALIVE), 5),
                            "player %d has no queue" % pid)
        run.focus()
        with Recorder() as recorder:
            time.sleep(0.1)
            run.key("w")  # Bass Drum, Canal 1: both sides
            time.sleep(0.6)
            recording = recorder.stop()
        self.assertGreater(recording.peak("left"), 5000, "the pad was not heard")
        self.assertEqual(run.end(), 0)
        self.assertEqual(run.stderr(), "")
        self.assertFalse(any(alive(pid) for pid in players))
        self.assertFalse(os.path.lexists(run.temp_file))

    def test_a_queue_folder_taken_away_comes_back(self):
        runtime = self.private_folder("runtime")
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        queues = os.path.join(runtime, "padorello-queues")
        self.play_and_end(env, between=lambda: subprocess.run(["rm", "-rf", queues], check=True))
        self.assertEqual(os.listdir(runtime), [], "the folder of queues was left")

    def test_any_private_runtime_folder_holds_the_queues_or_falls_back(self):
        cases = {
            "read-only": lambda: self.mounted("read-only", "ro,mode=700"),
            "out of inodes": lambda: self.mounted("full", "nr_inodes=4,mode=700"),
            "a path of 120 characters": lambda: self.private_folder("p" * 60, "q" * (119 - len(self.folder) - 62)),
        }
        for name, make in cases.items():
            with self.subTest(name):
                runtime = make()
                if name == "out of inodes":
                    for i in range(10):
                        try:
                            open(os.path.join(runtime, "f%d" % i), "w").close()
                        except OSError:
                            break
                elif name.startswith("a path"):
                    self.assertGreater(len(runtime), 70)
                temporary = self.private_folder("tmp-" + name.replace(" ", "-"))
                env = dict(os.environ, XDG_RUNTIME_DIR=runtime, TMPDIR=temporary)
                before = sorted(os.listdir(runtime))
                self.play_and_end(env)
                self.assertEqual(sorted(os.listdir(runtime)), before, "queues were left")
                self.assertEqual(os.listdir(temporary), [], "the fallback folder was left")


class TwoLaunchersAtOnce(WithPadWindow):

    def race(self):
        """Releases two launchers in the folder at one instant; gives the
        processes once one has its pad window and six players and the other
        stands in its error box or has ended."""
        waiting, release = os.pipe()
        said, ready = os.pipe()
        try:
            runs = [subprocess.Popen([sys.executable, "-c", BARRIER, str(ready), LAUNCHER],
                                     cwd=self.folder, stdin=waiting, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, pass_fds=(ready,)) for _ in range(2)]
        finally:
            os.close(waiting)
            os.close(ready)
        with os.fdopen(said, "rb") as f:
            self.assertEqual(f.read(), b"rr")
        os.write(release, b"go")
        os.close(release)

        def settled():
            states = []
            for r in runs:
                if len(players_of(r.pid)) == 6 and windows_of(r.pid, WINDOW_NAME):
                    states.append("window")
                elif windows_of(r.pid, "^Erreur$") or r.poll() is not None:
                    states.append("refused")
                else:
                    states.append(None)
            return None not in states

        wait_until(settled, 15)
        return runs

    def test_the_second_is_refused_and_changes_nothing_of_the_first(self):
        for round in range(50):
            runs = self.race()
            self.addCleanup(lambda runs=runs: [r.kill() or r.wait() for r in runs])
            winners = [r for r in runs if windows_of(r.pid, WINDOW_NAME)]
            self.assertEqual(len(winners), 1, "round %d: %d pad windows" % (round, len(winners)))
            (first,) = winners
            (second,) = [r for r in runs if r is not first]
            players = players_of(first.pid)
            self.assertEqual(len(players), 6)
            self.assertEqual(players_of(second.pid), [])
            for box in windows_of(second.pid, "^Erreur$"):
                press(box, "Return")
            self.assertEqual(second.wait(10), 0)
            with open(self.path(TEMP_FILE), "rb") as f:
                self.assertEqual(f.read(), PLAYER_IMAGE, "round %d: the image changed" % round)
            for pid in players:
                self.assertEqual(os.readlink("/proc/%d/exe" % pid), self.path(TEMP_FILE))
            self.assertEqual(sorted(processes_in(self.folder)), sorted(players + [first.pid]))
            press(windows_of(first.pid, WINDOW_NAME)[0], "Escape")
            self.assertEqual(first.wait(20), 0, "round %d: the first did not end cleanly" % round)
            self.assertFalse(os.path.lexists(self.path(TEMP_FILE)))
            self.assertNothingLeft()


class ReplacedImage(WithPadWindow):

    def test_what_stands_under_the_name_at_exit_is_left_alone_with_the_warning(self):
        for kind in ("notes", "folder"):
            with self.subTest(kind):
                run = Launcher(self.folder)
                self.addCleanup(run.close)
                players = run.wait_players()
                os.rename(self.path(TEMP_FILE), self.path("moved"))
                if kind == "notes":
                    with open(self.path(TEMP_FILE), "w") as f:
                        f.write("my notes")
                else:
                    os.mkdir(self.path(TEMP_FILE))
                press(run.window, "Escape")
                self.assertTrue(wait_until(lambda: windows_of(run.pid, "^Avertissement$"), 20),
                                "no removal warning")
                self.assertTrue(all(not alive(pid) for pid in players))
                press(windows_of(run.pid, "^Avertissement$")[0], "Return")
                self.assertEqual(run.wait(), 0)
                if kind == "notes":
                    with open(self.path(TEMP_FILE)) as f:
                        self.assertEqual(f.read(), "my notes")
                else:
                    self.assertTrue(os.path.isdir(self.path(TEMP_FILE)))
                with open(self.path("moved"), "rb") as f:
                    self.assertEqual(f.read(), PLAYER_IMAGE)
                self.assertNothingLeft()
                subprocess.run(["rm", "-rf", self.path(TEMP_FILE), self.path("moved")])


class Umask(FolderTest):

    def test_the_players_start_whatever_the_umask(self):
        # As a user without root's right to read any file.
        os.chown(self.folder, NOBODY, NOBODY)
        for mask in ("0477", "0777"):
            with self.subTest(umask=mask):
                run = subprocess.run(AS_NOBODY + ["sh", "-c", 'umask %s; exec "$0"' % mask, LAUNCHER],
                                     cwd=self.folder, env=without_display(), capture_output=True,
                                     timeout=60)
                self.assertEqual(run.returncode, 0)
                self.assertNotIn(b"CreateProcess failed", run.stderr)
                self.assertNotIn(b"n'a pas", run.stderr)
                self.assertFalse(os.path.lexists(self.path(TEMP_FILE)))
                self.assertNothingLeft()


# Another local user: binds the names that queues had in the shared abstract
# namespace for COUNT process ids from FIRST on, and sends to each queue name
# given (as /proc/net/unix shows it); prints how many names it holds, and
# how many of the queues it reached, then holds its sockets until its stdin
# closes.
SQUATTER = r"""
import os, socket, sys
uid, first, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
names = sys.argv[4:]
held, reached = [], 0
for pid in range(first, first + count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.bind(b"\0padorello-queue/%d/%d" % (uid, pid))
        held.append(s)
    except OSError:
        s.close()
for name in names:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.sendto(b"x" * 24, "\0" + name[1:] if name.startswith("@") else name)
        reached += 1
    except OSError:
        pass
    s.close()
print(len(held), reached, flush=True)
sys.stdin.read()
"""


class OtherUsersAndSandboxes(unittest.TestCase):

    def quiet_player(self, command=(PLAYER,), env=None):
        player = subprocess.Popen(list(command), env=env or without_display(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: player.poll() is None and (player.kill(), player.wait()))
        return player

    def test_another_user_can_neither_squat_on_nor_reach_the_queues(self):
        victim = self.quiet_player()
        self.assertTrue(wait_until(lambda: post(victim.pid, WM_USER, KEEPALIVE), 5))
        with open("/proc/sys/kernel/ns_last_pid") as f:
            last = int(f.read())
        squatter = subprocess.Popen(["prlimit", "--nofile=6000"] + AS_NOBODY +
                                    [sys.executable, "-c", SQUATTER, str(os.geteuid()), str(last + 1),
                                     "5000"] + socket_paths(victim.pid),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: squatter.poll() is None and (squatter.kill(), squatter.wait()))
        held, reached = map(int, squatter.stdout.readline().split())
        print("\n    other user: holds %d names, reached %d queues" % (held, reached))
        self.assertEqual(reached, 0, "another user reached a queue")
        # Players started now, whose ids the squatter had claimed names for,
        # each get a queue that takes their quit.
        for code in range(1, 7):
            player = self.quiet_player()
            self.assertTrue(wait_until(lambda: post(player.pid, WM_USER, KEEPALIVE), 5),
                            "player %d has no queue" % player.pid)
            self.assertTrue(post(player.pid, WM_QUIT, code))
            self.assertEqual(player.wait(5), code)
        self.assertTrue(post(victim.pid, WM_QUIT, 9))
        self.assertEqual(victim.wait(5), 9)
        squatter.stdin.close()
        squatter.stdout.close()
        squatter.wait(10)

    def test_sandboxes_that_share_a_network_keep_their_queues_apart(self):
        if subprocess.run(["unshare", "--pid", "--fork", "true"], capture_output=True).returncode != 0:
            self.skipTest("no pid namespace of its own can be made here")
        sandboxes = [self.quiet_player(["unshare", "--pid", "--fork", PLAYER]) for _ in range(2)]
        players = []
        for sandbox in sandboxes:
            self.assertTrue(wait_until(lambda: len(children(sandbox.pid)) == 1, 5))
            players.append(children(sandbox.pid)[0])

        def post_inside(host_pid, message, wparam):
            # The player is process 1 of its own pid namespace.
            return subprocess.run(["nsenter", "--target", str(host_pid), "--pid", POSTMSG, "1",
                                   str(message), str(wparam)], stderr=subprocess.DEVNULL).returncode == 0

        for pid in players:
            self.assertTrue(wait_until(lambda: post_inside(pid, WM_USER, KEEPALIVE), 5))
        self.assertTrue(post_inside(players[0], WM_QUIT, 5))
        self.assertEqual(sandboxes[0].wait(5), 5)
        self.assertTrue(alive(players[1]), "the quit in one sandbox ended the other's player")
        self.assertTrue(post_inside(players[1], WM_QUIT, 7))
        self.assertEqual(sandboxes[1].wait(5), 7)

    def test_a_queue_that_cannot_be_made_stops_the_program_with_its_reason(self):
        with tempfile.TemporaryDirectory() as folder:
            # Someone else made this user's queue folder first.
            squatted = os.path.join(folder, "padorello-queues-%d" % os.geteuid())
            os.mkdir(squatted, 0o777)
            os.chown(squatted, NOBODY, NOBODY)
            env = without_display()
            env.pop("XDG_RUNTIME_DIR", None)
            env["TMPDIR"] = folder
            for program in (PLAYER, LAUNCHER):
                with self.subTest(program=os.path.basename(program)):
                    run = subprocess.run([program], cwd=folder, env=env, capture_output=True,
                                         timeout=20)
                    self.assertEqual(run.returncode, 1)
                    self.assertIn(b"Cannot make the message queue", run.stderr)
                    self.assertEqual(os.listdir(squatted), [])
                    self.assertFalse(os.path.lexists(os.path.join(folder, TEMP_FILE)))


if __name__ == "__main__":
    unittest.main()
