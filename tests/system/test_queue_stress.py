"""A player's queue under load and under attack: a flood of every kind of
message through PostThreadMessageA, and datagrams from another local user
aimed straight at the queue's socket."""
import os
import subprocess
import time
import unittest

from support.names import AS_NOBODY, FLOOD, KEEPALIVE, POSTMSG, WM_QUIT, WM_USER
from support.proc import alive, descriptor_count, socket_paths, status_kb
from support.programs import start_player

CLASSES = 14 * 261  # flood.cpp: every message id with every wParam class once
FLOOD_POSTS = 100_000
FLOODS = 5  # at most: a pool fills within a few floods, a leak grows in every one
FLAT_KB = 128  # a flood that grows anonymous memory by less holds no leak (1.3 bytes a post)
POOL_KB = 2048  # what pools may take at the most over FLOODS floods (4 bytes a post)


def memory_kb(pid):
    """Resident memory of a process: VmRSS but for the sound server's shared
    pool (RssShmem, of a fixed size, which quick starts of whole sounds fill),
    and its anonymous part, in kB."""
    return status_kb(pid, "VmRSS") - status_kb(pid, "RssShmem"), status_kb(pid, "RssAnon")


def quiet_player(env_changes=None):
    """A player with no display, so that any box it shows goes to stderr and
    cannot hold its loop."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update(env_changes or {})
    return start_player(env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def flood(pid, count, quit_code=None):
    command = [FLOOD, str(pid), str(count)] + ([] if quit_code is None else [str(quit_code)])
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError("flood failed: %s" % done.stderr.strip())
    return done.stdout.strip()


class Flood(unittest.TestCase):

    def test_a_hundred_thousand_messages_of_every_kind(self):
        player = quiet_player()
        try:
            flood(player.pid, CLASSES)  # every class once, so that whatever is made once is made
            time.sleep(0.3)
            (rss_first, anon_first), fds_before = memory_kb(player.pid), descriptor_count(player.pid)
            # The sound server's shared pool and the allocator's arenas may
            # fill over the first floods and then stay; a leak, even of a few
            # bytes a message, grows as much in every flood. So the floods go
            # on until one leaves anonymous memory flat, FLOODS at most.
            grown = []
            while len(grown) < FLOODS and (not grown or grown[-1][1] >= FLAT_KB):
                rss_before, anon_before = memory_kb(player.pid)
                figures = flood(player.pid, FLOOD_POSTS)
                time.sleep(0.3)
                self.assertTrue(alive(player.pid), "the player ended during the flood")
                rss_after, anon_after = memory_kb(player.pid)
                grown.append((rss_after - rss_before, anon_after - anon_before))
                print("\n    %d posts: %s; VmRSS %d -> %d kB, of it anonymous %d -> %d kB"
                      % (FLOOD_POSTS, figures, rss_before, rss_after, anon_before, anon_after), end="")
            fds_after = descriptor_count(player.pid)
            print("\n    over %d floods: VmRSS %d -> %d kB, anonymous %d -> %d kB; descriptors %d -> %d"
                  % (len(grown), rss_first, rss_after, anon_first, anon_after, fds_before, fds_after))
            self.assertEqual(fds_after, fds_before)
            # Flat at the end, or, where pools still filled in every flood,
            # less over them all than a leak of even a few bytes a message
            # would take (one allocation a message takes 32 bytes or more).
            rss_grown, anon_grown = grown[-1]
            self.assertTrue(anon_grown < FLAT_KB or anon_after - anon_first < POOL_KB,
                            "anonymous memory grew in each of %d floods, by %r kB"
                            % (len(grown), [anon for _, anon in grown]))
            self.assertLess(rss_grown, 4096)
            flood(player.pid, 0, quit_code=42)  # the quit waits behind whatever is queued
            self.assertEqual(player.wait(10), 42)
        finally:
            if player.poll() is None:
                player.kill()
                player.wait()


# Sends, for SECONDS, datagrams shaped as the queue's records straight to the
# queue's socket: a quit with wParam 9, a keepalive, a quit carrying a
# descriptor, a quit with credentials claiming another user, a quit padded
# past the record's size. Prints how many went out and how many the kernel
# refused. The record is the one the layer sends: magic, message, wParam,
# lParam.
HOSTILE = r"""
import os, socket, struct, sys, time
address, seconds = sys.argv[1], float(sys.argv[2])
WM_QUIT, WM_USER, KEEPALIVE = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
def record(message, wparam):
    return struct.pack("<IIQq", 0x50414451, message, wparam, 0)
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
null = os.open("/dev/null", os.O_RDONLY)
sent = refused = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for data, ancillary in [
        (record(WM_QUIT, 9), []),
        (record(WM_USER, KEEPALIVE), []),
        (record(WM_QUIT, 9), [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", null) * 8)]),
        (record(WM_QUIT, 9), [(socket.SOL_SOCKET, socket.SCM_CREDENTIALS, struct.pack("iII", os.getpid(), 0, 0))]),
        (record(WM_QUIT, 9) + b"\0" * 1000, []),
    ]:
        try:
            s.sendmsg([data], ancillary, 0, address)
            sent += 1
        except OSError:
            refused += 1
    time.sleep(0.05)
print(sent, refused)
"""


class OtherUser(unittest.TestCase):

    def hostile(self, pid, seconds, as_nobody=True):
        (address,) = socket_paths(pid)
        command = (AS_NOBODY if as_nobody else []) + ["/usr/bin/python3", "-c", HOSTILE,
                                                      address, str(seconds),
                                                      str(WM_QUIT), str(WM_USER), str(KEEPALIVE)]
        return subprocess.Popen(command, stdout=subprocess.PIPE, text=True)

    def test_posts_from_another_user_are_never_taken(self):
        # The same datagrams from the player's own user are taken: the first
        # quit ends it with 9. This shows that the records are well formed.
        own = quiet_player()
        try:
            sender = self.hostile(own.pid, 0.01, as_nobody=False)
            sender.communicate(timeout=10)
            self.assertEqual(own.wait(5), 9)
        finally:
            if own.poll() is None:
                own.kill()
                own.wait()

        player = quiet_player()
        last_own_post = time.monotonic()
        try:
            descriptors = descriptor_count(player.pid)
            # Through the layer, another user's post cannot even name this queue.
            through_layer = subprocess.run(AS_NOBODY + [POSTMSG, str(player.pid), str(WM_QUIT), "9"],
                                           capture_output=True, text=True)
            self.assertNotEqual(through_layer.returncode, 0)
            # Straight at the socket: quits, keepalives, descriptors and forged
            # credentials, for longer than the idle limit.
            sender = self.hostile(player.pid, 7)
            time.sleep(1.0)
            self.assertTrue(alive(player.pid), "a quit from another user was taken")
            self.assertEqual(descriptor_count(player.pid), descriptors, "a passed descriptor was kept")
            # The other user's keepalives do not keep it alive either: it ends by
            # its idle limit, with status 0, not 9.
            self.assertEqual(player.wait(10), 0)
            idle = time.monotonic() - last_own_post
            out, _ = sender.communicate(timeout=15)
            sent, refused = map(int, out.split())
            print("\n    other user: %d datagrams sent, %d refused by the kernel; player ended %.2f s "
                  "after its last own post" % (sent, refused, idle))
            self.assertGreater(sent + refused, 0)
            self.assertGreater(idle, 5.0)
            self.assertLess(idle, 6.5)
        finally:
            if player.poll() is None:
                player.kill()
                player.wait()


if __name__ == "__main__":
    unittest.main()
