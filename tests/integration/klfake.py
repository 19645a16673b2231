"""Fake connection server, fake peers and a program runner for integration tests.

Everything runs on 127.0.0.1 with ports chosen by the system, and every wait is
bounded: a wait that runs out raises WaitTimeout (an AssertionError, so
unittest reports it as a failure with the message given).

Pieces:
- OSC: osc_message(address, tags, *args) -> bytes; osc_parse(data) ->
  (address, tags, args) or None.  Tags are written with the leading ','
  (",si"); building accepts them without it too.  Tags s i h d t b f c T F N I;
  T, F, N and I carry no bytes and have no entry in args (read the tags).
  Parsing is strict (zero padding, no trailing bytes), so a builder fault in
  a program shows up as None.  Pieces for malformed messages: osc_str,
  osc_int, osc_int64, osc_double, osc_blob(data, size=...) and
  osc_raw(address, tags, *chunks).  ntp_now / ntp_to_unix for time tags.
- SLIP: slip_encode(data) and SlipDecoder().feed(data) -> [frames]; the
  decoder counts keep-alive END bytes in .keepalives.
- Msg: the parsed form of everything received: (address, tags, args, raw,
  src).  address is None when the bytes did not parse (they stay in raw).
- FakeServer: UDP + TCP on the same port.  Answers "/aoo/server/request" with
  "/aoo/client/reply" ",si" (ignore_requests=N, stray=[datagrams],
  answer=False, reply_ip/reply_port, or on_request=hook); requests,
  wait_requests, program_addr.  accept(timeout) -> ServerConn with
  recv_message, expect, collect, send, send_frame, send_raw, accept_login,
  accept_join, peer_join, peer_leave, wait_keepalives, wait_closed, close;
  accept_client does accept + login + join.  introduce(conn_a, conn_b)
  announces two programs to each other from their logins.
- FakePeer: one UDP socket; recv, recv_all, expect, drain, send, send_raw and
  the peer messages invite/uninvite/format/data/peer_ping/source_ping (module
  builders *_msg give the bytes); parse_format(msg) / parse_data(msg) read
  the programs' own messages.
- expect(match) everywhere: an exact address, a prefix ending in '/' or '*',
  a compiled regex, or a predicate on Msg; what it skips is kept in
  .inbox.skipped, everything received in .received.
- Program: runs <build>/<name> (KL_BUILD_DIR, default ../../build), feeds
  stdin (bytes, PIPE kept open, or stdin_path), collects stdout and stderr on
  threads; wait_stderr, next_stderr, count_stderr, wait_count, wait_stdout, wait,
  send_signal, interrupt.  wait(), close() and leaving the with block fail
  when a sanitizer (TSan, ASan, UBSan) wrote a report.
- Opus via ctypes: OpusEncoder, OpusDecoder, opus_layout, packet_samples;
  audio helpers sine_s16, sine_float, s16_to_floats, estimate_frequency, rms;
  lp_pack / lp_unpack for the 4-byte little-endian length-prefixed stream.
- Tokens: send_token() (negative, bit 63 set) and rec_token() (positive).
- Ogg: ogg_pages (with checksum check), ogg_packets, parse_opus_head,
  parse_opus_tags, to check Ogg/Opus output without outside tools.
- Waits: TIMEOUT_SCALE stretches every bounded wait (KL_TIMEOUT_SCALE, or 3
  under TSan); recv_all / collect durations stay as given, so check that
  something does NOT happen with those, not with an expected WaitTimeout.

Example (kl-send streaming a sine to one fake member):

    from klfake import (FakePeer, FakeServer, Program, parse_data,
                        parse_format, rec_token, sine_s16)

    with FakeServer() as srv, FakePeer() as peer, \\
            Program("kl-send", "-s", "127.0.0.1", "-p", srv.port, "-a", "-",
                    stdin=sine_s16(1, 440, 2.0)) as prog:
        conn = srv.accept(timeout=10)
        conn.accept_login()                      # conn.login: LoginInfo
        conn.accept_join(notices_before=[
            ("quoral", "bob", "127.0.0.1", peer.port, rec_token())])
        peer.target = srv.program_addr()         # kl-send's UDP address
        peer.expect("/aoo/src/0/invite")
        peer.invite(0, 7)
        fmt = parse_format(peer.expect("/aoo/sink/7/format"))
        data = parse_data(peer.expect("/aoo/sink/7/data"))
        prog.interrupt()
        assert prog.wait(timeout=10) == 0
        conn.expect("/aoo/server/group/leave")

Two real programs in one group: a = srv.accept_client(); b =
srv.accept_client(); introduce(a, b).
"""

import ctypes
import ctypes.util
import math
import os
import queue
import re
import select
import signal
import socket
import struct
import subprocess
import threading
import time
from typing import Any, Callable, List, NamedTuple, Optional

HOST = "127.0.0.1"

# Every bounded wait is stretched by this factor: KL_TIMEOUT_SCALE when set,
# else 3 under ThreadSanitizer runs (TSAN_OPTIONS set), else 1. Durations of
# collect / recv_all (checks that something does NOT happen) are not scaled.
TIMEOUT_SCALE = float(os.environ.get("KL_TIMEOUT_SCALE")
                      or (3.0 if "TSAN_OPTIONS" in os.environ else 1.0))
DEFAULT_TIMEOUT = 8.0


def scaled(timeout: float) -> float:
    return timeout * TIMEOUT_SCALE


# Group and password defaults shared by both programs.
DEFAULT_GROUP = "quoral"
DEFAULT_NICK = "klsend"
EMPTY_PASSWORD_DIGEST = "D41D8CD98F00B204E9800998ECF8427E"

# Constants of the format message and its codec-settings blob.
FORMAT_VERSION = 0x02000001
OPUS_SIGNAL_MUSIC = 3002
OPUS_APPLICATION_VOIP = 2048
OPUS_APPLICATION_AUDIO = 2049
OPUS_APPLICATION_RESTRICTED_LOWDELAY = 2051
SAMPLE_RATE = 48000
MAX_PACKET_SIZE = 1400

# NTP epoch (1900) to Unix epoch (1970), in seconds.
NTP_UNIX_OFFSET = 2208988800


class WaitTimeout(AssertionError):
    """A bounded wait ran out; the message says what was awaited."""


class Msg(NamedTuple):
    """One received OSC message. address/tags/args are None when raw did not
    parse. src is the (ip, port) it came from, for datagrams."""

    address: Optional[str]
    tags: Optional[str]
    args: Optional[list]
    raw: bytes
    src: Optional[tuple] = None


# ---------------------------------------------------------------------------
# OSC


def osc_pad4(n: int) -> int:
    return (n + 3) & ~3


def osc_str(s, nul: bool = True) -> bytes:
    """A string item: the bytes, one NUL, zero padding to 4. With nul=False the
    bytes are padded but not terminated (malformed when the length is a
    multiple of 4)."""
    b = s.encode() if isinstance(s, str) else bytes(s)
    if nul:
        b += b"\0"
    return b + b"\0" * (osc_pad4(len(b)) - len(b))


def osc_int(v: int) -> bytes:
    return struct.pack(">i", v)


def osc_int64(v: int) -> bytes:
    return struct.pack(">q", v)


def osc_double(v: float) -> bytes:
    return struct.pack(">d", v)


