"""Self-tests of the test harness: codecs, fake server and peers over real
sockets on 127.0.0.1, the program runner (on /bin/sh) and the Opus bindings.
No program of this project is needed."""

import math
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest

import klfake as kf


def pad(s: bytes) -> bytes:
    return s + b"\0" * (4 - len(s) % 4)


class OscTest(unittest.TestCase):
    def test_literal_vectors(self):
        cases = [
            # (built, expected bytes)
            (kf.invite_msg(0, 101),
             b"/aoo/src/0/invite\0\0\0,ii\0" + b"\0\0\0\x65" + b"\0\0\0\x01"),
            (kf.osc_message("/aoo/server/request", ","), b"/aoo/server/request\0,\0\0\0"),
            (kf.peer_ping_msg(-9223372036854775807),
             b"/aoo/peer/ping\0\0,h\0\0\x80\0\0\0\0\0\0\x01"),
            (kf.osc_message("/aoo/server/group/leave", ",s", "quoral"),
             b"/aoo/server/group/leave\0,s\0\0quoral\0\0"),
            (kf.osc_message("/a", ",sb", "abcd", b"\x01\x02\x03\x04\x05"),
             b"/a\0\0,sb\0abcd\0\0\0\0\0\0\0\x05\x01\x02\x03\x04\x05\0\0\0"),
            (kf.osc_message("/a", ",bdF", b"", 48000.0),
             b"/a\0\0,bdF\0\0\0\0\0\0\0\0" + bytes.fromhex("40E7700000000000")),
            (kf.osc_message("/a", "iT", -1), b"/a\0\0,iT\0\xff\xff\xff\xff"),
        ]
        for built, want in cases:
            with self.subTest(want=want):
                self.assertEqual(built, want)
        self.assertEqual(len(cases[0][0]), 32)
        self.assertEqual(len(cases[2][0]), 28)

    def test_round_trip(self):
        cases = [
            ("/aoo/server/login", ",sssisih",
             ["klsend", kf.EMPTY_PASSWORD_DIGEST, "127.0.0.1", 5000, "127.0.0.1", 5001,
              kf.send_token(1, 2)]),
            ("/aoo/server/group/join", ",ssF", ["quoral", "x"]),
            ("/aoo/sink/7/data", ",iiidiiiib",
             [101, -5, 2**31 - 1, 48000.0, 0, 3, 1, 0, b"\xc0\xdb\x00"]),
            ("/aoo/sink/7/ping", ",it", [101, 0xFFFFFFFF00000001]),
            ("/x", ",", []),
            ("", ",s", [""]),
        ]
        for addr, tags, args in cases:
            with self.subTest(addr=addr, tags=tags):
                raw = kf.osc_message(addr, tags, *args)
                self.assertEqual(len(raw) % 4, 0)
                self.assertEqual(kf.osc_parse(raw), (addr, tags, args))
                a, t, g = kf.osc_parse(raw)
                self.assertEqual(kf.osc_message(a, t, *g), raw)

    def test_malformed_is_none(self):
        good = kf.osc_message("/aoo/sink/1/data", ",ib", 1, b"abcdef")
        cases = {
            "empty": b"",
            "short": b"/a\0",
            "unterminated address": b"/abc",
            "no tags": kf.osc_raw("/a"),
            "tags without comma": kf.osc_raw("/a", "ii", kf.osc_int(1), kf.osc_int(2)),
            "missing int": kf.osc_raw("/a", ",ii", kf.osc_int(1)),
            "truncated": good[:-4],
            "trailing bytes": good + b"\0\0\0\0",
            "blob size lies": kf.osc_raw("/a", ",b", kf.osc_blob(b"x" * 8, size=200)),
            "negative blob": kf.osc_raw("/a", ",b", kf.osc_blob(b"", size=-1)),
            "nonzero padding": b"/a\0x,\0\0\0",
            "unknown tag": kf.osc_raw("/a", ",q", kf.osc_int(1)),
            "string not terminated": kf.osc_raw("/a", ",s", kf.osc_str("abcd", nul=False)),
        }
        for name, raw in cases.items():
            with self.subTest(name):
                self.assertIsNone(kf.osc_parse(raw))
                self.assertIsNone(kf.to_msg(raw).address)

    def test_builder_argument_mismatch(self):
        for tags, args in ((",ii", (1,)), (",i", (1, 2)), (",q", (1,))):
            with self.subTest(tags=tags):
                with self.assertRaises(ValueError):
                    kf.osc_message("/a", tags, *args)

    def test_peer_message_layouts(self):
        fmt = kf.parse_format(kf.to_msg(kf.format_msg(7, 101, -3, 2, 48000, 480)))
        self.assertEqual((fmt["sink"], fmt["source"], fmt["version"], fmt["salt"],
                          fmt["channels"], fmt["rate"], fmt["frame_size"], fmt["codec"]),
                         (7, 101, 0x02000001, -3, 2, 48000, 480, "opus"))
        self.assertEqual(fmt["settings"], (128000, 10, 3002, 2049))
        raw = kf.data_msg(5, 101, 9, 3, b"\x01" * 1325)
        self.assertEqual(len(raw), 1400)
        d = kf.parse_data(kf.to_msg(raw))
        self.assertEqual((d["sink"], d["source"], d["salt"], d["seq"], d["rate"], d["size"],
                          d["one"], d["packet"]), (5, 101, 9, 3, 48000.0, 1325, 1, b"\x01" * 1325))
        with self.assertRaises(AssertionError):
            kf.parse_data(kf.to_msg(kf.invite_msg(0, 1)))
        self.assertEqual(kf.id_in_address("/aoo/sink/-12/data", "/aoo/sink/"), -12)
        self.assertIsNone(kf.id_in_address("/aoo/sink//data", "/aoo/sink/"))

    def test_ntp_and_tokens(self):
        now = time.time()
        self.assertLess(abs(kf.ntp_to_unix(kf.ntp_now()) - now), 1.0)
        self.assertLess(kf.send_token(), 0)
        self.assertGreater(kf.rec_token(), 0)
        self.assertEqual(kf.send_token(3, 4) & 0xFFFFFFFF, 4)
        self.assertEqual(kf.rec_token(3, 4), (3 << 32) | 4)
        self.assertEqual(kf.send_token(3, 4) + 2**64, (1 << 63) | (3 << 32) | 4)


