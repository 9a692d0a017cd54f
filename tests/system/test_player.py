"""The channel player as a real process on the real null sink, recorded."""
import os
import shutil
import socket
import tempfile
import time
import unittest

from support.names import KEEPALIVE, LOOPED_CODE, PLAYER, RATE, SOUND_TABLE, STOP_CODE, TEMP_FILE, WM_QUIT
from support.proc import alive, read_available, wait_until
from support.programs import post, post_code, start_player
from support.sound import Recorder, bank_sound

QUIET = 300  # a side that plays nothing stays below this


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
        proc = self.player()
        with Recorder() as recorder:
            posts = [(code, self.play(recorder, proc, code, 0.3)) for code in (104, 4, 0)]
            recording = recorder.stop()
        for (code, at), expected in zip(posts, ("left", "right", "both")):
            with self.subTest(code=code):
                window = (at, at + 0.28)
                left, right = recording.peak("left", *window), recording.peak("right", *window)
                self.assertGreater(max(left, right), 5000)
                if expected == "left":
                    self.assertLess(right, QUIET)
                elif expected == "right":
                    self.assertLess(left, QUIET)
                else:
                    self.assertGreater(min(left, right), 5000)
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
                if cuts:
                    self.assertLess(span[1], cut + 0.03)
                else:
                    self.assertGreater(span[1] - onset, cymbal - 0.03)

    def test_drum_roll_loops_until_a_sound_step(self):
        roll = bank_sound(1031).duration
        proc = self.player()
        # A keepalive neither ends nor restarts it; Hi-Hat Close (right only) replaces it.
        for follow in (4, STOP_CODE):
            with self.subTest(follow=follow), Recorder() as recorder:
                start = self.play(recorder, proc, LOOPED_CODE, 0.5)
                post_code(proc.pid, KEEPALIVE)
                time.sleep(0.5)
                stop = self.play(recorder, proc, follow, 0.4)
                recording = recorder.stop()
                onset = recording.onset("left", start)
                self.assertIsNotNone(onset)
                # Sounding on both sides, without a gap, for five times its length.
                spans = [s for s in recording.sounding("left") if s[1] > onset]
                self.assertGreater(spans[0][1] - onset, 4.5 * roll)
                self.assertLess(recording.peak("left", stop + 0.05), QUIET)
                self.assertGreater(recording.peak("right", stop - 0.3, stop), 5000)
                if follow == 4:
                    self.assertGreater(recording.peak("right", stop, stop + 0.1), 5000)
                self.assertLess(recording.peak("right", stop + 0.1), QUIET)

    def test_every_row_plays_its_own_sound(self):
        # Each sound alone, 150 ms of silence around it; its window in the
        # recording starts a little early, since the recording's clock is only
        # known to within some ms.
        proc = self.player()
        with Recorder() as recorder:
            posts = []
            for code, sound_id in sorted(SOUND_TABLE.items()):
                sound = bank_sound(sound_id)
                hold = 0.5 if code == LOOPED_CODE else sound.duration + 0.15
                posts.append((code, sound, self.play(recorder, proc, code, hold) - 0.03, hold))
                if code == LOOPED_CODE:
                    self.play(recorder, proc, STOP_CODE, 0.15)
            recording = recorder.stop()
        for code, sound, at, hold in posts:
            with self.subTest(code=code, sound=os.path.basename(sound.path)):
                # From the onset on: until then the previous sound may still play.
                first = "right" if sound.side == "right" else "left"
                onset = recording.onset(first, at)
                self.assertIsNotNone(onset)
                self.assertLess(onset, at + 0.08)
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
                        self.assertAlmostEqual(length, expected[1] - expected[0], delta=0.006)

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
                time.sleep(0.4)
                stop = self.play(recorder, procs[keeper], STOP_CODE, 0.3)
                recording = recorder.stop()
                spans = [s for s in recording.sounding("left") if s[0] < others_stopped < s[1]]
                self.assertEqual(len(spans), 1, (others_stopped, stop, recording.sounding("left")))
                self.assertGreater(spans[0][1], stop - 0.02)
                self.assertLess(recording.peak("left", stop + 0.05), QUIET)
        for proc in procs:
            self.assertTrue(post(proc.pid, WM_QUIT, 0))
        self.assertEqual([proc.wait(timeout=5) for proc in procs], [0] * 6)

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
        self.assertLess(time.monotonic() - start, 1.0)  # each failed start is quick
        self.assertTrue(alive(proc.pid))
        self.assertEqual(proc.wait(timeout=10), 0)
        self.assertAlmostEqual(time.monotonic() - start, 5.12, delta=0.6)
        self.assertEqual(read_available(proc.stderr), b"")

    def test_a_start_after_a_failed_one_connects_again(self):
        proc, link = self.unreachable_server()
        post_code(proc.pid, 0)
        self.expect_errors(proc, 1)
        os.remove(link)
        os.symlink(os.environ["PULSE_SERVER"].removeprefix("unix:"), link)
        with Recorder() as recorder:
            at = self.play(recorder, proc, 104, 0.3)
            recording = recorder.stop()
        self.assertGreater(recording.peak("left", at, at + 0.3), 5000)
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
