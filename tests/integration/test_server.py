"""kl-server over real sockets on 127.0.0.1: options, discovery, login, group
membership with its notices, and the limits that close one client only."""

import re
import selectors
import signal
import socket
import time
import unittest

from klfake import (EMPTY_PASSWORD_DIGEST, FakeServer, Program, SlipDecoder, WaitTimeout,
                    osc_message, osc_parse, rec_token, send_token, slip_encode)

HOST = "127.0.0.1"
WAIT = 10.0
LISTEN_RX = re.compile(r"listening on 127\.0\.0\.1:(\d+)")


def login_msg(nick, token, public_ip="127.0.0.1", public_port=40000, local_ip="10.1.2.3",
              local_port=50000, password=EMPTY_PASSWORD_DIGEST):
    return osc_message("/aoo/server/login", ",sssisih", nick, password, public_ip,
                       public_port, local_ip, local_port, token)


def join_msg(group, password=EMPTY_PASSWORD_DIGEST):
    return osc_message("/aoo/server/group/join", ",ssF", group, password)


def leave_msg(group):
    return osc_message("/aoo/server/group/leave", ",s", group)


class Client:
    """One TCP connection to the server with its own SLIP decoder."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(WAIT)
        try:
            self.sock.connect((HOST, port))
        except OSError:
            self.sock.close()
            raise
        self.dec = SlipDecoder()
        self.msgs = []
        self.eof = False

    def send(self, msg):
        self.sock.sendall(slip_encode(msg))

    def send_raw(self, data):
        self.sock.sendall(data)

    def read_some(self, timeout):
        """One receive; returns False at end of stream or on a reset."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except (socket.timeout, BlockingIOError):
            return True
        except ConnectionResetError:
            data = b""
        if not data:
            self.eof = True
            return False
        self.msgs.extend(osc_parse(f) for f in self.dec.feed(data))
        return True

    def wait_msgs(self, n, timeout=WAIT):
        """Waits until n messages in all have arrived; returns them all."""
        end = time.monotonic() + timeout
        while len(self.msgs) < n:
            left = end - time.monotonic()
            if left <= 0 or not self.read_some(min(left, 0.5)) and len(self.msgs) < n:
                raise WaitTimeout("%d messages awaited, got %r" % (n, self.msgs))
        return self.msgs

    def wait_eof(self, timeout=WAIT):
        end = time.monotonic() + timeout
        while not self.eof:
            left = end - time.monotonic()
            if left <= 0:
                raise WaitTimeout("connection still open")
            self.read_some(min(left, 0.5))

    def drain(self, limit=2.0):
        """Reads whatever is waiting, for at most limit seconds."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            before = self.dec.keepalives, len(self.msgs), len(self.dec.buf)
            if not self.read_some(0.01) or before == (self.dec.keepalives, len(self.msgs),
                                                      len(self.dec.buf)):
                return

    def take(self):
        m, self.msgs = self.msgs, []
        return m

    def login(self, nick, token, **kw):
        self.send(login_msg(nick, token, **kw))
        self.wait_msgs(1)
        assert self.take() == [("/aoo/client/login", ",i", [1])], nick

    def close(self):
        self.sock.close()


def pump(clients, done, timeout=WAIT):
    """Reads from every client until done() holds; bounded by timeout."""
    sel = selectors.DefaultSelector()
    for c in clients:
        sel.register(c.sock, selectors.EVENT_READ, c)
    end = time.monotonic() + timeout
    try:
        while not done():
            left = end - time.monotonic()
            if left <= 0:
                raise WaitTimeout("clients did not reach the awaited state in %.0f s" % timeout)
            for key, _ in sel.select(min(left, 0.5)):
                c = key.data
                c.read_some(0)
                if c.eof:
                    sel.unregister(c.sock)
    finally:
        sel.close()


def connect_when_up(prog, port, timeout=WAIT):
    """A Client once the server accepts on port, or None when it exited."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and prog.running():
        try:
            return Client(port)
        except OSError:
            time.sleep(0.05)
    return None


def peer_join(group, nick, token, public_ip="127.0.0.1", public_port=40000,
              local_ip="10.1.2.3", local_port=50000):
    return ("/aoo/client/peer/join", ",sssisih",
            [group, nick, public_ip, public_port, local_ip, local_port, token])


def peer_leave(group, nick):
    return ("/aoo/client/peer/leave", ",ss", [group, nick])