def osc_blob(data: bytes, size: Optional[int] = None) -> bytes:
    """A blob item; size overrides the size word (to lie about the length)."""
    data = bytes(data)
    n = len(data) if size is None else size
    return struct.pack(">i", n) + data + b"\0" * (osc_pad4(len(data)) - len(data))


def _norm_tags(tags: str) -> str:
    return tags if tags.startswith(",") else "," + tags


def osc_message(address: str, tags: str = ",", *args) -> bytes:
    """Build one OSC message. Arguments follow the tags; T, F, N and I take
    no argument. Raises ValueError when the arguments do not match the tags."""
    tags = _norm_tags(tags)
    out = [osc_str(address), osc_str(tags)]
    it = iter(args)
    try:
        for t in tags[1:]:
            if t in "TFNI":
                continue
            a = next(it)
            if t in "sS":
                out.append(osc_str(a))
            elif t == "i":
                out.append(struct.pack(">i", a))
            elif t == "h":
                out.append(struct.pack(">q", a))
            elif t == "t":
                out.append(struct.pack(">Q", a))
            elif t == "d":
                out.append(struct.pack(">d", a))
            elif t == "f":
                out.append(struct.pack(">f", a))
            elif t == "c":
                out.append(struct.pack(">I", ord(a) if isinstance(a, str) else a))
            elif t == "b":
                out.append(osc_blob(a))
            else:
                raise ValueError("unsupported OSC tag %r" % t)
    except StopIteration:
        raise ValueError("too few arguments for tags %r" % tags) from None
    rest = list(it)
    if rest:
        raise ValueError("too many arguments for tags %r: %r" % (tags, rest))
    return b"".join(out)


def osc_raw(address, tags=None, *chunks: bytes) -> bytes:
    """Raw message bytes for malformed-input tests: the address string, the
    tag string (omitted when None) and the given chunks, unchecked. address
    and tags may be bytes to control termination and padding exactly."""
    out = address if isinstance(address, bytes) else osc_str(address)
    if tags is not None:
        out += tags if isinstance(tags, bytes) else osc_str(tags)
    return out + b"".join(chunks)


def _read_str(data: bytes, pos: int):
    """(text, next position) or None when unterminated or badly padded."""
    end = data.find(b"\0", pos)
    if end < 0:
        return None
    nxt = pos + osc_pad4(end - pos + 1)
    if nxt > len(data) or any(data[end:nxt]):
        return None
    try:
        return data[pos:end].decode("utf-8", "surrogateescape"), nxt
    except Exception:
        return None


def osc_parse(data: bytes):
    """Parse one OSC message into (address, tags, args), or None when it is
    malformed: unterminated or non-zero-padded strings, a tag string not
    starting with ',', an unknown tag, an argument past the end, or bytes
    left over after the last argument."""
    data = bytes(data)
    if len(data) < 4 or len(data) % 4:
        return None
    r = _read_str(data, 0)
    if r is None:
        return None
    address, pos = r
    r = _read_str(data, pos)
    if r is None:
        return None
    tags, pos = r
    if not tags.startswith(","):
        return None
    args: List[Any] = []
    sizes = {"i": (">i", 4), "h": (">q", 8), "t": (">Q", 8), "d": (">d", 8),
             "f": (">f", 4), "c": (">I", 4)}
    for t in tags[1:]:
        if t in sizes:
            fmt, n = sizes[t]
            if pos + n > len(data):
                return None
            v = struct.unpack_from(fmt, data, pos)[0]
            args.append(chr(v) if t == "c" and v < 0x110000 else v)
            pos += n
        elif t in "sS":
            r = _read_str(data, pos)
            if r is None:
                return None
            s, pos = r
            args.append(s)
        elif t == "b":
            if pos + 4 > len(data):
                return None
            n = struct.unpack_from(">i", data, pos)[0]
            pos += 4
            if n < 0 or pos + osc_pad4(n) > len(data):
                return None
            if any(data[pos + n:pos + osc_pad4(n)]):
                return None
            args.append(data[pos:pos + n])
            pos += osc_pad4(n)
        elif t in "TFNI":
            continue
        else:
            return None
    if pos != len(data):
        return None
    return address, tags, args


def to_msg(raw: bytes, src=None) -> Msg:
    p = osc_parse(raw)
    if p is None:
        return Msg(None, None, None, bytes(raw), src)
    return Msg(p[0], p[1], p[2], bytes(raw), src)


