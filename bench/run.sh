#!/usr/bin/env bash
# Runs every benchmark script in bench/ against the build given as $1.
# Each compares the programs with a baseline measured in the same run.
set -euo pipefail
BUILD="$(cd "${1:-build}" && pwd)"
cd "$(dirname "$0")"
for s in bench_*.sh; do
  [ -e "$s" ] || continue
  echo "== $s"
  bash "$s" "$BUILD"
done