def join_reply(group, ok):
    return ("/aoo/client/group/join", ",si", [group, 1 if ok else 0])


class ServerCase(unittest.TestCase):
    """Starts one kl-server with --debug on a port of the system's choice."""

    extra_args = ()

    def setUp(self):
        self.prog = Program("kl-server", "-p", "0", "--debug", *self.extra_args)
        self.addCleanup(self.prog.close)
        self.prog.wait_stderr(LISTEN_RX, timeout=WAIT)
        self.port = int(LISTEN_RX.search(self.prog.stderr_text()).group(1))
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()

    def client(self, **kw):
        c = Client(self.port, **kw)
        self.clients.append(c)
        return c

    def stop(self, sig=signal.SIGTERM):
        self.prog.send_signal(sig)
        self.assertEqual(self.prog.wait(timeout=WAIT), 0)


class TestOptions(unittest.TestCase):
    def test_bad_options_exit_1_with_one_line(self):
        rows = [
            (["-p", "abc"], "port"),
            (["-p", "70000"], "port"),
            (["-p", "-1"], "port"),
            (["-m", "0"], "max clients"),
            (["-m", "12x"], "max clients"),
            (["-b", "localhost"], "address"),
            (["-b", "1.2.3"], "address"),
            (["-x"], "unknown option '-x'"),
            (["--help"], "unknown option '--'"),
            (["-p"], "option '-p' requires an argument"),
            (["stray"], "unexpected argument 'stray'"),
        ]
        for args, text in rows:
            with self.subTest(args=args), Program("kl-server", *args) as p:
                self.assertEqual(p.wait(timeout=WAIT), 1)
                lines = p.stderr_text().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(text, lines[0])
                self.assertTrue(lines[0].startswith("Error: "), lines)

    def test_help_and_version_exit_0(self):
        with Program("kl-server", "-h") as p:
            self.assertEqual(p.wait(timeout=WAIT), 0)
            text = p.stderr_text()
            self.assertTrue(text.startswith("Usage: "), text)
            for opt in ("-p port", "-b addr", "-m n", "--debug", "--version"):
                self.assertIn(opt, text)
            self.assertIn("[10998]", text)
            self.assertIn("[127.0.0.1]", text)
            self.assertIn("[1024]", text)
        with Program("kl-server", "-p", "bad", "--version") as p:
            self.assertEqual(p.wait(timeout=WAIT), 0)
            self.assertEqual(p.stderr_text().splitlines()[0], "kl-server version 1.2r1-windows")

    def test_port_in_use_is_a_start_up_failure(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind((HOST, 0))
        holder.listen(1)
        with Program("kl-server", "-p", str(holder.getsockname()[1])) as p:
            self.assertEqual(p.wait(timeout=WAIT), 1)
            self.assertIn("cannot listen", p.stderr_text())

    def test_quiet_without_debug_one_line_per_event_and_sigint(self):
        # A port free for TCP and UDP alike, then handed to the server; it
        # may be taken again in between, so a few tries.
        c = None
        for _ in range(5):
            u, t = FakeServer._bind_pair()
            port = u.getsockname()[1]
            u.close()
            t.close()
            p = Program("kl-server", "-p", str(port))
            self.addCleanup(p.close)
            c = connect_when_up(p, port)
            if c is not None:
                break
            p.close()
        self.assertIsNotNone(c, "no server came up")
        self.addCleanup(c.close)
        c.login("alice", rec_token())
        c.send(join_msg("g"))
        c.wait_msgs(1)
        c.send(leave_msg("g"))
        c.close()
        p.wait_stderr("disconnect", timeout=WAIT)
        p.interrupt()
        self.assertEqual(p.wait(timeout=WAIT), 0)
        lines = p.stderr_text().splitlines()
        self.assertEqual(len(lines), 4, lines)
        for line, word in zip(lines, ("login alice", "alice joined g", "alice left g",
                                      "disconnect")):
            self.assertIn(word, line)


class TestDiscovery(ServerCase):
    def test_reply_carries_the_requesters_address(self):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(u.close)
        u.bind((HOST, 0))
        u.settimeout(WAIT)
        # Garbage first: dropped without an answer, the server goes on.
        u.sendto(b"\x00\x01garbage", (HOST, self.port))
        u.sendto(osc_message("/aoo/server/other", ","), (HOST, self.port))
        u.sendto(osc_message("/aoo/server/request", ","), (HOST, self.port))
        data, src = u.recvfrom(2048)
        self.assertEqual(src, (HOST, self.port))
        self.assertEqual(osc_parse(data),
                         ("/aoo/client/reply", ",si", [HOST, u.getsockname()[1]]))
        self.stop()


class TestGroups(ServerCase):
    def test_login_join_notices_leave_and_disconnect(self):
        ta, tb, tc = rec_token(pid=11), send_token(pid=12), rec_token(pid=13)
        a, b, c = self.client(), self.client(), self.client()
        a.login("alice", ta, public_port=1111, local_ip="192.168.0.5", local_port=2222)
        b.login("bob", tb, public_ip="127.0.0.2", public_port=3333, local_port=4444)

        # Duplicate token and a malformed login are refused; c stays usable.
        c.send(login_msg("carol", ta))
        c.send(login_msg("", tc))
        c.wait_msgs(2)
        self.assertEqual(c.take(), [("/aoo/client/login", ",i", [0])] * 2)
        c.login("carol", tc)

        a.send(join_msg("g"))
        self.assertEqual(a.wait_msgs(1), [join_reply("g", True)])
        a.take()
        b.send(join_msg("g"))
        # The newcomer's notices come before its reply, in the same stream.
        self.assertEqual(b.wait_msgs(2), [
            peer_join("g", "alice", ta, public_port=1111, local_ip="192.168.0.5",
                      local_port=2222),
            join_reply("g", True)])
        b.take()
        self.assertEqual(a.wait_msgs(1), [
            peer_join("g", "bob", tb, public_ip="127.0.0.2", public_port=3333,
                      local_port=4444)])
        a.take()

        c.send(join_msg("g"))
        c.wait_msgs(3)
        self.assertEqual(c.take()[2], join_reply("g", True))
        a.wait_msgs(1)
        b.wait_msgs(1)
        a.take()
        b.take()

        b.send(leave_msg("g"))
        self.assertEqual(a.wait_msgs(1), [peer_leave("g", "bob")])
        self.assertEqual(c.wait_msgs(1), [peer_leave("g", "bob")])
        a.take()
        c.take()

        a.close()
        self.assertEqual(c.wait_msgs(1), [peer_leave("g", "alice")])
        self.prog.wait_stderr("alice (closed)", timeout=WAIT)
        self.assertEqual(b.take(), [])
        self.stop()

    def test_refusals_and_malformed_frames(self):
        a, b, anon = self.client(), self.client(), self.client()
        a.login("alice", rec_token(pid=21))
        b.login("alice", rec_token(pid=22))
        a.send(join_msg("g", "A" * 32))
        a.wait_msgs(1)
        a.take()
        rows = [
            (anon, join_msg("g", "A" * 32), "not logged in"),
            (b, join_msg("g", "B" * 32), "wrong password"),
            (b, join_msg("g", "A" * 32), "nickname taken"),
        ]
        for who, msg, why in rows:
            with self.subTest(why=why):
                # Garbage, keep-alives and a frame that is no OSC go first and
                # are dropped with the connection kept.
                who.send_raw(b"\xc0\xc0\xc0")
                who.send(b"\x01\x02\x03")
                who.send(osc_message("/aoo/server/unknown", ",i", 1))
                who.send(msg)
                self.assertEqual(who.wait_msgs(1), [join_reply("g", False)])
                who.take()
                self.prog.wait_stderr("(%s)" % why, timeout=WAIT)
        self.assertEqual(a.take(), [])
        self.stop()

    def test_group_full_at_64(self):
        first = self.client()
        first.login("m0", rec_token(pid=1000))
        first.send(join_msg("big"))
        first.wait_msgs(1)
        members = [first]
        for i in range(1, 64):
            c = self.client()
            c.login("m%d" % i, rec_token(pid=1000 + i))
            c.send(join_msg("big"))
            self.assertEqual(c.wait_msgs(i + 1)[-1], join_reply("big", True))
            members.append(c)
        late = self.client()
        late.login("late", rec_token(pid=999))
        late.send(join_msg("big"))
        self.assertEqual(late.wait_msgs(1), [join_reply("big", False)])
        self.stop()


class TestLimits(ServerCase):
    extra_args = ("-m", "3")

    def test_over_long_frame_closes_that_client_only(self):
        good, bad = self.client(), self.client()
        good.login("good", rec_token(pid=31))
        bad.login("bad", rec_token(pid=32))
        bad.send(join_msg("g"))
        bad.wait_msgs(1)
        bad.take()
        good.send(join_msg("g"))
        good.wait_msgs(2)
        good.take()
        # 4096 bytes are still a frame (dropped as malformed), 4097 are not.
        bad.send_raw(b"\xc0" + b"x" * 4096 + b"\xc0")
        bad.send_raw(b"\xc0" + b"x" * 4097 + b"\xc0")
        bad.wait_eof()
        self.assertEqual(good.wait_msgs(1), [peer_leave("g", "bad")])
        self.prog.wait_stderr("bad (frame too long)", timeout=WAIT)
        good.send(leave_msg("g"))
        good.send(join_msg("g"))
        self.assertEqual(good.wait_msgs(2)[-1], join_reply("g", True))
        self.stop()

    def test_max_clients(self):
        a, b, c = self.client(), self.client(), self.client()
        a.login("a", rec_token(pid=41))
        b.login("b", rec_token(pid=42))
        c.login("c", rec_token(pid=43))
        extra = self.client()
        extra.wait_eof()
        self.prog.wait_stderr("(too many clients)", timeout=WAIT)
        # A row freed by a disconnect is taken by the next connection.
        a.close()
        self.prog.wait_stderr("a (closed)", timeout=WAIT)
        d = self.client()
        d.login("d", rec_token(pid=44))
        self.stop(signal.SIGINT)

    def test_client_that_never_reads_is_dropped(self):
        deaf = self.client(rcvbuf=4096)
        busy, watcher = self.client(), self.client()
        deaf.login("deaf", rec_token(pid=51))
        busy.login("busy", rec_token(pid=52))
        watcher.login("watcher", rec_token(pid=53))
        for c in (deaf, watcher):
            c.send(join_msg("g"))
        deaf.wait_msgs(1)
        watcher.wait_msgs(2)
        watcher.take()
        # busy joins and leaves over and over; every round queues two notices
        # for deaf, which reads nothing from here on. busy and watcher read.
        churn = slip_encode(join_msg("g")) + slip_encode(leave_msg("g"))
        end = time.monotonic() + 60
        rounds = 0
        gone = peer_leave("g", "deaf")
        heard = False
        while not heard:
            self.assertLess(time.monotonic(), end, "deaf client was never dropped")
            busy.send_raw(churn * 200)
            rounds += 200
            for c in (busy, watcher):
                c.drain()
            heard = gone in watcher.msgs
            busy.take()
            watcher.take()
        self.assertGreater(rounds, 1000)
        self.prog.wait_stderr("deaf (not reading)", timeout=WAIT)
        watcher.take()
        busy.send(leave_msg("g"))
        busy.send(join_msg("g"))
        pump([busy, watcher], lambda: join_reply("g", True) in busy.msgs)
        self.stop()


class TestManyClients(ServerCase):
    def test_200_clients_join_and_leave_one_group(self):
        clients = [self.client() for _ in range(200)]
        for i, c in enumerate(clients):
            c.send(login_msg("n%d" % i, rec_token(pid=5000 + i)))
        pump(clients, lambda: all(c.msgs for c in clients), timeout=60)
        for c in clients:
            self.assertEqual(c.take(), [("/aoo/client/login", ",i", [1])])
        # In waves of 50 (a group holds 64): all join, each hears of the 49
        # others, then all leave and the group is empty again.
        for wave in range(4):
            batch = clients[wave * 50:(wave + 1) * 50]
            for c in batch:
                c.send(join_msg("crowd"))

            def joined():
                return all(sum(1 for m in c.msgs if m[0] == "/aoo/client/peer/join") == 49
                           and join_reply("crowd", True) in c.msgs for c in batch)
            pump(batch, joined, timeout=60)
            for c in batch:
                c.take()
                c.send(leave_msg("crowd"))
            # Leaves are handled in an order of the server's choosing, so
            # count them over the whole batch instead of per client.
            pump(batch, lambda: sum(len(c.msgs) for c in batch) == 50 * 49 // 2, timeout=60)
            for c in batch:
                c.take()
        probe = clients[0]
        probe.send(join_msg("crowd"))
        self.assertEqual(probe.wait_msgs(1), [join_reply("crowd", True)])
        self.stop()


if __name__ == "__main__":
    unittest.main()
