"""The channel player as a real process on the real null sink, recorded."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import support.sound
from support.names import (AS_NOBODY, KEEPALIVE, LOOPED_CODE, NOBODY, PLAYER, POSTMSG, RATE, SINK, SOUND_TABLE,
                           STOP_CODE, TEMP_FILE, WM_QUIT, WM_USER)
from support.proc import alive, read_available, wait_until
from support.programs import post, post_code, start_player
from support.sound import bank_sound

QUIET = 300  # a side that plays nothing stays below this
# How late a post may take effect on a loaded machine (the player's poll, the
# server's mix, the recorder all wait for a processor). A fault that the
# checks look for changes more than this: a sound that is not cut at all, a
# loop that does not end, a sound cut by another's stop long before its own.
LATE = 0.25
JOINED = 0.15  # stretches closer than this are one burst (the stop-trace test)
NODE_LATENCY = "64/48000"  # what the player's PipeWire stream asks for
ON_PIPEWIRE = "PipeWire" in subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout


# On PipeWire the recording is placed on the graph's clock; through
# pipewire-pulse its clock would drift by tens of ms, more than a window.
Recorder = support.sound.GraphRecorder if ON_PIPEWIRE else support.sound.Recorder


def right_alone(recording, start, end, window=0.005):
    """The first time between two times where the right side sounds and the left does not, or None."""
    t = start
    while t < end:
        if recording.peak("right", t, t + window) > 5000 and recording.peak("left", t, t + window) < QUIET:
            return t
        t += window
    return None


class PlayerTest(unittest.TestCase):
    def setUp(self):
        self.players = []

    def tearDown(self):
        for proc in self.players:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()

    def player(self, **kwargs):
        proc = start_player(**kwargs)
        self.players.append(proc)
        return proc

    def play(self, recorder, proc, code, hold):
        """Posts code and waits hold seconds; gives the recording time of the post."""
        at = recorder.at()
        self.assertTrue(post_code(proc.pid, code))
        time.sleep(hold)
        return at

    def test_sides_and_quit_status(self):
        # Three sounds in turn: left only, right only, both. Told by the
        # order of what sounds, not by the recording's clock, which an
        # overloaded machine can move by more than a sound (the stop-trace
        # test below).
        proc = self.player()
        with Recorder() as recorder:
            for code in (104, 4, 0):
                self.play(recorder, proc, code, 0.3 + LATE)
            recording = recorder.stop()
        sounds = []  # [start, end, sides] of each sound, in order
        for side in ("left", "right"):
            for start, end in recording.sounding(side, threshold=QUIET):
                sounds.append([start, end, {side}])
        sounds.sort(key=lambda sound: sound[0])
        joined = []
        for sound in sounds:
            if joined and sound[0] - joined[-1][0] < 0.03:
                joined[-1][1] = max(joined[-1][1], sound[1])
                joined[-1][2] |= sound[2]
            else:
                joined.append(sound)
        self.assertEqual([sorted(sides) for _, _, sides in joined], [["left"], ["right"], ["left", "right"]],
                         joined)
        for start, end, sides in joined:
            with self.subTest(sides=sorted(sides)):
                for side in sides:
                    self.assertGreater(recording.peak(side, start, end), 5000)
        self.assertTrue(post(proc.pid, WM_QUIT, 7))
        self.assertEqual(proc.wait(timeout=5), 7)
        self.assertEqual(proc.stderr.read(), b"")

    def test_codes_that_cut_a_sound_and_one_that_does_not(self):
        # Cymbal (code 8) sounds 1.13 s on the left; what follows 0.3 s into it.
        cymbal = bank_sound(1020).loud["left"][1]
        proc = self.player()
        for follow, cuts in ((KEEPALIVE, False), (STOP_CODE, True), (24, True)):
            with self.subTest(follow=follow), Recorder() as recorder:
                start = self.play(recorder, proc, 8, 0.3)
                cut = self.play(recorder, proc, follow, cymbal)
                recording = recorder.stop()
                onset = recording.onset("left", start)
                self.assertIsNotNone(onset)
                span = recording.loud_span("left", onset, recording.frames / RATE)
                # Uncut, it sounds 0.8 s past the follow-up.
                if cuts:
                    self.assertLess(span[1], cut + LATE)
                else:
                    self.assertGreater(span[1] - onset, cymbal - 0.1)

    def test_drum_roll_loops_until_a_sound_step(self):
        proc = self.player()
        # A keepalive neither ends nor restarts it; Hi-Hat Close (right only) replaces it.
        for follow in (4, STOP_CODE):
            with self.subTest(follow=follow), Recorder() as recorder:
                start = self.play(recorder, proc, LOOPED_CODE, 0.5)
                post_code(proc.pid, KEEPALIVE)
                time.sleep(0.5)
                stop = self.play(recorder, proc, follow, 0.4 + 2 * LATE)
                recording = recorder.stop()
                onset = recording.onset("left", start)
                self.assertIsNotNone(onset)
                # Still sounding on both sides five times its length after its
                # start, through the keepalive.
                for side in ("left", "right"):
                    self.assertGreater(recording.peak(side, stop - 0.2, stop), 5000, side)
                    self.assertGreater(recording.peak(side, onset + 0.45, onset + 0.65), 5000, side)
                # Then the follow-up ends it: Hi-Hat Close alone on the right,
                # or silence.
                alone = right_alone(recording, stop, stop + LATE + 0.1)
                if follow == 4:
                    self.assertIsNotNone(alone, "no Hi-Hat Close after the roll at %.3f: left %s right %s" % (
                        stop, recording.sounding("left")[-3:], recording.sounding("right")[-3:]))
                else:
                    self.assertIsNone(alone)
                self.assertLess(recording.peak("left", stop + LATE), QUIET)
                self.assertLess(recording.peak("right", stop + LATE + bank_sound(1010).duration), QUIET)

    def test_every_row_plays_its_own_sound(self):
        # Each sound alone, 150 ms of silence around it; its window in the
        # recording starts a little early, since the recording's clock is only
        # known to within some ms.
        proc = self.player()
        with Recorder() as recorder:
            posts = []
            for code, sound_id in sorted(SOUND_TABLE.items()):
                sound = bank_sound(sound_id)
                hold = 0.5 if code == LOOPED_CODE else sound.duration + 0.15 + LATE
                posts.append((code, sound, self.play(recorder, proc, code, hold) - 0.03, hold))
                if code == LOOPED_CODE:
                    self.play(recorder, proc, STOP_CODE, 0.15 + LATE)
            recording = recorder.stop()
        for code, sound, at, hold in posts:
            with self.subTest(code=code, sound=os.path.basename(sound.path)):
                # From the onset on: until then the previous sound may still play.
                first = "right" if sound.side == "right" else "left"
                onset = recording.onset(first, at)
                self.assertIsNotNone(onset)
                self.assertLess(onset, at + 0.03 + LATE)
                for side in ("left", "right"):
                    heard = recording.loud_span(side, onset, at + hold)
                    expected = sound.loud[side]
                    if expected is None:
                        # From 10 ms after the onset, so that the onset need not be exact.
                        self.assertIsNone(recording.loud_span(side, onset + 0.01, at + hold), side)
                        continue
                    self.assertIsNotNone(heard, side)
                    length = heard[1] - heard[0]
                    if code == LOOPED_CODE:
                        self.assertGreater(length, 2 * sound.duration)
                    else:
                        # The recording is at twice the rate: allow a few ms for the resampler.
                        # A loaded machine stretches or shortens a sound by some
                        # tens of ms (a stream that waited, a recorder that did);
                        # a cut or a repeat changes it by more.
                        self.assertAlmostEqual(length, expected[1] - expected[0],
                                               delta=max(0.1, 0.25 * (expected[1] - expected[0])))

    def test_six_players_from_one_image_sound_together(self):
        # Each round all six start Drum Roll; then all but one are stopped, and
        # that one must play on through the others' starts and stops.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        image = os.path.join(folder, TEMP_FILE)
        shutil.copy(PLAYER, image)
        procs = [self.player(cwd=folder, image=image) for _ in range(6)]
        for keeper in range(6):
            with self.subTest(keeper=keeper), Recorder() as recorder:
                for proc in procs:
                    post_code(proc.pid, LOOPED_CODE)
                time.sleep(0.4)
                for proc in procs:
                    if proc is not procs[keeper]:
                        post_code(proc.pid, STOP_CODE)
                others_stopped = recorder.at()
                time.sleep(0.4 + LATE)
                stop = self.play(recorder, procs[keeper], STOP_CODE, 0.3 + LATE)
                recording = recorder.stop()
                # Cut by another's stop, it would be silent long before its own.
                self.assertGreater(recording.peak("left", stop - 0.2, stop), 5000,
                                   (others_stopped, stop, recording.sounding("left")))
                self.assertLess(recording.peak("left", stop + LATE), QUIET)
        for proc in procs:
            self.assertTrue(post(proc.pid, WM_QUIT, 0))
        self.assertEqual([proc.wait(timeout=5) for proc in procs], [0] * 6)

    def test_on_pipewire_a_native_stream_active_only_while_in_use(self):
        if not ON_PIPEWIRE:
            self.skipTest("the sound server is not PipeWire")

        def player_nodes():
            # The objects as they are, then maybe changes since: the first part is enough.
            dump = subprocess.run(["pw-dump"], capture_output=True, text=True, check=True).stdout
            objects = [o for o in json.JSONDecoder().raw_decode(dump)[0] if o.get("info")]
            clients = [o["id"] for o in objects if o["info"]["props"].get("application.process.id") == proc.pid]
            return [(o["info"]["props"].get("node.latency"), o["info"]["state"]) for o in objects
                    if o.get("type") == "PipeWire:Interface:Node" and o["info"]["props"].get("client.id") in clients]

        proc = self.player()
        self.assertEqual(player_nodes(), [])  # nothing before the first start
        post_code(proc.pid, 104)
        self.assertTrue(wait_until(lambda: player_nodes() == [(NODE_LATENCY, "running")], 2, 0.1))
        start = time.monotonic()
        # Still running for a few seconds after the sound; then idle, at no cost.
        time.sleep(2)
        self.assertTrue(post_code(proc.pid, KEEPALIVE))
        self.assertEqual(player_nodes(), [(NODE_LATENCY, "running")])
        self.assertTrue(wait_until(lambda: post_code(proc.pid, KEEPALIVE) and player_nodes() == [(NODE_LATENCY, "idle")], 6,
                                   0.5))
        self.assertGreater(time.monotonic() - start, 3)
        post_code(proc.pid, 4)
        self.assertTrue(wait_until(lambda: player_nodes() == [(NODE_LATENCY, "running")], 2, 0.1))

    def test_a_stop_leaves_nothing_for_the_next_start(self):
        # Cymbal (left) stopped 0.3 s in; a while later Hi-Hat Close (right
        # only): nothing of the cymbal may sound again on the left. A trace
        # is a burst of its own after the stop, or one beside the next
        # start; a stop that a busy sound server takes up late only makes the
        # cymbal's one burst longer. Told by the order of what sounds, not by
        # the clock: an overloaded machine's recorder can lose a fragment,
        # or the server stall, and move what follows by a few hundred ms.
        # Stretches of the left closer than JOINED are one burst: a hole in
        # a loaded graph's recording splits one, and a trace comes with the
        # next start, LATE and more after the stop.
        trials = 16
        proc = self.player()
        with Recorder() as recorder:
            for _ in range(trials):
                self.play(recorder, proc, 8, 0.3)
                self.play(recorder, proc, STOP_CODE, 0.3 + LATE)
                self.play(recorder, proc, 4, 0.3)
            recording = recorder.stop()
        left = []
        for start, end in recording.sounding("left"):
            if left and start - left[-1][1] < JOINED:
                left[-1] = (left[-1][0], end)
            else:
                left.append((start, end))
        self.assertEqual(len(left), trials, "one cymbal burst a trial, no trace: %r" % left)
        for i, (start, end) in enumerate(left):
            with self.subTest(trial=i):
                hat_onset = recording.onset("right", start)
                self.assertIsNotNone(hat_onset, "no hat after the cymbal")
                self.assertLess(end, hat_onset, "the cymbal sounds on beside the hat")
                if i + 1 < trials:
                    self.assertLess(hat_onset, left[i + 1][0], "no hat between two cymbals")

    def test_a_start_that_cannot_make_its_thread_fails_and_the_loop_goes_on(self):
        # A process limit of one, so the sound thread cannot be made (root is
        # not held to the limit: the player then runs as nobody, and so does
        # what sets its limit and posts to it). The server, PulseAudio's or
        # PipeWire's, takes connections and never answers: past its thread a
        # start says NO DRIVER, in bounded time.
        as_user = AS_NOBODY + ["--"] if os.geteuid() == 0 else []
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        if as_user:
            os.chown(folder, NOBODY, NOBODY)
        mute = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(mute.close)
        mute.bind(os.path.join(folder, "pipewire-0"))
        os.chmod(os.path.join(folder, "pipewire-0"), 0o777)
        mute.listen(8)
        env = dict(os.environ, XDG_RUNTIME_DIR=folder, HOME=folder)
        for name in ("DISPLAY", "PIPEWIRE_REMOTE", "PULSE_SERVER"):
            env.pop(name, None)
        for pulse_server in ("unix:" + os.path.join(folder, "pipewire-0"), None):
            with self.subTest(pulse_server=pulse_server):
                if pulse_server:
                    env["PULSE_SERVER"] = pulse_server
                else:
                    env.pop("PULSE_SERVER")
                proc = subprocess.Popen(as_user + [PLAYER], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.players.append(proc)

                def post_as_player(message, wparam):
                    return subprocess.run(as_user + [POSTMSG, str(proc.pid), str(message), str(wparam), "0"],
                                          env=env, stderr=subprocess.DEVNULL).returncode == 0

                self.assertTrue(wait_until(lambda: post_as_player(WM_USER, KEEPALIVE), 5))
                limit = as_user + ["prlimit", "--pid", str(proc.pid), "--nproc"]
                hard = subprocess.run(limit + ["--raw", "--noheadings", "--output=HARD"], check=True,
                                      capture_output=True, text=True).stdout.strip()
                subprocess.run(limit[:-1] + ["--nproc=1:"], check=True)
                for reason in (b"NO MEMORY", b"NO DRIVER"):
                    start = time.monotonic()
                    self.assertTrue(post_as_player(WM_USER, 0))
                    # The sound libraries may say more; the player's own lines are these.
                    errors = []
                    wait_until(lambda: errors.extend(line for line in read_available(proc.stderr).splitlines()
                                                     if line.startswith(b"erreur")) or errors, 6)
                    self.assertEqual(errors, [b"erreur: " + reason])
                    self.assertLess(time.monotonic() - start, 4.0)
                    # The next start makes its thread after all.
                    subprocess.run(limit[:-1] + ["--nproc=%s:" % hard], check=True)
                self.assertTrue(post_as_player(WM_QUIT, 0))
                self.assertEqual(proc.wait(timeout=5), 0)

    def unreachable_server(self):
        """A player whose sound server is a socket that nobody listens on
        (connections are refused), reached through a link that the test can
        point at the real server; no display, so its error boxes go to stderr."""
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        dead = os.path.join(folder, "dead")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.bind(dead)
        link = os.path.join(folder, "server")
        os.symlink(dead, link)
        env = dict(os.environ, PULSE_SERVER="unix:" + link)
        env.pop("DISPLAY", None)
        return self.player(env=env), link

    def expect_errors(self, proc, count):
        errors = []
        wait_until(lambda: errors.extend(read_available(proc.stderr).splitlines()) or len(errors) >= count, 3)
        self.assertEqual(errors, [b"erreur: NO DRIVER"] * count)

    def test_no_sound_server_reports_and_ends_by_its_idle_limit(self):
        proc, _ = self.unreachable_server()
        start = time.monotonic()
        for code in (0, 104, 44):
            post_code(proc.pid, code)
        self.expect_errors(proc, 3)
        self.assertLess(time.monotonic() - start, 3.0)  # no failed start waits for a server
        self.assertTrue(alive(proc.pid))
        self.assertEqual(proc.wait(timeout=20), 0)
        # 512 polls of 10 ms or more each; ended by the limit, not later than a loaded machine keeps it.
        self.assertGreater(time.monotonic() - start, 5.0)
        self.assertLess(time.monotonic() - start, 15.0)
        self.assertEqual(read_available(proc.stderr), b"")

    def test_a_start_after_a_failed_one_connects_again(self):
        proc, link = self.unreachable_server()
        post_code(proc.pid, 0)
        self.expect_errors(proc, 1)
        os.remove(link)
        os.symlink(os.environ["PULSE_SERVER"].removeprefix("unix:"), link)
        with Recorder() as recorder:
            at = self.play(recorder, proc, 104, 0.3 + LATE)
            recording = recorder.stop()
        self.assertGreater(recording.peak("left", at, at + 0.3 + LATE), 5000)
        self.assertTrue(post(proc.pid, WM_QUIT, 0))
        self.assertEqual(proc.wait(timeout=5), 0)
        self.assertEqual(read_available(proc.stderr), b"")

    def test_a_server_that_never_answers_counts_as_none(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        mute = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(mute.close)
        mute.bind(os.path.join(folder, "mute"))
        mute.listen(8)  # takes connections and says nothing
        env = dict(os.environ, PULSE_SERVER="unix:" + os.path.join(folder, "mute"))
        env.pop("DISPLAY", None)
        proc = self.player(env=env)
        start = time.monotonic()
        post_code(proc.pid, 0)
        errors = []
        wait_until(lambda: errors.extend(read_available(proc.stderr).splitlines()) or errors, 6)
        self.assertEqual(errors, [b"erreur: NO DRIVER"])
        self.assertLess(time.monotonic() - start, 4.0)
        self.assertTrue(post(proc.pid, WM_QUIT, 0))
        self.assertEqual(proc.wait(timeout=5), 0)


if __name__ == "__main__":
    unittest.main()
