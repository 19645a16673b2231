"""kl-rec and the connection server: finding the target during the join wait
and later, its leave and rejoin, the re-invitations while no data comes, the
time limit, refusals, the password file and the loss of the server.

The helpers at the top are shared by the other test_rec_* files."""

import contextlib
import hashlib
import re
import time
import unittest

from klfake import (HOST, FakePeer, FakeServer, OpusEncoder, Program, opus_layout, rec_token,
                    sine_s16)

WAIT = 15.0  # generous: the programs may run under TSan on a loaded machine
TARGET = "bob"
GROUP = "quoral"


class Rec:
    """One kl-rec run against a fake server, with the fake target peer."""

    def __init__(self, stack, *args, target_in_join=True, members=(), debug=False, wrap=None):
        """wrap: (interpreter, arguments...) that runs kl-rec itself, given
        kl-rec's arguments after its own."""
        self.srv = stack.enter_context(FakeServer())
        self.peer = stack.enter_context(FakePeer(name="target"))
        self.token = rec_token() + 7
        extra = ["--debug"] if debug else []
        argv = ["-s", HOST, "-p", self.srv.port, "-N", TARGET] + extra + list(args)
        if wrap is None:
            self.prog = stack.enter_context(Program("kl-rec", *argv))
        else:
            self.prog = stack.enter_context(
                Program("kl-rec", *wrap[1:], *argv, path=wrap[0]))
        self.conn = self.srv.accept(timeout=WAIT)
        self.conn.accept_login(timeout=WAIT)
        notices = [(GROUP, TARGET, HOST, self.peer.port, self.token)] if target_in_join else []
        notices += [(GROUP, nick, HOST, p.port, tok) for nick, p, tok in members]
        self.conn.accept_join(notices_before=notices, timeout=WAIT)
        self.listening = self.prog.wait_stderr(
            re.compile(r"kl-rec: listening \(sink_id=(-?\d+)\)\n"), timeout=WAIT)
        self.peer.target = self.srv.program_addr()
        self.err_pos = self.listening.end()

    def line(self, pattern, timeout=WAIT):
        """Wait for a stderr line after the previous one; returns the match."""
        rx = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        m = self.prog.wait_stderr(rx, timeout=timeout, start=self.err_pos)
        self.err_pos = m.end()
        return m

    def expect_invite(self, peer=None, timeout=WAIT):
        """The peer ping, then the invite right after it; returns the id."""
        p = peer or self.peer
        ping = p.expect("/aoo/peer/ping", timeout)
        inv = p.recv(timeout)
        if len(ping.raw) != 28 or (inv.address, inv.tags) != ("/aoo/src/0/invite", ",ii") \
                or inv.args[1] != 1:
            raise AssertionError("not a ping and an invite: %r, %r" % (ping, inv))
        return inv.args[0]

    def stop(self, timeout=WAIT):
        """SIGINT, then the exit status."""
        self.prog.interrupt()
        return self.prog.wait(timeout)


def encode_packets(channels, seconds, freq=440.0, joint=False, frame=960):
    streams, coupled, mapping = opus_layout(channels, joint)
    with OpusEncoder(channels, streams, coupled, mapping, bitrate=32000 * channels) as enc:
        return enc.encode_s16_stream(sine_s16(channels, freq, seconds), frame)


def send_stream(peer, sink, packets, salt=77, gap=0.004, first_seq=0):
    """Data messages, paced so the program's socket buffer never overflows."""
    for i, p in enumerate(packets):
        peer.data(sink, 5, salt, first_seq + i, p)
        time.sleep(gap)


def assert_group_left(test, conn):
    leave = conn.expect("/aoo/server/group/leave", timeout=WAIT)
    test.assertEqual((leave.tags, leave.args), (",s", [GROUP]))


