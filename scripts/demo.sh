#!/usr/bin/env bash
# A group on this machine: kl-server on 127.0.0.1, kl-rec recording the member
# "klsend" to demo.opus, and kl-send streaming a generated musical signal.
# Prints a summary and writes spectrograms of the input and the recording.
set -euo pipefail

BUILD="$(cd "${1:-build}" && pwd)"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="$ROOT/demo-out"
mkdir -p "$OUT"
cd "$ROOT"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A free TCP+UDP port on 127.0.0.1 for this run.
PORT=$(python3 - <<'PY'
import socket
for _ in range(50):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
    port = u.getsockname()[1]
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", port)); print(port); break
    except OSError:
        pass
    finally:
        t.close(); u.close()
PY
)

# Five seconds of music, stereo, 48 kHz s16le: a plucked C major arpeggio on
# both channels, over a soft organ chord that differs left and right.
notes=(C4 E4 G4 C5 E5 G5 C6 G5 E5 C5 G4 E4 C4 E4 G4 C5 E5 G5 C6 G5)
parts=()
for i in "${!notes[@]}"; do
  n=${notes[$i]}
  sox -q -V1 -n -r 48000 -c 2 -b 16 "$OUT/note$i.wav" synth 0.25 pluck "$n" pluck "$n" \
    fade 0.005 0.25 0.05
  parts+=("$OUT/note$i.wav")
done
sox -q -V1 "${parts[@]}" "$OUT/arpeggio.wav"
sox -q -V1 -n -r 48000 -c 2 -b 16 "$OUT/chord.wav" synth 5 sine C3 sine G3 sine E3 sine C4 \
  remix 1,3 2,4 fade 0.3 5 0.5 vol 0.25
sox -q -V1 -m "$OUT/arpeggio.wav" "$OUT/chord.wav" -r 48000 -c 2 -b 16 -e signed-integer \
  -t raw "$OUT/input.raw" norm -3
rm -f "$OUT"/note*.wav

"$BUILD/kl-server" -p "$PORT" 2>"$OUT/server.log" &
pids+=($!)
sleep 0.3

"$BUILD/kl-rec" -s 127.0.0.1 -p "$PORT" -n demo-rec -N klsend -c 2 -t 8 -o \
  >"$ROOT/demo.opus" 2>"$OUT/rec.log" &
rec=$!
pids+=($rec)
sleep 1

"$BUILD/kl-send" -s 127.0.0.1 -p "$PORT" -n klsend -c 2 -b 64 -a - \
  <"$OUT/input.raw" 2>"$OUT/send.log" &
send=$!
pids+=($send)

wait "$send" || { echo "demo: kl-send failed, see $OUT/send.log" >&2; exit 1; }
wait "$rec" || { echo "demo: kl-rec failed, see $OUT/rec.log" >&2; exit 1; }

opusinfo "$ROOT/demo.opus" >"$OUT/opusinfo.txt" 2>&1 || {
  echo "demo: opusinfo rejected demo.opus:" >&2; cat "$OUT/opusinfo.txt" >&2; exit 1; }

packets=$(ffprobe -v error -select_streams a:0 -count_packets \
  -show_entries stream=nb_read_packets -of csv=p=0 "$ROOT/demo.opus")
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$ROOT/demo.opus")
ffmpeg -v error -y -i "$ROOT/demo.opus" -ar 48000 "$OUT/recording.wav"
sox -q -V1 -r 48000 -c 2 -b 16 -e signed-integer -t raw "$OUT/input.raw" -n \
  spectrogram -t "kl-send input" -o "$OUT/input.png"
sox -q -V1 "$OUT/recording.wav" -n spectrogram -t "kl-rec recording" -o "$OUT/recording.png"

echo "demo: recorded $ROOT/demo.opus"
printf 'demo: duration %.2f s, %s Opus packets, %s bytes\n' "$duration" "$packets" \
  "$(stat -c %s "$ROOT/demo.opus")"
echo "demo: opusinfo accepted the file ($OUT/opusinfo.txt)"
echo "demo: spectrograms in $OUT/input.png and $OUT/recording.png"