class SlipTest(unittest.TestCase):
    def test_encode_vector_and_round_trip(self):
        payload = b"a\xc0b\xdbc"
        framed = kf.slip_encode(payload)
        self.assertEqual(framed, b"\xc0a\xdb\xdcb\xdb\xddc\xc0")
        self.assertEqual(kf.SlipDecoder().feed(framed), [payload])
        self.assertEqual(kf.slip_encode(b""), b"\xc0\xc0")

    def test_decoder_streams(self):
        cases = [
            # (chunks, frames, keep-alives)
            ([b"\xc0\xc0\xc0"], [], 3),
            ([b"\xc0A\xc0"], [b"A"], 0),
            ([b"\xc0m1\xc0\xc0m2\xc0"], [b"m1", b"m2"], 0),
            ([b"\xc0ab", b"c\xc0"], [b"abc"], 0),
            ([b"\xc0x\xc0", b"\xc0", b"\xc0y\xc0", b"\xc0"], [b"x", b"y"], 2),
            ([b"\xc0", b"z\xc0"], [b"z"], 0),
            ([b"\xc0\xdb", b"\xdc\xc0"], [b"\xc0"], 0),
        ]
        for chunks, frames, keepalives in cases:
            with self.subTest(chunks=chunks):
                d = kf.SlipDecoder()
                got = [f for c in chunks for f in d.feed(c)]
                self.assertEqual(got, frames)
                self.assertEqual(d.keepalives, keepalives)

    def test_bad_escape_counted(self):
        d = kf.SlipDecoder()
        self.assertEqual(d.feed(b"\xc0\xdbA\xc0"), [b"A"])
        self.assertEqual(d.bad_escapes, 1)


def discover(udp: socket.socket, server: tuple, attempts: int, wait: float = 0.3):
    """A client's discovery loop: one request per attempt, one datagram read."""
    request = kf.osc_message("/aoo/server/request", ",")
    for i in range(attempts):
        udp.sendto(request, server)
        r, _, _ = select.select([udp], [], [], wait)
        if not r:
            continue
        m = kf.to_msg(udp.recv(512))
        if m.address == "/aoo/client/reply" and m.tags.startswith(",si"):
            return i, m.args[0], m.args[1]
    return None


