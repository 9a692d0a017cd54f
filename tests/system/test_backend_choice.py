"""Which sound server a player plays on, with PULSE_SERVER unset.

Under scripts/with-servers (PulseAudio plays): a bare PipeWire daemon beside
it, with no session manager and so no sink, as some desktops run one for
screen sharing; and a PipeWire socket that takes connections and never
answers. Either way a press is heard on PulseAudio, in its own window.
Under tests/support/with-pipewire (PipeWire has its own sink): the player
plays on a native PipeWire stream.
"""
import json
import os
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from support.proc import wait_until
from support.programs import post_code, start_player
from support.sound import Recorder, heard

BASS_DRUM_CODE, BASS_DRUM = 0, 1000
# A press is heard within this of its post. The faults these tests stand
# for cost a press about 2 s (a PipeWire that never answers) or all of it.
WINDOW_S = 0.6
ON_PIPEWIRE = "PipeWire" in subprocess.run(["pactl", "info"], capture_output=True, text=True).stdout
RUNTIME = os.environ.get("XDG_RUNTIME_DIR", "")
PIPEWIRE_SOCKET = os.path.join(RUNTIME, "pipewire-0")
NATIVE_LATENCY = "64/48000"  # what the player's native stream asks for


def desktop_env():
    """The player's environment on a desktop: no PULSE_SERVER, the servers found at their sockets."""
    env = dict(os.environ)
    env.pop("PULSE_SERVER", None)
    env.pop("PIPEWIRE_REMOTE", None)
    return env


@unittest.skipIf(ON_PIPEWIRE, "PulseAudio plays here only under scripts/with-servers")
class PulseAudioDesktopTest(unittest.TestCase):
    def setUp(self):
        self.assertFalse(os.path.exists(PIPEWIRE_SOCKET), "a PipeWire socket is left over")
        self.cleanups = []

    def tearDown(self):
        for cleanup in reversed(self.cleanups):
            cleanup()
        if os.path.exists(PIPEWIRE_SOCKET):
            os.unlink(PIPEWIRE_SOCKET)
        for lock in (PIPEWIRE_SOCKET + ".lock",):
            if os.path.exists(lock):
                os.unlink(lock)

    def player(self):
        proc = start_player(env=desktop_env())

        def end():
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
        self.cleanups.append(end)
        return proc

    def assert_presses_heard_on_pulseaudio(self):
        proc = self.player()
        with Recorder() as recorder:
            posts = []
            for _ in range(3):  # the first press chooses the backend; the others play on it
                posts.append(recorder.at())
                self.assertTrue(post_code(proc.pid, BASS_DRUM_CODE))
                time.sleep(WINDOW_S + 0.2)
            recording = recorder.stop()
        for i, at in enumerate(posts):
            with self.subTest(press=i):
                self.assertEqual(heard(recording, at, [BASS_DRUM], within_s=WINDOW_S), ("both", BASS_DRUM))

    def test_a_pipewire_daemon_without_a_sink_leaves_pulseaudio_playing(self):
        log = tempfile.TemporaryFile()
        daemon = subprocess.Popen(["pipewire"], stdout=log, stderr=log, env=desktop_env())

        def end():
            daemon.terminate()
            daemon.wait()
            log.close()
        self.cleanups.append(end)
        self.assertTrue(wait_until(lambda: os.path.exists(PIPEWIRE_SOCKET), 10), "pipewire made no socket")
        # The daemon answers: it is there, and has no sink.
        self.assertTrue(wait_until(lambda: subprocess.run(["pw-cli", "info", "0"], capture_output=True,
                                                          env=desktop_env()).returncode == 0, 10))
        self.assert_presses_heard_on_pulseaudio()

    def test_a_pipewire_socket_that_never_answers_costs_the_first_press_nothing(self):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(PIPEWIRE_SOCKET)
        listener.listen(16)
        held, stop = [], threading.Event()

        def accept():  # takes every connection and says nothing
            listener.settimeout(0.1)
            while not stop.is_set():
                try:
                    held.append(listener.accept()[0])
                except socket.timeout:
                    pass

        thread = threading.Thread(target=accept)
        thread.start()

        def end():
            stop.set()
            thread.join()
            for connection in held:
                connection.close()
            listener.close()
        self.cleanups.append(end)
        self.assert_presses_heard_on_pulseaudio()
        self.assertTrue(held, "the player never tried the PipeWire socket")


@unittest.skipUnless(ON_PIPEWIRE, "PipeWire plays here only under tests/support/with-pipewire")
class PipeWireDesktopTest(unittest.TestCase):
    def test_pipewire_with_a_sink_is_played_on_natively(self):
        proc = start_player(env=desktop_env())
        try:
            self.assertTrue(post_code(proc.pid, BASS_DRUM_CODE))

            def player_nodes():
                """(node.latency, protocol) of each node that the player's clients made."""
                dump = subprocess.run(["pw-dump"], capture_output=True, text=True, check=True).stdout
                objects = json.JSONDecoder().raw_decode(dump)[0]
                props = {o["id"]: (o["type"], o.get("info", {}).get("props", {})) for o in objects}
                clients = {i: p.get("pipewire.protocol") for i, (t, p) in props.items()
                           if t.endswith("Client") and p.get("application.process.id") == proc.pid}
                return [(p.get("node.latency"), clients[p["client.id"]]) for t, p in props.values()
                        if t.endswith("Node") and p.get("client.id") in clients]

            self.assertTrue(wait_until(player_nodes, 5, 0.1), "the player made no node")
            self.assertEqual(player_nodes(), [(NATIVE_LATENCY, "protocol-native")])
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()


if __name__ == "__main__":
    unittest.main()
