"""kl-send and its members' datagrams: invitations (new, repeated, changed
sink, without arguments, from strangers), uninvitations, the format of a
member's own source, and peer pings with their rate limit and tokens."""

import re
import time
import unittest

from klfake import (OPUS_APPLICATION_AUDIO, OPUS_APPLICATION_VOIP, codec_settings,
                    format_msg, osc_message, rec_token, send_token)
from test_send_group import WAIT, fake_peer, joined_sender, ping_bytes

QUIET = 1.0  # how long "nothing more arrives" is watched


def addresses(msgs):
    return [m.address for m in msgs]


def wait_salt(prog, nick, word, sink, start=0):
    m = prog.wait_stderr(re.compile(r"Peer %s %s: sink=%d src=%d salt=(-?\d+)\n"
                                     % (nick, word, sink, sink)), timeout=WAIT, start=start)
    return int(m.group(1)), m.end()


class Invitations(unittest.TestCase):
    def test_invitation_lifecycle(self):
        srv, conn, prog, (bob,), token = joined_sender(
            self, [("bob", rec_token())],
            extra=["-c", "2", "-b", "64", "-R", "32", "-V", "-F", "10"])
        settings = codec_settings(2, 32000, OPUS_APPLICATION_VOIP)

        bob.invite(0, 7)
        salt, pos = wait_salt(prog, "bob", "connected", 7)
        fmt = bob.expect("/aoo/sink/7/format", WAIT)
        self.assertEqual(fmt.raw, format_msg(7, 7, salt, channels=2, frame_size=480,
                                             settings=settings))
        prog.wait_stderr("Sent format to bob (sink=7 src=7 salt=%d)\n" % salt, timeout=WAIT)

        # The same invitation again changes nothing.
        bob.invite(0, 7)
        later = bob.recv_all(QUIET)
        self.assertNotIn("/aoo/sink/7/format", addresses(later))
        # Remote source 0 is never uninvited.
        self.assertFalse([a for a in addresses(later) if a.endswith("/uninvite")])
        self.assertEqual(prog.count_stderr("Peer bob connected"), 1)

        bob.invite(0, 8)
        salt8, pos = wait_salt(prog, "bob", "sink changed", 8, pos)
        self.assertNotEqual(salt8, salt)
        self.assertEqual(bob.expect("/aoo/sink/8/format", WAIT).raw,
                         format_msg(8, 8, salt8, channels=2, frame_size=480, settings=settings))

        # Without arguments the sink is 0: connected, but nothing to send to.
        bob.send("/aoo/src/0/invite", ",")
        wait_salt(prog, "bob", "sink changed", 0, pos)
        self.assertFalse([a for a in addresses(bob.recv_all(QUIET)) if a.endswith("/format")])

        bob.uninvite(0, 0)
        prog.wait_stderr("Uninvited by peer bob, stopping audio\n", timeout=WAIT)
        self.assertTrue(prog.running())

    def test_members_sources_are_uninvited(self):
        srv, conn, prog, (bob,), token = joined_sender(self, [("bob", rec_token())])
        uninvite5 = osc_message("/aoo/src/5/uninvite", ",i", 7)
        bob.invite(5, 7)
        bob.expect("/aoo/sink/7/format", WAIT)
        # At once after the format, and once more at the next pass.
        self.assertEqual(bob.expect("/aoo/src/5/uninvite", WAIT).raw, uninvite5)
        self.assertEqual(bob.expect("/aoo/src/5/uninvite", WAIT).raw, uninvite5)
        # The line may reach stderr a moment after its datagram.
        line = "kl-send: uninviting peer bob (remote_source_id=5)\n"
        first = prog.wait_stderr(line, timeout=WAIT)
        prog.wait_stderr(line, timeout=WAIT, start=first.end())

        # The format of bob's own source names the source to stop.
        bob.send_raw(format_msg(101, 55, 1234))
        self.assertEqual(bob.expect("/aoo/src/55/uninvite", WAIT).raw,
                         osc_message("/aoo/src/55/uninvite", ",i", 7))
        # Two more passes: no repetition before the 300 s sweep.
        later = addresses(bob.recv_all(7.0))
        self.assertFalse([a for a in later if a.endswith("/uninvite")], later)
        self.assertIn("/aoo/sink/7/ping", later)

    def test_invitation_from_a_stranger(self):
        srv, conn, prog, _, token = joined_sender(self, [("bob", rec_token())])
        stranger = fake_peer(self, "stranger")
        stranger.target = srv.program_addr()
        for source_id in (102, 103):
            stranger.invite(3, 9)
            prog.wait_stderr("kl-send: invite from unknown peer 127.0.0.1:%d (source_id=3), "
                             "sending format anyway\n" % stranger.port, timeout=WAIT)
            fmt, un = stranger.recv(WAIT), stranger.recv(WAIT)
            self.assertEqual(fmt.address, "/aoo/sink/3/format")
            salt = fmt.args[2]
            self.assertEqual(fmt.raw, format_msg(3, source_id, salt, channels=1, frame_size=960,
                                                 settings=codec_settings(1, 16000,
                                                                         OPUS_APPLICATION_AUDIO)))
            self.assertEqual(un.raw, osc_message("/aoo/src/3/uninvite", ",i", source_id))
        # No row was made: every ping is answered.
        for _ in range(2):
            stranger.peer_ping(rec_token())
        self.assertEqual([stranger.expect("/aoo/peer/ping", WAIT).raw for _ in range(2)],
                         [ping_bytes(token)] * 2)
        self.assertNotIn("Peer stranger", prog.stderr_text())


class Pings(unittest.TestCase):
    def test_ping_answers_and_tokens(self):
        srv, conn, prog, (bob,), token = joined_sender(self, [("bob", rec_token())],
                                                       extra=["--debug"])
        stranger = fake_peer(self, "stranger")
        stranger.target = srv.program_addr()

        # A member is answered at most once a second; ten pings in a burst
        # span at most two seconds.
        for _ in range(10):
            bob.peer_ping(rec_token())
        answers = [m for m in bob.recv_all(1.5) if m.address == "/aoo/peer/ping"]
        self.assertIn(len(answers), (1, 2))
        self.assertEqual(answers[0].raw, ping_bytes(token))
        prog.wait_stderr("udp: /aoo/peer/ping from 127.0.0.1:%d\n" % bob.port, timeout=WAIT)

        # A stranger is answered every time, unless it is another sender.
        for _ in range(3):
            stranger.peer_ping(rec_token())
        stranger.peer_ping(send_token())
        got = stranger.recv_all(QUIET)
        self.assertEqual([m.raw for m in got], [ping_bytes(token)] * 3)
        self.assertNotIn("identified as kl-send", prog.stderr_text())

        # A negative token marks bob as another sender: no answer, and his
        # invitations are ignored from now on.
        time.sleep(1.1)  # past bob's rate limit, so a wrong answer would show
        bob.peer_ping(send_token())
        bob.peer_ping(send_token())
        prog.wait_stderr("Peer bob identified as kl-send via ping token, ignoring\n",
                         timeout=WAIT)
        bob.drain()  # re-invitations sent before he was known as a sender
        bob.invite(0, 7)
        later = addresses(bob.recv_all(QUIET * 2))
        self.assertNotIn("/aoo/peer/ping", later)
        self.assertNotIn("/aoo/sink/7/format", later)
        self.assertEqual(prog.count_stderr("identified as kl-send"), 1)
        self.assertNotIn("Peer bob connected", prog.stderr_text())


if __name__ == "__main__":
    unittest.main()