def client_pair():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", 0))
    return u


class FakeServerTest(unittest.TestCase):
    def test_same_port_for_udp_and_tcp(self):
        with kf.FakeServer() as srv:
            self.assertEqual(srv.udp.getsockname(), srv.tcp.getsockname())

    def test_discovery_modes(self):
        cases = [
            # (server options, attempt that succeeds or None, requests seen)
            (dict(), 0, 1),
            (dict(ignore_requests=2), 2, 3),
            (dict(stray=[kf.osc_message("/aoo/client/other", ",")]), 1, 2),
            (dict(answer=False), None, 3),
        ]
        for opts, attempt, nreq in cases:
            with self.subTest(opts=opts), kf.FakeServer(**opts) as srv:
                u = client_pair()
                try:
                    res = discover(u, srv.address, 3)
                    srv.wait_requests(nreq, timeout=2)
                    self.assertEqual(len(srv.requests), nreq)
                    if attempt is None:
                        self.assertIsNone(res)
                    else:
                        self.assertEqual(res, (attempt, "127.0.0.1", u.getsockname()[1]))
                    self.assertEqual(srv.program_addr(), u.getsockname())
                finally:
                    u.close()

    def test_discovery_overrides_and_other_datagrams(self):
        with kf.FakeServer(reply_ip="10.1.2.3", reply_port=4242) as srv:
            u = client_pair()
            try:
                self.assertEqual(discover(u, srv.address, 1), (0, "10.1.2.3", 4242))
                u.sendto(b"junk", srv.address)
                deadline = time.monotonic() + 2
                while not srv.udp_other and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertEqual(srv.udp_other[0].raw, b"junk")
            finally:
                u.close()

    def test_login_join_with_notices_and_leave(self):
        token = kf.send_token(7, 9)
        with kf.FakeServer() as srv, socket.create_connection(srv.address, 2) as c:
            c.sendall(kf.slip_encode(kf.osc_message(
                "/aoo/server/login", ",sssisih", "klsend", kf.EMPTY_PASSWORD_DIGEST,
                "127.0.0.1", 5000, "127.0.0.1", 5001, token)))
            conn = srv.accept(2)
            login = conn.accept_login(timeout=2)
            self.assertEqual(login.args[0], "klsend")
            self.assertEqual(conn.login, kf.LoginInfo("klsend", kf.EMPTY_PASSWORD_DIGEST,
                                                      "127.0.0.1", 5000, "127.0.0.1", 5001,
                                                      token))
            c.sendall(b"\xc0" + kf.slip_encode(kf.osc_message(
                "/aoo/server/group/join", ",ssF", "quoral", "pw")) + b"\xc0")
            conn.accept_join(notices_before=[
                ("quoral", "bob", "127.0.0.1", 6000, kf.rec_token(1, 2)),
                dict(group="quoral", nick="eve", ip="127.0.0.1", port=6001, token=-5,
                     local_ip="192.0.2.1", local_port=7),
                kf.peer_leave_msg("quoral", "zed"),
            ], timeout=2)
            got = read_frames(c, 5)
            self.assertEqual([m.address for m in got],
                             ["/aoo/client/login", "/aoo/client/peer/join",
                              "/aoo/client/peer/join", "/aoo/client/peer/leave",
                              "/aoo/client/group/join"])
            self.assertEqual(got[0].args, [1])
            self.assertEqual(got[1].tags, ",sssisih")
            self.assertEqual(got[1].args, ["quoral", "bob", "127.0.0.1", 6000, "127.0.0.1",
                                           6000, kf.rec_token(1, 2)])
            self.assertEqual(got[2].args[4:], ["192.0.2.1", 7, -5])
            self.assertEqual(got[4].args, ["quoral", 1])
            conn.wait_keepalives(2, timeout=2)
            c.sendall(b"\xc0\xc0")
            conn.wait_keepalives(4, timeout=2)

            conn.peer_leave("quoral", "bob")
            conn.send_raw(b"\x01\x02")
            self.assertEqual(read_frames(c, 1)[0].args, ["quoral", "bob"])
            c.sendall(kf.slip_encode(kf.osc_message("/aoo/server/group/leave", ",s", "quoral")))
            self.assertEqual(conn.expect("/aoo/server/group/leave", 2).args, ["quoral"])
            c.close()
            conn.wait_closed(2)
            self.assertEqual(conn.keepalives, 4)

    def test_refusals_and_timeouts(self):
        with kf.FakeServer() as srv, socket.create_connection(srv.address, 2) as c:
            conn = srv.accept(2)
            c.sendall(kf.slip_encode(kf.osc_message("/aoo/server/login", ",i", 0)))
            c.sendall(kf.slip_encode(b"\x00\x01"))
            c.sendall(kf.slip_encode(kf.osc_message("/aoo/server/group/join", ",ssF",
                                                    "g", "p")))
            conn.accept_login(ok=False, timeout=2)
            conn.accept_join(ok=False, timeout=2)
            self.assertEqual([m.args for m in read_frames(c, 2)], [[0], ["g", 0]])
            t0 = time.monotonic()
            with self.assertRaises(kf.WaitTimeout) as cm:
                conn.expect("/never", timeout=0.3)
            self.assertLess(time.monotonic() - t0, 2.0)
            self.assertIn("/never", str(cm.exception))
            self.assertIsNone(conn.received[1].address)
            with self.assertRaises(AssertionError):
                srv.accept(0.2)

    def test_two_connections_and_introduce(self):
        with kf.FakeServer() as srv, socket.create_connection(srv.address, 2) as a, \
                socket.create_connection(srv.address, 2) as b:
            conns = []
            for s, nick, port in ((a, "a", 5000), (b, "b", 5002)):
                s.sendall(kf.slip_encode(kf.osc_message(
                    "/aoo/server/login", ",sssisih", nick, "p", "127.0.0.1", port,
                    "127.0.0.1", port + 1, kf.rec_token(1, port))))
                conns.append(srv.accept(2))
                conns[-1].accept_login(timeout=2)
            kf.introduce(conns[0], conns[1])
            ma = read_frames(a, 2)[1]
            mb = read_frames(b, 2)[1]
            self.assertEqual(ma.args[1:4], ["b", "127.0.0.1", 5002])
            self.assertEqual(mb.args[1:4], ["a", "127.0.0.1", 5000])
            self.assertEqual(len(srv.connections), 2)