def ntp_now() -> int:
    """The current wall-clock time as a 64-bit NTP time tag."""
    ns = time.time_ns()
    secs, rest = divmod(ns, 1_000_000_000)
    return (((secs + NTP_UNIX_OFFSET) & 0xFFFFFFFF) << 32) | ((rest << 32) // 1_000_000_000)


def ntp_to_unix(tag: int) -> float:
    """Unix seconds of an NTP time tag (valid until the 2036 wrap)."""
    return (tag >> 32) - NTP_UNIX_OFFSET + (tag & 0xFFFFFFFF) / 2.0**32


def id_in_address(address: str, prefix: str) -> Optional[int]:
    """The decimal number right after prefix ("/aoo/sink/") or None."""
    if not address or not address.startswith(prefix):
        return None
    m = re.match(r"[+-]?\d+", address[len(prefix):])
    return int(m.group(0)) if m else None


# ---------------------------------------------------------------------------
# SLIP (RFC 1055, double-ended)

SLIP_END = 0xC0
SLIP_ESC = 0xDB
SLIP_ESC_END = 0xDC
SLIP_ESC_ESC = 0xDD


def slip_encode(data: bytes) -> bytes:
    body = bytes(data).replace(b"\xdb", b"\xdb\xdd").replace(b"\xc0", b"\xdb\xdc")
    return b"\xc0" + body + b"\xc0"


class SlipDecoder:
    """Incremental decoder: feed(bytes) returns the non-empty frames completed.

    keepalives counts END bytes that neither close a frame nor open the next
    one (a lone END sent to keep the link up). An END arriving on an empty
    buffer is counted at once and taken back when frame data follows it, so
    the count is exact whenever the stream is between frames. bad_escapes
    counts ESC followed by a byte other than ESC_END / ESC_ESC (kept as is)."""

    def __init__(self):
        self.buf = bytearray()
        self.escape = False
        self.keepalives = 0
        self.bad_escapes = 0
        self._open_end = False

    def feed(self, data: bytes) -> List[bytes]:
        frames = []
        for b in bytes(data):
            if b == SLIP_END:
                if self.buf:
                    frames.append(bytes(self.buf))
                    self.buf.clear()
                    self.escape = False
                    self._open_end = False
                else:
                    self.escape = False
                    self.keepalives += 1
                    self._open_end = True
                continue
            if self._open_end:
                # The last END opened this frame: it was no keep-alive.
                self.keepalives -= 1
                self._open_end = False
            if self.escape:
                self.escape = False
                if b == SLIP_ESC_END:
                    b = SLIP_END
                elif b == SLIP_ESC_ESC:
                    b = SLIP_ESC
                else:
                    self.bad_escapes += 1
                self.buf.append(b)
            elif b == SLIP_ESC:
                self.escape = True
            else:
                self.buf.append(b)
        return frames


# ---------------------------------------------------------------------------
# Shared receive queue with bounded waits


class _Inbox:
    """Messages from a reader thread, consumed by the test thread."""

    def __init__(self, what: str):
        self.what = what
        self.q: "queue.Queue[Msg]" = queue.Queue()
        self.skipped: List[Msg] = []
        self.all: List[Msg] = []
        self.lock = threading.Lock()

    def put(self, m: Msg):
        with self.lock:
            self.all.append(m)
        self.q.put(m)

    def get(self, timeout: float) -> Msg:
        timeout = scaled(timeout)
        try:
            return self.q.get(timeout=max(0.0, timeout))
        except queue.Empty:
            raise WaitTimeout("%s: nothing received within %.1f s" % (self.what, timeout)) from None

    def get_nowait(self) -> Optional[Msg]:
        try:
            return self.q.get_nowait()
        except queue.Empty:
            return None

    def collect(self, duration: float) -> List[Msg]:
        out = []
        end = time.monotonic() + duration
        while True:
            left = end - time.monotonic()
            if left <= 0:
                break
            try:
                out.append(self.q.get(timeout=left))
            except queue.Empty:
                break
        return out

    def expect(self, match, timeout: float) -> Msg:
        """First message for which match holds; the others go to skipped.
        match is an exact address, a prefix ending in '/' or '*' (the '*' is
        dropped), a compiled regex (searched in the address) or a predicate
        on Msg."""
        pred = _matcher(match)
        timeout = scaled(timeout)
        end = time.monotonic() + timeout
        seen = []
        while True:
            left = end - time.monotonic()
            if left <= 0:
                raise WaitTimeout("%s: no message matching %r within %.1f s; got instead: %s"
                                  % (self.what, match, timeout,
                                     [m.address for m in seen][-20:]))
            try:
                m = self.q.get(timeout=left)
            except queue.Empty:
                continue
            if pred(m):
                return m
            seen.append(m)
            self.skipped.append(m)


def _socket_reads(sock, stopped: Callable[[], bool], read: Callable[[], Any]):
    """Yield read() each time sock is readable, until stopped() or a socket
    error (the socket closed under us). Polls every 100 ms."""
    while not stopped():
        try:
            r, _, _ = select.select([sock], [], [], 0.1)
            if r:
                yield read()
        except (OSError, ValueError):
            return


def _matcher(match) -> Callable[[Msg], bool]:
    if callable(match):
        return match
    if isinstance(match, re.Pattern):
        return lambda m: m.address is not None and match.search(m.address) is not None
    if isinstance(match, str):
        if match.endswith("*"):
            p = match[:-1]
            return lambda m: m.address is not None and m.address.startswith(p)
        if match.endswith("/"):
            return lambda m: m.address is not None and m.address.startswith(match)
        return lambda m: m.address == match
    raise TypeError("cannot match messages with %r" % (match,))


# ---------------------------------------------------------------------------
# Fake connection server


def reply_msg(ip: str, port: int) -> bytes:
    """The public-address reply "/aoo/client/reply" ",si"."""
    return osc_message("/aoo/client/reply", ",si", ip, port)


def login_reply_msg(ok: bool = True) -> bytes:
    return osc_message("/aoo/client/login", ",i", 1 if ok else 0)


def join_reply_msg(group: str, ok: bool = True) -> bytes:
    return osc_message("/aoo/client/group/join", ",si", group, 1 if ok else 0)


def peer_join_msg(group: str, nick: str, ip: str, port: int, token: int,
                  local_ip: Optional[str] = None, local_port: Optional[int] = None) -> bytes:
    """The member notice "/aoo/client/peer/join" ",sssisih"."""
    return osc_message("/aoo/client/peer/join", ",sssisih", group, nick, ip, port,
                       ip if local_ip is None else local_ip,
                       port if local_port is None else local_port, token)


def peer_leave_msg(group: str, nick: str) -> bytes:
    return osc_message("/aoo/client/peer/leave", ",ss", group, nick)


class LoginInfo(NamedTuple):
    nick: str
    password: str
    public_ip: str
    public_port: int
    local_ip: str
    local_port: int
    token: int


class ServerConn:
    """One accepted TCP connection of the fake server. A reader thread decodes
    the SLIP stream; frames come out of recv_message/expect as Msg."""

    def __init__(self, sock: socket.socket, addr, name: str):
        self.sock = sock
        self.addr = addr
        self.decoder = SlipDecoder()
        self.inbox = _Inbox("%s tcp" % name)
        self.login: Optional[LoginInfo] = None
        self.group: Optional[str] = None
        self._eof = threading.Event()
        self._send_lock = threading.Lock()
        self._closed = False
        self._thread = threading.Thread(target=self._reader, daemon=True)
        self._thread.start()

    def _reader(self):
        for data in _socket_reads(self.sock, lambda: self._closed,
                                  lambda: self.sock.recv(65536)):
            if not data:
                break
            for f in self.decoder.feed(data):
                self.inbox.put(to_msg(f))
        self._eof.set()

    # -- receiving
    @property
    def keepalives(self) -> int:
        return self.decoder.keepalives

    @property
    def received(self) -> List[Msg]:
        """Every message received so far, in order."""
        with self.inbox.lock:
            return list(self.inbox.all)

    def recv_message(self, timeout: float = DEFAULT_TIMEOUT) -> Msg:
        return self.inbox.get(timeout)

    def expect(self, match, timeout: float = DEFAULT_TIMEOUT) -> Msg:
        return self.inbox.expect(match, timeout)

    def collect(self, duration: float) -> List[Msg]:
        return self.inbox.collect(duration)

    def wait_keepalives(self, n: int, timeout: float = DEFAULT_TIMEOUT) -> int:
        """Wait until at least n keep-alive bytes have arrived."""
        timeout = scaled(timeout)
        end = time.monotonic() + timeout
        while self.keepalives < n:
            if time.monotonic() > end:
                raise WaitTimeout("%d keep-alive bytes awaited, %d seen within %.1f s"
                                  % (n, self.keepalives, timeout))
            time.sleep(0.02)
        return self.keepalives

    def wait_closed(self, timeout: float = DEFAULT_TIMEOUT):
        """Wait until the program closes its end of the stream."""
        timeout = scaled(timeout)
        if not self._eof.wait(timeout):
            raise WaitTimeout("program did not close the server stream within %.1f s" % timeout)

    @property
    def eof(self) -> bool:
        return self._eof.is_set()

    # -- sending
    def send_raw(self, data: bytes):
        """Bytes as they are, without SLIP framing."""
        with self._send_lock:
            self.sock.sendall(bytes(data))

    def send_frame(self, payload: bytes):
        self.send_raw(slip_encode(payload))

    def send(self, address: str, tags: str = ",", *args):
        self.send_frame(osc_message(address, tags, *args))

    def peer_join(self, group: str, nick: str, ip: str, port: int, token: int,
                  local_ip: Optional[str] = None, local_port: Optional[int] = None):
        self.send_frame(peer_join_msg(group, nick, ip, port, token, local_ip, local_port))

    def peer_leave(self, group: str, nick: str):
        self.send_frame(peer_leave_msg(group, nick))

    def _send_notice(self, n):
        if isinstance(n, (bytes, bytearray)):
            self.send_frame(n)
        elif isinstance(n, dict):
            self.peer_join(**n)
        else:
            self.peer_join(*n)

    # -- scripted replies
    def accept_login(self, ok: bool = True, timeout: float = DEFAULT_TIMEOUT) -> Msg:
        """Wait for "/aoo/server/login", answer "/aoo/client/login" 1 or 0,
        and return the login (also parsed into self.login)."""
        m = self.expect("/aoo/server/login", timeout)
        if m.tags == ",sssisih":
            self.login = LoginInfo(*m.args)
        self.send_frame(login_reply_msg(ok))
        return m

    def accept_join(self, ok: bool = True, notices_before=(), timeout: float = DEFAULT_TIMEOUT,
                    group: Optional[str] = None) -> Msg:
        """Wait for "/aoo/server/group/join", send the notices (tuples or
        dicts of peer_join arguments, or raw OSC messages), then answer
        "/aoo/client/group/join" with the group (by default the one asked
        for) and 1 or 0. Returns the join message."""
        m = self.expect("/aoo/server/group/join", timeout)
        if m.args:
            self.group = m.args[0]
        for n in notices_before:
            self._send_notice(n)
        self.send_frame(join_reply_msg(group if group is not None else (self.group or ""), ok))
        return m

    def close(self):
        self._closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(2.0)


class FakeServer:
    """Connection server on 127.0.0.1: one UDP socket for public-address
    discovery and a TCP listener on the same port.

    Discovery: each "/aoo/server/request" is recorded in self.requests as
    (monotonic time, (ip, port)). The first ignore_requests requests get no
    answer; with answer=False none do. For each request answered, one stray
    datagram is popped from stray (if any) and sent instead of the reply;
    with stray_then_reply=True the reply follows it. reply_ip / reply_port
    override what the reply carries. on_request(server, index, addr) -> list
    of datagrams replaces all of this. Other datagrams go to self.udp_other.
    """

    def __init__(self, ignore_requests: int = 0, answer: bool = True, stray=(),
                 stray_then_reply: bool = False, reply_ip: Optional[str] = None,
                 reply_port: Optional[int] = None, on_request=None):
        self.ignore_requests = ignore_requests
        self.answer = answer
        self.stray = list(stray)
        self.stray_then_reply = stray_then_reply
        self.reply_ip = reply_ip
        self.reply_port = reply_port
        self.on_request = on_request
        self.requests: List[tuple] = []
        self.udp_other: List[Msg] = []
        self.connections: List[ServerConn] = []
        self._conn_q: "queue.Queue[ServerConn]" = queue.Queue()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.udp, self.tcp = self._bind_pair()
        self.port = self.udp.getsockname()[1]
        self._threads = [threading.Thread(target=self._udp_loop, daemon=True),
                         threading.Thread(target=self._accept_loop, daemon=True)]
        for t in self._threads:
            t.start()

    @staticmethod
    def _bind_pair():
        last = None
        for _ in range(50):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((HOST, 0))
            port = u.getsockname()[1]
            t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                t.bind((HOST, port))
                t.listen(8)
                return u, t
            except OSError as e:
                last = e
                u.close()
                t.close()
        raise RuntimeError("no port free for both UDP and TCP: %s" % last)

    @property
    def address(self) -> tuple:
        return (HOST, self.port)

    def _udp_loop(self):
        for data, addr in _socket_reads(self.udp, self._stop.is_set,
                                        lambda: self.udp.recvfrom(65536)):
            m = to_msg(data, addr)
            if m.address != "/aoo/server/request":
                with self._lock:
                    self.udp_other.append(m)
                continue
            with self._lock:
                index = len(self.requests)
                self.requests.append((time.monotonic(), addr))
            for d in self._discovery_answer(index, addr):
                try:
                    self.udp.sendto(d, addr)
                except OSError:
                    pass

    def _discovery_answer(self, index: int, addr) -> List[bytes]:
        if self.on_request is not None:
            return list(self.on_request(self, index, addr))
        if not self.answer or index < self.ignore_requests:
            return []
        reply = reply_msg(self.reply_ip if self.reply_ip is not None else addr[0],
                          self.reply_port if self.reply_port is not None else addr[1])
        with self._lock:
            stray = self.stray.pop(0) if self.stray else None
        if stray is None:
            return [reply]
        return [stray, reply] if self.stray_then_reply else [stray]

    def _accept_loop(self):
        n = 0
        for s, addr in _socket_reads(self.tcp, self._stop.is_set, self.tcp.accept):
            n += 1
            c = ServerConn(s, addr, "server conn %d" % n)
            with self._lock:
                self.connections.append(c)
            self._conn_q.put(c)

    def accept(self, timeout: float = 10.0) -> ServerConn:
        """The next TCP connection (in order of arrival)."""
        timeout = scaled(timeout)
        try:
            return self._conn_q.get(timeout=timeout)
        except queue.Empty:
            raise WaitTimeout("no TCP connection to the fake server within %.1f s" % timeout) from None

    def accept_client(self, timeout: float = 10.0, notices_before=()) -> ServerConn:
        """accept, accept_login and accept_join, all successful."""
        c = self.accept(timeout)
        c.accept_login(timeout=timeout)
        c.accept_join(notices_before=notices_before, timeout=timeout)
        return c

    def wait_requests(self, n: int = 1, timeout: float = 10.0) -> List[tuple]:
        """Wait until n discovery requests have arrived; returns them all."""
        timeout = scaled(timeout)
        end = time.monotonic() + timeout
        while True:
            with self._lock:
                if len(self.requests) >= n:
                    return list(self.requests)
                got = len(self.requests)
            if time.monotonic() > end:
                raise WaitTimeout("%d discovery requests awaited, %d arrived within %.1f s"
                                  % (n, got, timeout))
            time.sleep(0.02)

    def program_addr(self, index: int = -1) -> tuple:
        """The UDP (ip, port) a discovery request came from: the program's
        peer socket. The last request by default."""
        with self._lock:
            if not self.requests:
                raise AssertionError("no discovery request has arrived")
            return self.requests[index][1]

    def send_udp(self, data: bytes, addr: tuple):
        self.udp.sendto(bytes(data), addr)

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(2.0)
        for c in list(self.connections):
            c.close()
        self.udp.close()
        self.tcp.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def introduce(a: ServerConn, b: ServerConn, group: str = DEFAULT_GROUP):
    """Announce two logged-in programs to each other, as a server does when
    both are in one group. Uses the address and ports of their logins."""
    for x, y in ((a, b), (b, a)):
        li = y.login
        if li is None:
            raise AssertionError("introduce: a connection has not logged in")
        x.peer_join(group, li.nick, li.public_ip, li.public_port, li.token,
                    li.local_ip, li.local_port)


# ---------------------------------------------------------------------------
# Peer messages


def invite_msg(src_in_address: int, sink_id: int) -> bytes:
    return osc_message("/aoo/src/%d/invite" % src_in_address, ",ii", sink_id, 1)


def uninvite_msg(src_in_address: int, sink_id: int) -> bytes:
    return osc_message("/aoo/src/%d/uninvite" % src_in_address, ",i", sink_id)


def codec_settings(channels: int = 1, bitrate_per_channel: int = 64000,
                   application: int = OPUS_APPLICATION_AUDIO) -> bytes:
    """The 16-byte codec-settings blob of a format message."""
    return struct.pack(">iiii", channels * bitrate_per_channel, 10, OPUS_SIGNAL_MUSIC,
                       application)


def format_msg(sink: int, source: int, salt: int, channels: int = 1,
               rate: int = SAMPLE_RATE, frame_size: int = 960, codec: str = "opus",
               settings: Optional[bytes] = None) -> bytes:
    if settings is None:
        settings = codec_settings(channels)
    return osc_message("/aoo/sink/%d/format" % sink, ",iiiiiisb", source, FORMAT_VERSION,
                       salt, channels, rate, frame_size, codec, settings)


def data_msg(sink: int, source: int, salt: int, seq: int, packet: bytes) -> bytes:
    return osc_message("/aoo/sink/%d/data" % sink, ",iiidiiiib", source, salt, seq,
                       float(SAMPLE_RATE), 0, len(packet), 1, 0, packet)


def peer_ping_msg(token: int) -> bytes:
    return osc_message("/aoo/peer/ping", ",h", token)


def source_ping_msg(sink: int, source: int, tag: Optional[int] = None) -> bytes:
    return osc_message("/aoo/sink/%d/ping" % sink, ",it", source,
                       ntp_now() if tag is None else tag)


def parse_format(m: Msg) -> dict:
    """Fields of a format message; AssertionError when it is not one."""
    if m.address is None or m.tags != ",iiiiiisb" or "/format" not in m.address:
        raise AssertionError("not a format message: %r" % (m,))
    a = m.args
    settings = struct.unpack(">iiii", a[7]) if len(a[7]) == 16 else None
    return dict(sink=id_in_address(m.address, "/aoo/sink/"), source=a[0], version=a[1],
                salt=a[2], channels=a[3], rate=a[4], frame_size=a[5], codec=a[6],
                settings_blob=a[7], settings=settings)


def parse_data(m: Msg) -> dict:
    """Fields of a data message; AssertionError when it is not one."""
    if m.address is None or m.tags != ",iiidiiiib" or "/data" not in m.address:
        raise AssertionError("not a data message: %r" % (m,))
    a = m.args
    return dict(sink=id_in_address(m.address, "/aoo/sink/"), source=a[0], salt=a[1],
                seq=a[2], rate=a[3], zero1=a[4], size=a[5], one=a[6], zero2=a[7],
                packet=a[8])


class FakePeer:
    """One UDP socket on 127.0.0.1 standing for a group member. target is the
    default destination (the program's UDP address)."""

    def __init__(self, target: Optional[tuple] = None, name: str = "peer"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((HOST, 0))
        self.addr = self.sock.getsockname()
        self.port = self.addr[1]
        self.target = target
        self.inbox = _Inbox("fake %s %d udp" % (name, self.port))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._reader, daemon=True)
        self._thread.start()

    def _reader(self):
        for data, src in _socket_reads(self.sock, self._stop.is_set,
                                       lambda: self.sock.recvfrom(65536)):
            self.inbox.put(to_msg(data, src))

    @property
    def received(self) -> List[Msg]:
        with self.inbox.lock:
            return list(self.inbox.all)

    def recv(self, timeout: float = DEFAULT_TIMEOUT) -> Msg:
        return self.inbox.get(timeout)

    def recv_all(self, duration: float) -> List[Msg]:
        """Everything that arrives within duration seconds."""
        return self.inbox.collect(duration)

    def expect(self, match, timeout: float = DEFAULT_TIMEOUT) -> Msg:
        return self.inbox.expect(match, timeout)

    def drain(self) -> List[Msg]:
        """What is already queued, without waiting."""
        out = []
        while True:
            m = self.inbox.get_nowait()
            if m is None:
                return out
            out.append(m)

    def _dest(self, to):
        d = to if to is not None else self.target
        if d is None:
            raise AssertionError("FakePeer: no target address set")
        return d

    def send_raw(self, data: bytes, to: Optional[tuple] = None):
        self.sock.sendto(bytes(data), self._dest(to))

    def send(self, address: str, tags: str = ",", *args, to: Optional[tuple] = None):
        self.send_raw(osc_message(address, tags, *args), to)

    def invite(self, src_in_address: int, sink_id: int, to=None):
        self.send_raw(invite_msg(src_in_address, sink_id), to)

    def uninvite(self, src_in_address: int, sink_id: int, to=None):
        self.send_raw(uninvite_msg(src_in_address, sink_id), to)

    def format(self, sink: int, source: int, salt: int, channels: int = 1,
               rate: int = SAMPLE_RATE, frame_size: int = 960, codec: str = "opus",
               settings: Optional[bytes] = None, to=None):
        self.send_raw(format_msg(sink, source, salt, channels, rate, frame_size, codec,
                                 settings), to)

    def data(self, sink: int, source: int, salt: int, seq: int, packet: bytes, to=None):
        self.send_raw(data_msg(sink, source, salt, seq, packet), to)

    def peer_ping(self, token: int, to=None):
        self.send_raw(peer_ping_msg(token), to)

    def source_ping(self, sink: int, source: int, to=None):
        self.send_raw(source_ping_msg(sink, source), to)

    def close(self):
        self._stop.set()
        self._thread.join(2.0)
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------
# Tokens


def send_token(seconds: Optional[int] = None, pid: Optional[int] = None) -> int:
    """A kl-send style token: seconds << 32 | pid with bit 63 set, as a
    negative signed 64-bit value."""
    u = rec_token(seconds, pid) | (1 << 63)
    return u - (1 << 64)


def rec_token(seconds: Optional[int] = None, pid: Optional[int] = None) -> int:
    """A kl-rec style token: seconds << 32 | pid, bit 63 clear (positive).
    The default pid part has bit 30 set, above any real pid (pid_max is at
    most 2^22), so that a fake member's token, even with a small number
    added, never equals the token of a program started in the same second."""
    s = int(time.time()) if seconds is None else seconds
    p = (0x40000000 | os.getpid()) if pid is None else pid
    return (((s << 32) | (p & 0xFFFFFFFF)) & ((1 << 63) - 1)) or 1


# ---------------------------------------------------------------------------
# Program runner

SANITIZER_MARKERS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                     "runtime error:", "ERROR: LeakSanitizer")