class RecorderSession(unittest.TestCase):
    def test_target_in_join_wait_and_time_limit(self):
        with contextlib.ExitStack() as st, FakePeer(name="alice") as alice:
            # The target and alice, another member, are announced before the
            # join reply.
            rec = Rec(st, "-t", "3", members=[("alice", alice, rec_token() + 9)])
            self.assertEqual(rec.listening.group(1), "101")
            t_listen = time.monotonic()
            self.assertEqual(rec.expect_invite(), 101)
            self.assertIn("kl-rec: peer joined: alice (127.0.0.1:%d)\n" % alice.port,
                          rec.prog.stderr_text())
            # Our own notice adds no row and draws nothing.
            li = rec.conn.login
            rec.conn.peer_join(GROUP, li.nick, HOST, li.public_port, li.token)
            rec.line("kl-rec: peer joined: %s (127.0.0.1:%d)\n" % (li.nick, li.public_port))
            self.assertGreater(li.token, 0)

            rec.line("kl-rec: time limit reached (3s), exiting\n", timeout=WAIT)
            elapsed = time.monotonic() - t_listen
            self.assertGreaterEqual(elapsed, 1.9)
            assert_group_left(self, rec.conn)
            self.assertEqual(rec.prog.wait(WAIT), 0)
            self.assertEqual(alice.received, [])
            self.assertEqual(rec.prog.stdout_bytes(), b"")
            err = rec.prog.stderr_text()
            self.assertIn("kl-rec: tcp /aoo/client/login\n", err)
            self.assertEqual(err.count("found (sink_id="), 1)
            self.assertGreaterEqual(rec.conn.keepalives, 1)

    def test_target_found_later_leaves_and_rejoins(self):
        with contextlib.ExitStack() as st:
            rec = Rec(st, target_in_join=False)
            self.assertEqual(rec.listening.group(1), "0")
            rec.conn.peer_join(GROUP, TARGET, HOST, rec.peer.port, rec.token)
            rec.line("kl-rec: peer joined: bob (127.0.0.1:%d)\n" % rec.peer.port)
            rec.line("kl-rec: target source 'bob' found (sink_id=101), sending invite\n")
            self.assertEqual(rec.expect_invite(), 101)

            rec.conn.peer_leave(GROUP, "zed")  # no row: only its line
            rec.line("kl-rec: peer left: zed\n")
            rec.conn.peer_leave(GROUP, TARGET)
            m = rec.line("kl-rec: peer left: bob\nRemoved peer: bob\n"
                         "kl-rec: target source 'bob' left, waiting for rejoin\n")
            self.assertNotIn("Removed peer: zed", rec.prog.stderr_text()[:m.start()])

            rec.conn.peer_join(GROUP, TARGET, HOST, rec.peer.port, rec.token + 1)
            rec.line("kl-rec: target source 'bob' found (sink_id=102), sending invite\n")
            self.assertEqual(rec.expect_invite(), 102)

            # Losing the server ends the run in order.
            rec.conn.close()
            rec.line("kl-rec: server disconnected\n")
            self.assertEqual(rec.prog.wait(WAIT), 0)

    def test_reinvites_until_data_flows(self):
        with contextlib.ExitStack() as st, FakePeer(name="alice") as alice:
            rec = Rec(st)
            t0 = time.monotonic()
            self.assertEqual(rec.expect_invite(), 101)
            rec.line("kl-rec: no data from target, retrying invite\n")
            self.assertEqual(rec.expect_invite(), 102)
            self.assertGreater(time.monotonic() - t0, 1.5)
            # Ids are shared with the members added meanwhile.
            rec.conn.peer_join(GROUP, "alice", HOST, alice.port, rec_token() + 3)
            rec.line("kl-rec: peer joined: alice")
            rec.line("kl-rec: no data from target, retrying invite\n")
            self.assertEqual(rec.expect_invite(), 104)

            # Data stops the re-invitations (the next 30 s would be needed).
            send_stream(rec.peer, 104, encode_packets(1, 0.1))
            pos = rec.err_pos
            time.sleep(1.0)  # let a pass that was already due go by
            rec.peer.drain()
            late = rec.peer.recv_all(4.0)
            self.assertEqual([m for m in late if m.address == "/aoo/src/0/invite"], [])
            self.assertLessEqual(rec.prog.stderr_text()[pos:].count("retrying invite"), 1)
            self.assertEqual(alice.received, [])
            self.assertEqual(rec.stop(), 0)
            assert_group_left(self, rec.conn)

    def test_refusals_end_the_start_up(self):
        for stage in ("login", "join"):
            with self.subTest(stage=stage), FakeServer() as srv, \
                    Program("kl-rec", "-s", HOST, "-p", srv.port, "-N", TARGET) as prog:
                conn = srv.accept(timeout=WAIT)
                if stage == "login":
                    conn.accept_login(ok=False, timeout=WAIT)
                    line = "kl-rec: login failed\n"
                else:
                    conn.accept_login(timeout=WAIT)
                    conn.accept_join(ok=False, timeout=WAIT)
                    line = "kl-rec: failed to join group\n"
                self.assertEqual(prog.wait(WAIT), 1)
                err = prog.stderr_text()
                self.assertTrue(err.endswith(line), err)
                self.assertNotIn("timeout", err)
                self.assertNotIn("/aoo/server/group/leave", [m.address for m in conn.received])

    def test_password_file_digest_in_login_and_join(self):
        import tempfile
        with tempfile.NamedTemporaryFile("w", suffix=".pw") as f, contextlib.ExitStack() as st:
            f.write("open sesame\r\nignored\n")
            f.flush()
            rec = Rec(st, "-P", f.name, "-n", "rec1", "-g", "band")
            digest = hashlib.md5(b"open sesame").hexdigest().upper()
            self.assertEqual(rec.conn.login.password, digest)
            self.assertEqual(rec.conn.login.nick, "rec1")
            join = [m for m in rec.conn.received if m.address == "/aoo/server/group/join"][0]
            self.assertEqual(join.args[:2], ["band", digest])
            self.assertNotIn("open sesame", rec.prog.stderr_text())
            self.assertNotIn(digest, rec.prog.stderr_text())
            self.assertEqual(rec.stop(), 0)


if __name__ == "__main__":
    unittest.main()