def read_frames(sock: socket.socket, n: int, timeout: float = 2.0):
    d = kf.SlipDecoder()
    out = []
    end = time.monotonic() + timeout
    while len(out) < n:
        left = end - time.monotonic()
        if left <= 0:
            raise AssertionError("only %d of %d frames" % (len(out), n))
        r, _, _ = select.select([sock], [], [], left)
        if r:
            data = sock.recv(4096)
            if not data:
                break
            out += [kf.to_msg(f) for f in d.feed(data)]
    return out


class FakePeerTest(unittest.TestCase):
    def test_exchange(self):
        with kf.FakePeer() as a, kf.FakePeer() as b:
            a.target = b.addr
            a.invite(0, 101)
            a.uninvite(3, 101)
            a.format(101, 5, 77, channels=2)
            a.data(101, 5, 77, 0, b"pkt")
            a.peer_ping(kf.send_token())
            a.source_ping(101, 5)
            a.send_raw(b"xyz", to=b.addr)
            got = b.recv_all(0.5)
            self.assertEqual([m.address for m in got],
                             ["/aoo/src/0/invite", "/aoo/src/3/uninvite", "/aoo/sink/101/format",
                              "/aoo/sink/101/data", "/aoo/peer/ping", "/aoo/sink/101/ping", None])
            self.assertTrue(all(m.src == a.addr for m in got))
            self.assertEqual(kf.parse_data(got[3])["packet"], b"pkt")
            self.assertLess(got[4].args[0], 0)
            b.send("/aoo/peer/ping", ",h", 5, to=a.addr)
            b.send("/aoo/sink/101/data", ",i", 1, to=a.addr)
            m = a.expect("/aoo/sink/", timeout=2)
            self.assertEqual(m.address, "/aoo/sink/101/data")
            self.assertEqual([x.address for x in a.inbox.skipped], ["/aoo/peer/ping"])
            with self.assertRaises(kf.WaitTimeout):
                a.recv(timeout=0.2)

    def test_matchers(self):
        m = kf.to_msg(kf.invite_msg(0, 1))
        for match, want in (("/aoo/src/0/invite", True), ("/aoo/src/", True),
                            ("/aoo/src*", True), ("/aoo/src", False),
                            (re.compile(r"/invite$"), True),
                            (lambda x: x.args == [1, 1], True)):
            with self.subTest(match=match):
                self.assertEqual(kf._matcher(match)(m), want)

    def test_no_target(self):
        with kf.FakePeer() as a:
            with self.assertRaises(AssertionError):
                a.invite(0, 1)