_HERE = os.path.dirname(os.path.abspath(__file__))


def build_dir() -> str:
    return os.environ.get("KL_BUILD_DIR") or os.path.normpath(os.path.join(_HERE, "..", "..", "build"))


def program_path(name: str) -> str:
    return os.path.join(build_dir(), name)


PIPE = "pipe"


class Program:
    """A running kl-send / kl-rec / kl-server.

    stdin: None (empty, closed), bytes (written by a thread, then closed
    unless keep_stdin_open), PIPE (kept open; write_stdin / close_stdin), or
    stdin_path=<file>. stdout is collected into bytes, stderr into text, each
    by its own thread. The process is killed on close() / leaving the with
    block if still running."""

    def __init__(self, name: str, *args, stdin=None, stdin_path: Optional[str] = None,
                 keep_stdin_open: bool = False, env: Optional[dict] = None,
                 path: Optional[str] = None):
        self.name = name
        self.path = path or program_path(name)
        self.args = [str(a) for a in args]
        if not os.path.exists(self.path):
            raise AssertionError("program not built: %s" % self.path)
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        self._stdin_file = open(stdin_path, "rb") if stdin_path else None
        if self._stdin_file is not None:
            stdin_arg = self._stdin_file
        elif stdin is None and not keep_stdin_open:
            stdin_arg = subprocess.DEVNULL
        else:
            stdin_arg = subprocess.PIPE
        self._out = bytearray()
        self._err = bytearray()
        self._err_cursor = 0
        self._cond = threading.Condition()
        self.proc = subprocess.Popen([self.path] + self.args, stdin=stdin_arg,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=full_env, bufsize=0, start_new_session=True)
        self._threads = [threading.Thread(target=self._pump, args=(self.proc.stdout, self._out),
                                          daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self._err),
                                          daemon=True)]
        self._stdin_lock = threading.Lock()
        if isinstance(stdin, (bytes, bytearray, memoryview)):
            self._threads.append(threading.Thread(
                target=self._feed, args=(bytes(stdin), not keep_stdin_open), daemon=True))
        for t in self._threads:
            t.start()

    def _pump(self, f, buf: bytearray):
        while True:
            try:
                d = f.read(65536)
            except (OSError, ValueError):
                break
            if not d:
                break
            with self._cond:
                buf.extend(d)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def _feed(self, data: bytes, close: bool):
        try:
            self.write_stdin(data)
        except (BrokenPipeError, OSError, ValueError):
            return
        if close:
            self.close_stdin()

    # -- stdin
    def write_stdin(self, data: bytes):
        """Write to a piped stdin. Blocks while the program does not read."""
        with self._stdin_lock:
            self.proc.stdin.write(bytes(data))
            self.proc.stdin.flush()

    def close_stdin(self):
        with self._stdin_lock:
            if self.proc.stdin and not self.proc.stdin.closed:
                try:
                    self.proc.stdin.close()
                except OSError:
                    pass

    # -- output
    def stdout_bytes(self) -> bytes:
        with self._cond:
            return bytes(self._out)

    def stderr_text(self) -> str:
        with self._cond:
            return self._err.decode("utf-8", "replace")

    def wait_stderr(self, pattern, timeout: float = DEFAULT_TIMEOUT, start: int = 0):
        """Wait until pattern appears in stderr at or after character start;
        pattern is a substring or a compiled regex. Returns the re.Match
        (match.end() is a start for the next wait)."""
        rx = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        timeout = scaled(timeout)
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                m = rx.search(self._err.decode("utf-8", "replace"), start)
                if m:
                    return m
                left = end - time.monotonic()
                if left <= 0:
                    raise WaitTimeout("%s: %r not on stderr within %.1f s; stderr was:\n%s"
                                      % (self.name, rx.pattern, timeout,
                                         self._err.decode("utf-8", "replace")[-3000:]))
                if self.proc.poll() is not None and not any(t.is_alive() for t in self._threads[:2]):
                    raise WaitTimeout("%s exited (%s) before %r appeared on stderr:\n%s"
                                      % (self.name, self.proc.returncode, rx.pattern,
                                         self._err.decode("utf-8", "replace")[-3000:]))
                self._cond.wait(min(left, 0.1))

    def next_stderr(self, pattern, timeout: float = DEFAULT_TIMEOUT):
        """wait_stderr from where the previous next_stderr match ended, so
        that a sequence of lines is checked in order."""
        m = self.wait_stderr(pattern, timeout, start=self._err_cursor)
        self._err_cursor = m.end()
        return m

    def count_stderr(self, pattern) -> int:
        rx = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        return len(rx.findall(self.stderr_text()))

    def wait_count(self, pattern, n: int, timeout: float = DEFAULT_TIMEOUT) -> int:
        """Wait until pattern has appeared at least n times on stderr (a line
        can arrive a moment after the datagram that followed it); returns the
        count then, which a caller can compare with n for "exactly"."""
        end = time.monotonic() + scaled(timeout)
        while True:
            c = self.count_stderr(pattern)
            if c >= n or time.monotonic() >= end:
                return c
            time.sleep(0.02)

    def wait_stdout(self, nbytes: int, timeout: float = DEFAULT_TIMEOUT) -> bytes:
        """Wait until at least nbytes of stdout have arrived; returns them all."""
        timeout = scaled(timeout)
        end = time.monotonic() + timeout
        with self._cond:
            while len(self._out) < nbytes:
                left = end - time.monotonic()
                if left <= 0:
                    raise WaitTimeout("%s: %d stdout bytes awaited, %d arrived within %.1f s"
                                      % (self.name, nbytes, len(self._out), timeout))
                if self.proc.poll() is not None and not self._threads[0].is_alive():
                    raise WaitTimeout("%s exited with %d of %d stdout bytes"
                                      % (self.name, len(self._out), nbytes))
                self._cond.wait(min(left, 0.1))
            return bytes(self._out)

    # -- lifetime
    @property
    def pid(self) -> int:
        return self.proc.pid

    def running(self) -> bool:
        return self.proc.poll() is None

    def send_signal(self, sig: int = signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)

    def interrupt(self):
        self.send_signal(signal.SIGINT)

    def sanitizer_report(self) -> Optional[str]:
        text = self.stderr_text()
        for mark in SANITIZER_MARKERS:
            i = text.find(mark)
            if i >= 0:
                return text[max(0, i - 200):i + 4000]
        return None

    def assert_no_tsan_report(self):
        """Fails when a sanitizer (TSan, ASan, UBSan) wrote a report."""
        r = self.sanitizer_report()
        if r is not None:
            raise AssertionError("%s: sanitizer report:\n%s" % (self.name, r))

    def wait(self, timeout: float = 10.0, check_sanitizer: bool = True) -> int:
        """Wait for the exit and return the status (negative: killed by that
        signal). Kills the program and fails when it outlives timeout; fails
        too when a sanitizer reported anything."""
        timeout = scaled(timeout)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise WaitTimeout("%s did not exit within %.1f s; stderr:\n%s"
                              % (self.name, timeout, self.stderr_text()[-3000:])) from None
        for t in self._threads[:2]:
            t.join(5.0)
        if check_sanitizer:
            self.assert_no_tsan_report()
        return rc

    def kill(self):
        """SIGKILL to the program and anything it started (its own session),
        so that no child keeps the output pipes open."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                self.proc.kill()
            try:
                self.proc.wait(5.0)
            except subprocess.TimeoutExpired:
                pass

    def close(self, check_sanitizer: bool = True):
        """Kill if still running and release the pipes. Fails afterwards when
        a sanitizer wrote a report (so cleanups catch races too)."""
        self.kill()
        self.close_stdin()
        for t in self._threads:
            t.join(2.0)
        for f in (self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass
        if self._stdin_file is not None and not self._stdin_file.closed:
            self._stdin_file.close()
        if check_sanitizer:
            self.assert_no_tsan_report()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        # Do not hide the test's own failure behind a second one.
        self.close(check_sanitizer=exc_type is None)


# ---------------------------------------------------------------------------
# Opus through ctypes

_opus = None


def _lib():
    global _opus
    if _opus is None:
        lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
        P = ctypes.c_void_p
        I = ctypes.c_int
        U8 = ctypes.POINTER(ctypes.c_ubyte)
        lib.opus_multistream_encoder_create.restype = P
        lib.opus_multistream_encoder_create.argtypes = [ctypes.c_int32, I, I, I, U8, I,
                                                        ctypes.POINTER(I)]
        lib.opus_multistream_encode_float.restype = ctypes.c_int32
        lib.opus_multistream_encode_float.argtypes = [P, ctypes.POINTER(ctypes.c_float), I,
                                                      U8, ctypes.c_int32]
        lib.opus_multistream_encode.restype = ctypes.c_int32
        lib.opus_multistream_encode.argtypes = [P, ctypes.POINTER(ctypes.c_int16), I, U8,
                                                ctypes.c_int32]
        lib.opus_multistream_encoder_destroy.argtypes = [P]
        lib.opus_multistream_encoder_ctl.restype = I
        lib.opus_multistream_decoder_create.restype = P
        lib.opus_multistream_decoder_create.argtypes = [ctypes.c_int32, I, I, I, U8,
                                                        ctypes.POINTER(I)]
        lib.opus_multistream_decode_float.restype = I
        lib.opus_multistream_decode_float.argtypes = [P, U8, ctypes.c_int32,
                                                      ctypes.POINTER(ctypes.c_float), I, I]
        lib.opus_multistream_decode.restype = I
        lib.opus_multistream_decode.argtypes = [P, U8, ctypes.c_int32,
                                                ctypes.POINTER(ctypes.c_int16), I, I]
        lib.opus_multistream_decoder_destroy.argtypes = [P]
        lib.opus_packet_get_nb_samples.restype = I
        lib.opus_packet_get_nb_samples.argtypes = [U8, ctypes.c_int32, ctypes.c_int32]
        lib.opus_strerror.restype = ctypes.c_char_p
        lib.opus_strerror.argtypes = [I]
        lib.opus_get_version_string.restype = ctypes.c_char_p
        _opus = lib
    return _opus


# Encoder requests (opus_defines.h request numbers of the public API).
OPUS_SET_BITRATE_REQUEST = 4002
OPUS_SET_VBR_REQUEST = 4006
OPUS_SET_COMPLEXITY_REQUEST = 4010
MAX_FRAME_SAMPLES = 5760


def opus_version() -> str:
    return _lib().opus_get_version_string().decode()


def opus_layout(channels: int, joint_stereo: bool = False):
    """(streams, coupled, mapping) as the programs lay out 1 or 2 channels."""
    if channels == 2 and joint_stereo:
        return 1, 1, [0, 1]
    return channels, 0, list(range(channels))


def _ubytes(data: bytes):
    return (ctypes.c_ubyte * max(1, len(data))).from_buffer_copy(bytes(data) or b"\0")


def _floats(pcm):
    if isinstance(pcm, (bytes, bytearray, memoryview)):
        b = bytes(pcm)
        return (ctypes.c_float * (len(b) // 4)).from_buffer_copy(b), len(b) // 4
    return (ctypes.c_float * len(pcm))(*pcm), len(pcm)


def packet_samples(packet: bytes, rate: int = SAMPLE_RATE) -> int:
    """Samples per channel in one Opus packet (negative on a bad packet)."""
    return _lib().opus_packet_get_nb_samples(_ubytes(packet), len(packet), rate)


class _OpusHandle:
    """Owner of one libopus state; destroyed by close(), with or __del__."""

    st = None

    def _destroy(self, st):
        raise NotImplementedError

    def close(self):
        if self.st:
            self._destroy(self.st)
            self.st = None

    def __del__(self):
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _layout_args(channels, streams, coupled, mapping):
    ds, dc, dm = opus_layout(channels)
    return (ds if streams is None else streams, dc if coupled is None else coupled,
            _ubytes(bytes(dm if mapping is None else mapping)))


class OpusEncoder(_OpusHandle):
    def __init__(self, channels: int = 1, streams: Optional[int] = None,
                 coupled: Optional[int] = None, mapping=None,
                 application: int = OPUS_APPLICATION_AUDIO, bitrate: Optional[int] = None,
                 complexity: Optional[int] = None, rate: int = SAMPLE_RATE):
        self.channels = channels
        err = ctypes.c_int(0)
        lib = _lib()
        self.st = lib.opus_multistream_encoder_create(
            rate, channels, *_layout_args(channels, streams, coupled, mapping), application,
            ctypes.byref(err))
        if not self.st or err.value != 0:
            raise RuntimeError("opus encoder create: %s" % lib.opus_strerror(err.value).decode())
        if bitrate is not None:
            lib.opus_multistream_encoder_ctl(ctypes.c_void_p(self.st), OPUS_SET_BITRATE_REQUEST,
                                             ctypes.c_int32(bitrate))
        if complexity is not None:
            lib.opus_multistream_encoder_ctl(ctypes.c_void_p(self.st),
                                             OPUS_SET_COMPLEXITY_REQUEST,
                                             ctypes.c_int32(complexity))

    def encode_float(self, pcm, frame_size: int = 960) -> bytes:
        """One packet from frame_size interleaved samples per channel, given
        as a list of floats or float32 bytes."""
        buf, n = _floats(pcm)
        if n != frame_size * self.channels:
            raise ValueError("need %d samples, got %d" % (frame_size * self.channels, n))
        out = (ctypes.c_ubyte * 4000)()
        r = _lib().opus_multistream_encode_float(self.st, buf, frame_size, out, 4000)
        if r < 0:
            raise RuntimeError("opus encode: %s" % _lib().opus_strerror(r).decode())
        return bytes(out[:r])

    def encode(self, pcm_s16: bytes, frame_size: int = 960) -> bytes:
        """One packet from s16le interleaved bytes."""
        b = bytes(pcm_s16)
        if len(b) != frame_size * self.channels * 2:
            raise ValueError("need %d bytes, got %d" % (frame_size * self.channels * 2, len(b)))
        samples = struct.unpack("<%dh" % (len(b) // 2), b)
        buf = (ctypes.c_int16 * len(samples))(*samples)
        out = (ctypes.c_ubyte * 4000)()
        r = _lib().opus_multistream_encode(self.st, buf, frame_size, out, 4000)
        if r < 0:
            raise RuntimeError("opus encode: %s" % _lib().opus_strerror(r).decode())
        return bytes(out[:r])

    def encode_s16_stream(self, pcm_s16: bytes, frame_size: int = 960) -> List[bytes]:
        """Packets for every whole frame of s16le bytes (a partial tail is
        dropped)."""
        step = frame_size * self.channels * 2
        return [self.encode(pcm_s16[i:i + step], frame_size)
                for i in range(0, len(pcm_s16) - step + 1, step)]

    def _destroy(self, st):
        _lib().opus_multistream_encoder_destroy(st)


class OpusDecoder(_OpusHandle):
    def __init__(self, channels: int = 1, streams: Optional[int] = None,
                 coupled: Optional[int] = None, mapping=None, rate: int = SAMPLE_RATE):
        self.channels = channels
        err = ctypes.c_int(0)
        lib = _lib()
        self.st = lib.opus_multistream_decoder_create(
            rate, channels, *_layout_args(channels, streams, coupled, mapping),
            ctypes.byref(err))
        if not self.st or err.value != 0:
            raise RuntimeError("opus decoder create: %s" % lib.opus_strerror(err.value).decode())

    def decode_float(self, packet: bytes) -> List[float]:
        """Interleaved float samples of one packet."""
        out = (ctypes.c_float * (MAX_FRAME_SAMPLES * self.channels))()
        n = _lib().opus_multistream_decode_float(self.st, _ubytes(packet), len(packet), out,
                                                 MAX_FRAME_SAMPLES, 0)
        if n < 0:
            raise RuntimeError("opus decode: %s" % _lib().opus_strerror(n).decode())
        return list(out[:n * self.channels])

    def decode(self, packet: bytes) -> bytes:
        """s16le interleaved bytes of one packet (libopus's own rounding)."""
        out = (ctypes.c_int16 * (MAX_FRAME_SAMPLES * self.channels))()
        n = _lib().opus_multistream_decode(self.st, _ubytes(packet), len(packet), out,
                                           MAX_FRAME_SAMPLES, 0)
        if n < 0:
            raise RuntimeError("opus decode: %s" % _lib().opus_strerror(n).decode())
        return struct.pack("<%dh" % (n * self.channels), *out[:n * self.channels])

    def _destroy(self, st):
        _lib().opus_multistream_decoder_destroy(st)


# ---------------------------------------------------------------------------
# Audio helpers


def sine_float(channels: int, freq, seconds: float, amplitude: float = 0.5,
               rate: int = SAMPLE_RATE) -> List[float]:
    """Interleaved float samples of a sine; freq is one frequency for every
    channel or a list with one per channel."""
    n = int(round(seconds * rate))
    freqs = list(freq) if isinstance(freq, (list, tuple)) else [freq] * channels
    if len(freqs) != channels:
        raise ValueError("need %d frequencies, got %d" % (channels, len(freqs)))
    ws = [2.0 * math.pi * f / rate for f in freqs]
    out = []
    for i in range(n):
        out.extend(amplitude * math.sin(w * i) for w in ws)
    return out


def sine_s16(channels: int, freq: float, seconds: float, amplitude: float = 0.5,
             rate: int = SAMPLE_RATE) -> bytes:
    """Interleaved s16le bytes of sine_float (samples rounded to nearest)."""
    f = sine_float(channels, freq, seconds, amplitude, rate)
    return struct.pack("<%dh" % len(f), *(int(round(v * 32767)) for v in f))


def s16_to_floats(data: bytes, channels: int = 1, channel: int = 0) -> List[float]:
    """One channel of s16le interleaved bytes, scaled to -1..1."""
    n = len(data) // 2
    s = struct.unpack("<%dh" % n, data[:n * 2])
    return [v / 32768.0 for v in s[channel::channels]]


def rms(samples) -> float:
    if not samples:
        return 0.0
    return math.sqrt(sum(v * v for v in samples) / len(samples))


def goertzel_power(samples, freq: float, rate: int = SAMPLE_RATE) -> float:
    coeff = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s0 = x + coeff * s1 - s2
        s2, s1 = s1, s0
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def estimate_frequency(samples, rate: int = SAMPLE_RATE, candidates=None) -> float:
    """Frequency of a mono signal: with candidates, the one with the largest
    Goertzel power; otherwise from the rising zero crossings (linear
    interpolation between samples). 0.0 for a signal with fewer than two
    crossings."""
    if candidates is not None:
        return max(candidates, key=lambda f: goertzel_power(samples, f, rate))
    crossings = []
    prev = None
    for i, v in enumerate(samples):
        if prev is not None and prev < 0.0 <= v:
            crossings.append(i - 1 + (-prev) / (v - prev))
        prev = v
    if len(crossings) < 2:
        return 0.0
    return (len(crossings) - 1) * rate / (crossings[-1] - crossings[0])


# ---------------------------------------------------------------------------
# Length-prefixed Opus stream: 4-byte little-endian length, then the packet.


def lp_pack(packets) -> bytes:
    return b"".join(struct.pack("<I", len(p)) + bytes(p) for p in packets)


def lp_unpack(data: bytes):
    """(packets, leftover bytes of an incomplete last record)."""
    data = bytes(data)
    out = []
    pos = 0
    while pos + 4 <= len(data):
        n = struct.unpack_from("<I", data, pos)[0]
        if pos + 4 + n > len(data):
            break
        out.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out, data[pos:]


# ---------------------------------------------------------------------------
# Ogg (RFC 3533) and Ogg/Opus headers (RFC 7845), to check the recorder's -o
# output without outside tools.


def _ogg_crc_table():
    t = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
        t.append(r & 0xFFFFFFFF)
    return t


_OGG_CRC = _ogg_crc_table()


def ogg_crc(data: bytes) -> int:
    """The Ogg page checksum (CRC-32, polynomial 0x04C11DB7, not reflected,
    initial value 0), computed with the page's checksum field zeroed."""
    c = 0
    for b in data:
        c = ((c << 8) & 0xFFFFFFFF) ^ _OGG_CRC[((c >> 24) ^ b) & 0xFF]
    return c


class OggPage(NamedTuple):
    header_type: int  # 1 continued packet, 2 first page, 4 last page
    granule: int
    serial: int
    seqno: int
    crc_ok: bool
    lacing: bytes
    body: bytes


def ogg_pages(data: bytes) -> List[OggPage]:
    """Split an Ogg stream into pages; AssertionError on a bad capture
    pattern, a version other than 0 or a truncated page."""
    data = bytes(data)
    pages = []
    pos = 0
    while pos < len(data):
        if data[pos:pos + 4] != b"OggS" or pos + 27 > len(data):
            raise AssertionError("no Ogg page at offset %d" % pos)
        version, htype, granule, serial, seqno, crc, nseg = struct.unpack_from(
            "<BBqIIIB", data, pos + 4)
        if version != 0:
            raise AssertionError("Ogg version %d at offset %d" % (version, pos))
        lacing = data[pos + 27:pos + 27 + nseg]
        end = pos + 27 + nseg + sum(lacing)
        if len(lacing) < nseg or end > len(data):
            raise AssertionError("truncated Ogg page at offset %d" % pos)
        page = bytearray(data[pos:end])
        page[22:26] = b"\0\0\0\0"
        pages.append(OggPage(htype, granule, serial, seqno, ogg_crc(page) == crc,
                             lacing, data[pos + 27 + nseg:end]))
        pos = end
    return pages


def ogg_packets(data: bytes):
    """Packets of an Ogg stream (one logical stream) as a list of
    (packet, granule of the page where it ends, index of that page).
    A packet still open at the end of the data is left out."""
    out = []
    cur = bytearray()
    for i, p in enumerate(ogg_pages(data)):
        off = 0
        for lace in p.lacing:
            cur += p.body[off:off + lace]
            off += lace
            if lace < 255:
                out.append((bytes(cur), p.granule, i))
                cur = bytearray()
    return out


def parse_opus_head(packet: bytes) -> dict:
    """Fields of an "OpusHead" identification header."""
    if len(packet) < 19 or packet[:8] != b"OpusHead":
        raise AssertionError("not an OpusHead packet: %r" % packet[:19])
    version, channels, pre_skip, rate, gain, family = struct.unpack_from("<BBHIhB", packet, 8)
    return dict(version=version, channels=channels, pre_skip=pre_skip, input_rate=rate,
                output_gain=gain, mapping_family=family, extra=packet[19:])


def parse_opus_tags(packet: bytes) -> dict:
    """Vendor string and comments of an "OpusTags" header."""
    if packet[:8] != b"OpusTags" or len(packet) < 16:
        raise AssertionError("not an OpusTags packet: %r" % packet[:16])
    n = struct.unpack_from("<I", packet, 8)[0]
    vendor = packet[12:12 + n]
    pos = 12 + n
    count = struct.unpack_from("<I", packet, pos)[0]
    pos += 4
    comments = []
    for _ in range(count):
        m = struct.unpack_from("<I", packet, pos)[0]
        comments.append(packet[pos + 4:pos + 4 + m].decode("utf-8", "replace"))
        pos += 4 + m
    return dict(vendor=vendor.decode("utf-8", "replace"), comments=comments)
