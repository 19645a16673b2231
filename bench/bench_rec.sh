#!/usr/bin/env bash
# kl-rec receiving a stereo stream (64 kbit/s per channel, 20 ms packets sent
# every 20 ms by a fake target on 127.0.0.1) and writing raw PCM to
# /dev/null, beside bench_rec_decode_paced doing only the paced decoding of
# the same packets; both pinned to the same core, the feeder to another.
# Reports the CPU seconds per second of audio of each and their ratio.
#
# Usage: bench_rec.sh <build dir> [seconds of audio, default 25]
set -euo pipefail
BUILD="$(cd "${1:-../build}" && pwd)"
SECONDS_AUDIO="${2:-${BENCH_SECONDS:-25}}"
HERE="$(cd "$(dirname "$0")" && pwd)"
CORE="${BENCH_CORE:-1}"

python3 - "$BUILD" "$SECONDS_AUDIO" "$CORE" "$HERE/../tests/integration" <<'PY'
import math, os, random, signal, struct, subprocess, sys, tempfile, time
build, seconds, core, harness = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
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

def reap(p):
    _, status, ru = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return ru.ru_utime + ru.ru_stime

try:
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
        start = time.monotonic()
        for i, p in enumerate(packets):
            delay = start + i * 0.02 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            peer.data(101, 5, 42, i, p)
        peer.peer_ping(12345)  # answered after every packet before it
        peer.expect("/aoo/peer/ping", timeout=20)
        rec.send_signal(signal.SIGINT)
        rec_cpu = reap(rec)
        if rec.returncode != 0:
            err.seek(0)
            sys.exit("kl-rec failed (%d):\n%s" % (rec.returncode, err.read().decode()[-2000:]))
        err.seek(0)
        if b"decode failed" in err.read():
            sys.exit("kl-rec could not decode the stream")

    base = subprocess.Popen(["taskset", "-c", str(core),
                             os.path.join(build, "bench", "bench_rec_decode_paced"), lp.name,
                             str(CH)], stdout=subprocess.PIPE)
    base.stdout.read()
    base_cpu = reap(base)
    if base.returncode != 0:
        sys.exit("bench_rec_decode_paced failed")
finally:
    os.unlink(lp.name)

audio = len(packets) * FRAME / RATE
print("audio: %.1f s stereo, 20 ms packets, %d packets, core %d" % (audio, len(packets), core))
print("kl-rec (PCM out):        %.5f CPU s per audio s" % (rec_cpu / audio))
print("paced decode baseline:   %.5f CPU s per audio s" % (base_cpu / audio))
print("ratio kl-rec / baseline: %.3f" % (rec_cpu / base_cpu))
PY