class ProgramTest(unittest.TestCase):
    def sh(self, script, **kw):
        return kf.Program("sh", "-c", script, path="/bin/sh", **kw)

    def test_stdin_stdout_stderr_and_exit(self):
        data = bytes(range(256)) * 1000
        with self.sh("cat; echo done >&2; exit 3", stdin=data) as p:
            m = p.wait_stderr(re.compile(r"d(o)ne"), timeout=5)
            self.assertEqual(m.group(1), "o")
            self.assertEqual(p.next_stderr("done", 5).start(), 0)
            with self.assertRaises(kf.WaitTimeout):
                p.next_stderr("done", 5)
            self.assertEqual(p.wait(5), 3)
            self.assertEqual(p.stdout_bytes(), data)
            self.assertEqual(p.count_stderr("done"), 1)

    def test_pipe_stdin_and_signal(self):
        with self.sh("trap 'echo got-int >&2; exit 0' INT; echo ready >&2; "
                     "head -c 4; while :; do sleep 0.05; done",
                     stdin=kf.PIPE) as p:
            p.wait_stderr("ready", 5)
            p.write_stdin(b"abcd")
            self.assertEqual(p.wait_stdout(4, 5), b"abcd")
            p.interrupt()
            p.wait_stderr("got-int", 5)
            self.assertEqual(p.wait(5), 0)

    def test_stdin_file(self):
        import tempfile
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"from file")
            f.flush()
            with self.sh("cat", stdin_path=f.name) as p:
                self.assertEqual(p.wait(5), 0)
                self.assertEqual(p.stdout_bytes(), b"from file")

    def test_failures_are_reported(self):
        with self.sh("sleep 30") as p:
            t0 = time.monotonic()
            with self.assertRaises(kf.WaitTimeout):
                p.wait(0.3)
            self.assertFalse(p.running())
            self.assertLess(time.monotonic() - t0, 5)
        with self.sh("echo early >&2") as p:
            with self.assertRaises(kf.WaitTimeout) as cm:
                p.wait_stderr("never", 5)
            self.assertIn("exited", str(cm.exception))
        # A race report fails wait(), close() (cleanups) and the with block.
        for how in ("wait", "close", "with"):
            with self.subTest(how=how):
                with self.assertRaises(AssertionError) as cm:
                    with self.sh("echo 'WARNING: ThreadSanitizer: data race' >&2") as p:
                        p.wait_stderr("data race", 5)
                        if how == "wait":
                            p.wait(5)
                        elif how == "close":
                            p.close()
                self.assertIn("data race", str(cm.exception))
        with self.assertRaises(AssertionError):
            kf.Program("no-such-program", path="/nonexistent/kl-x")

    def test_killed_at_close(self):
        p = self.sh("sleep 30", keep_stdin_open=True)
        p.close()
        self.assertEqual(p.proc.returncode, -signal.SIGKILL)


