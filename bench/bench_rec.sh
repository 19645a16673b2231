#!/usr/bin/env bash
# kl-rec receiving a stereo stream (64 kbit/s per channel, 20 ms packets sent
# every 20 ms by a fake target on 127.0.0.1) and writing raw PCM to
# /dev/null, beside bench_rec_decode_paced doing only the paced decoding of
# the same packets; both pinned to the same core, the feeder to another (it
# runs during the baseline too, sending into a socket of its own).
# Only the streaming is measured: kl-rec's threads from the first packet to
# the last one handled, the baseline over its paced loop (start-up, linking
# and shutdown are left out of both). The two alternate for several rounds,
# since the machine is shared; reports
# the CPU seconds per second of audio of each (lowest and median round) and
# the ratio of the lowest.
#
# Usage: bench_rec.sh <build dir> [seconds of audio per run, default 20] [rounds, default 3]
set -euo pipefail
BUILD="$(cd "${1:-../build}" && pwd)"
SECONDS_AUDIO="${2:-${BENCH_SECONDS:-20}}"
ROUNDS="${3:-${BENCH_ROUNDS:-3}}"
HERE="$(cd "$(dirname "$0")" && pwd)"
CORE="${BENCH_CORE:-1}"

python3 - "$BUILD" "$SECONDS_AUDIO" "$CORE" "$HERE/../tests/integration" "$ROUNDS" <<'PY'
import math, os, random, signal, statistics, struct, subprocess, sys, tempfile, time
build, seconds, core, harness = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
rounds = int(sys.argv[5])
sys.path.insert(0, harness)
import klfake as kf

RATE, FRAME, CH = 48000, 960, 2
others = sorted(os.sched_getaffinity(0) - {core}) or [core]
os.sched_setaffinity(0, {others[0]})

# A music-like stereo signal: moving tones and a little noise.
rng = random.Random(1)
frames = []
for i in range(seconds * RATE):
    t = i / RATE
    v = (0.25 * math.sin(2 * math.pi * (220 + 30 * math.sin(0.5 * t)) * t)
         + 0.15 * math.sin(2 * math.pi * 1375 * t) + 0.05 * (rng.random() - 0.5))
    s = int(v * 32767)
    frames.append(struct.pack("<hh", s, -s // 2))
pcm = b"".join(frames)
with kf.OpusEncoder(CH, bitrate=64000 * CH, complexity=10) as enc:
    packets = enc.encode_s16_stream(pcm, FRAME)
lp = tempfile.NamedTemporaryFile(prefix="kl-bench-rec-", suffix=".lp", delete=False)
lp.write(kf.lp_pack(packets))
lp.close()

def task_cpu(pid):
    """CPU seconds of every thread of pid so far (scheduler statistics, in
    nanoseconds, so that start-up is left out by taking differences)."""
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
            total += int(f.read().split()[0])
    return total / 1e9

def reap(p):
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return ru.ru_utime + ru.ru_stime

def feed(peer):
    """The packets, one every 20 ms on absolute deadlines."""
    start = time.monotonic()
    for i, p in enumerate(packets):
        delay = start + i * 0.02 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        peer.data(101, 5, 42, i, p)

def run_rec():
    with kf.FakeServer() as srv, kf.FakePeer(name="target") as peer, \
            tempfile.TemporaryFile() as err:
        rec = subprocess.Popen(["taskset", "-c", str(core), os.path.join(build, "kl-rec"),
                                "-s", "127.0.0.1", "-p", str(srv.port), "-N", "bob",
                                "-c", str(CH)],
                               stdout=subprocess.DEVNULL, stderr=err)
        conn = srv.accept(timeout=20)
        conn.accept_login(timeout=20)
        conn.accept_join(notices_before=[("quoral", "bob", "127.0.0.1", peer.port, 12345)],
                         timeout=20)
        peer.target = srv.program_addr()
        peer.expect("/aoo/src/0/invite", timeout=20)
        peer.format(101, 5, 42, CH)
        time.sleep(0.2)
        cpu0 = task_cpu(rec.pid)
        feed(peer)
        peer.peer_ping(12345)  # answered after every packet before it
        peer.expect("/aoo/peer/ping", timeout=20)
        cpu = task_cpu(rec.pid) - cpu0
        rec.send_signal(signal.SIGINT)
        reap(rec)
        err.seek(0)
        text = err.read().decode(errors="replace")
        if rec.returncode != 0 or "decode failed" in text:
            sys.exit("kl-rec failed (%d):\n%s" % (rec.returncode, text[-2000:]))
        return cpu

def run_baseline():
    base = subprocess.Popen(["taskset", "-c", str(core),
                             os.path.join(build, "bench", "bench_rec_decode_paced"), lp.name,
                             str(CH)], stdout=subprocess.PIPE)
    # The same feeding goes on meanwhile, into a socket nobody reads, so that
    # both runs share the machine with the same neighbour on the other core.
    with kf.FakePeer(name="sink") as sink:
        sink.target = ("127.0.0.1", sink.port)
        feed(sink)
    out = base.stdout.read().decode()
    reap(base)
    if base.returncode != 0 or not out.startswith("cpu_s="):
        sys.exit("bench_rec_decode_paced failed")
    return float(out.split()[0].split("=")[1])

rec_cpu, base_cpu = [], []
try:
    for _ in range(rounds):
        rec_cpu.append(run_rec())
        base_cpu.append(run_baseline())
finally:
    os.unlink(lp.name)

audio = len(packets) * FRAME / RATE
print("audio: %.1f s stereo per run, 20 ms packets, %d rounds, core %d" % (audio, rounds, core))
for name, cpu in (("kl-rec (PCM out)", rec_cpu), ("paced decode baseline", base_cpu)):
    print("%-22s %.5f CPU s per audio s (lowest), %.5f (median)"
          % (name + ":", min(cpu) / audio, statistics.median(cpu) / audio))
print("ratio kl-rec / baseline: %.3f (lowest), %.3f (median)"
      % (min(rec_cpu) / min(base_cpu), statistics.median(rec_cpu) / statistics.median(base_cpu)))
PY
