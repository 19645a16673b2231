#!/usr/bin/env bash
# kl-send streaming stereo PCM (64 kbit/s per channel, complexity 10, 20 ms
# frames) to one member on 127.0.0.1, beside bench_encode_paced doing only the
# paced encoding of the same frames; both pinned to the same core. Reports the
# CPU seconds per second of audio of each and their ratio, and the departure
# jitter seen by the member: |inter-arrival - 20 ms| at p50, p99 and p99.9.
# Then the fan-out cost per datagram (bench_fanout).
#
# Usage: bench_send.sh <build dir> [seconds of audio, default 60]
set -euo pipefail
BUILD="$(cd "${1:-../build}" && pwd)"
SECONDS_AUDIO="${2:-${BENCH_SECONDS:-60}}"
HERE="$(cd "$(dirname "$0")" && pwd)"
CORE="${BENCH_CORE:-1}"

python3 - "$BUILD" "$SECONDS_AUDIO" "$CORE" "$HERE/../tests/integration" <<'PY'
import array, math, os, random, socket, struct, subprocess, sys, tempfile, threading, time
build, seconds, core, harness = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sys.path.insert(0, harness)
import klfake as kf

RATE, FRAME = 48000, 960
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # Linux value

# A music-like test signal: a few tones that move, and some noise.
rng = random.Random(1)
pcm = array.array("h")
for i in range(seconds * RATE):
    t = i / RATE
    v = (0.25 * math.sin(2 * math.pi * (220 + 30 * math.sin(0.5 * t)) * t)
         + 0.15 * math.sin(2 * math.pi * 1375 * t) + 0.05 * (rng.random() - 0.5))
    s = int(v * 32767)
    pcm.append(s)
    pcm.append(-s // 2)
f = tempfile.NamedTemporaryFile(prefix="kl-bench-", suffix=".raw", delete=False)
pcm.tofile(f)
f.close()

def kernel_time(anc):
    for level, kind, raw in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", raw[:16])
            return sec * 1_000_000_000 + nsec
    return time.time_ns()

def cpu_of(cmd, **kw):
    p = subprocess.Popen(cmd, **kw)
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return p, ru.ru_utime + ru.ru_stime

try:
    # kl-send with one member that invites the stream.
    with kf.FakeServer() as srv:
        member = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        member.bind(("127.0.0.1", 0))
        arrivals = []
        # Arrival times from the kernel (SO_TIMESTAMPNS), so that the
        # scheduling of this script does not count as the sender's jitter.
        member.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        def handshake_and_listen():
            member.settimeout(30)
            while True:
                try:
                    data, anc, _, src = member.recvmsg(2048, 64)
                except OSError:
                    return
                now = kernel_time(anc)
                if data.startswith(b"/aoo/src/0/invite"):
                    member.sendto(kf.invite_msg(0, 1), src)
                elif data.startswith(b"/aoo/sink/1/data"):
                    arrivals.append(now)
        listener = threading.Thread(target=handshake_and_listen, daemon=True)
        listener.start()
        def serve():
            conn = srv.accept(timeout=30)
            conn.accept_login(timeout=30)
            conn.accept_join(timeout=30, notices_before=[
                ("quoral", "member", "127.0.0.1", member.getsockname()[1], kf.rec_token())])
        server = threading.Thread(target=serve, daemon=True)
        server.start()
        with open(f.name, "rb") as stdin:
            p, send_cpu = cpu_of(["taskset", "-c", core, os.path.join(build, "kl-send"),
                                  "-s", "127.0.0.1", "-p", str(srv.port), "-c", "2",
                                  "-b", "64", "-C", "10", "-F", "20", "-a", "-"],
                                 stdin=stdin, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        member.close()
        listener.join(5)
    if p.returncode != 0:
        sys.exit("kl-send exited with %d" % p.returncode)

    # The baseline sends each packet too, so that its arrivals give the
    # jitter floor of this machine.
    base = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    base.bind(("127.0.0.1", 0))
    base.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    base_arrivals = []
    def listen_base():
        base.settimeout(30)
        while True:
            try:
                _, anc, _, _ = base.recvmsg(2048, 64)
            except OSError:
                return
            base_arrivals.append(kernel_time(anc))
    base_listener = threading.Thread(target=listen_base, daemon=True)
    base_listener.start()
    b, base_cpu = cpu_of(["taskset", "-c", core,
                          os.path.join(build, "bench", "bench_encode_paced"), f.name, "2", "64",
                          str(base.getsockname()[1])],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base.close()
    base_listener.join(5)
    if b.returncode != 0:
        sys.exit("bench_encode_paced exited with %d" % b.returncode)
finally:
    os.unlink(f.name)

frames = seconds * RATE // FRAME
print("packets received: %d of %d" % (len(arrivals), frames))
print("kl-send:             %.4f CPU s per audio s (%.2f s for %d s)"
      % (send_cpu / seconds, send_cpu, seconds))
print("paced encoder only:  %.4f CPU s per audio s (%.2f s)" % (base_cpu / seconds, base_cpu))
print("ratio: %.3f (goal <= 1.10)" % (send_cpu / base_cpu))
def jitter(times):
    dev = sorted(abs((b - a) - 20_000_000) / 1e6 for a, b in zip(times, times[1:]))
    if not dev:
        return "no packets"
    pick = lambda q: dev[min(len(dev) - 1, int(q * len(dev)))]
    return "p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms" % (
        pick(0.5), pick(0.99), pick(0.999), dev[-1])
print("departure jitter |dt - 20 ms|, kl-send:  %s (goal p99 < 0.5 ms)" % jitter(arrivals))
print("departure jitter |dt - 20 ms|, baseline: %s" % jitter(base_arrivals))
PY

taskset -c "$CORE" "$BUILD/bench/bench_fanout"