class OpusTest(unittest.TestCase):
    def test_round_trip_frequency(self):
        cases = [
            # (channels, joint stereo, frequency, frame size)
            (1, False, 440.0, 960),
            (2, False, 1000.0, 480),
            (2, True, 700.0, 1920),
        ]
        for channels, joint, freq, frame in cases:
            with self.subTest(channels=channels, joint=joint):
                s, c, mp = kf.opus_layout(channels, joint)
                enc = kf.OpusEncoder(channels, s, c, mp, bitrate=64000 * channels,
                                     complexity=5)
                dec = kf.OpusDecoder(channels, s, c, mp)
                pcm = kf.sine_float(channels, freq, 0.4)
                out = []
                step = frame * channels
                for i in range(0, len(pcm) - step + 1, step):
                    pkt = enc.encode_float(pcm[i:i + step], frame)
                    self.assertEqual(kf.packet_samples(pkt), frame)
                    out += dec.decode_float(pkt)
                self.assertEqual(len(out), len(pcm))
                for ch in range(channels):
                    mono = out[ch::channels][4800:]
                    self.assertAlmostEqual(kf.estimate_frequency(mono), freq, delta=freq * 0.02)
                    self.assertEqual(kf.estimate_frequency(mono, candidates=[300, freq, 1500]),
                                     freq)
                    self.assertGreater(kf.rms(mono), 0.2)
                enc.close()
                dec.close()

    def test_s16_paths_and_length_prefix(self):
        pcm = kf.sine_s16(1, 500, 0.2, amplitude=0.5)
        self.assertEqual(len(pcm), 9600 * 2)
        self.assertEqual(struct.unpack_from("<h", pcm, 2)[0], round(0.5 * 32767 *
                                                                    math.sin(2 * math.pi * 500 / 48000)))
        with kf.OpusEncoder(1) as enc, kf.OpusDecoder(1) as dec:
            pkts = enc.encode_s16_stream(pcm + b"\0\0")
            self.assertEqual(len(pkts), 10)
            stream = kf.lp_pack(pkts)
            self.assertEqual(struct.unpack_from("<I", stream)[0], len(pkts[0]))
            back, rest = kf.lp_unpack(stream + b"\x05\0\0\0ab")
            self.assertEqual((back, rest), (pkts, b"\x05\0\0\0ab"))
            audio = b"".join(dec.decode(p) for p in pkts)
            self.assertEqual(len(audio), len(pcm))
            f = kf.estimate_frequency(kf.s16_to_floats(audio)[2000:])
            self.assertAlmostEqual(f, 500, delta=10)

    def test_per_channel_sine(self):
        pcm = kf.sine_s16(2, [300, 900], 0.1)
        for ch, f in ((0, 300), (1, 900)):
            got = kf.estimate_frequency(kf.s16_to_floats(pcm, channels=2, channel=ch))
            self.assertAlmostEqual(got, f, delta=2)
        with self.assertRaises(ValueError):
            kf.sine_float(2, [300], 0.1)

    def test_estimate_frequency_edges(self):
        self.assertEqual(kf.estimate_frequency([0.0] * 100), 0.0)
        two = kf.s16_to_floats(kf.sine_s16(2, 300, 0.1), channels=2, channel=1)
        self.assertAlmostEqual(kf.estimate_frequency(two), 300, delta=1)


class OggTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("opusenc"), "opusenc not installed")
    def test_reads_outside_encoder_output(self):
        pcm = kf.sine_s16(1, 440, 1.0)
        r = subprocess.run(["opusenc", "--quiet", "--raw", "--raw-rate", "48000",
                            "--raw-chan", "1", "-", "-"], input=pcm, capture_output=True,
                           timeout=30, check=True)
        data = r.stdout
        pages = kf.ogg_pages(data)
        self.assertTrue(all(p.crc_ok for p in pages))
        self.assertEqual(pages[0].header_type & 2, 2)
        self.assertEqual(pages[-1].header_type & 4, 4)
        self.assertEqual([p.seqno for p in pages], list(range(len(pages))))
        packets = kf.ogg_packets(data)
        head = kf.parse_opus_head(packets[0][0])
        self.assertEqual((head["version"], head["channels"], head["mapping_family"]), (1, 1, 0))
        self.assertTrue(kf.parse_opus_tags(packets[1][0])["vendor"])
        with kf.OpusDecoder(1) as dec:
            audio = [v for pkt, _, _ in packets[2:] for v in dec.decode_float(pkt)]
        self.assertEqual(packets[-1][1], head["pre_skip"] + 48000)
        self.assertAlmostEqual(kf.estimate_frequency(audio[head["pre_skip"] + 4800:]), 440,
                               delta=5)

        damaged = bytearray(data)
        damaged[len(pages[0].body) + 40] ^= 0xFF
        self.assertFalse(all(p.crc_ok for p in kf.ogg_pages(bytes(damaged))))
        for bad in (data[:-1], b"OggX" + data[4:]):
            with self.assertRaises(AssertionError):
                kf.ogg_pages(bad)


if __name__ == "__main__":
    unittest.main()
