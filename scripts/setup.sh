#!/usr/bin/env bash
# Installs every Debian package the project needs, quietly and only when one
# is missing. Run as root (or with sudo available).
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake make pkg-config
  libopus-dev libogg-dev libasound2-dev libssl-dev
  googletest libgtest-dev
  python3
  opus-tools oggz-tools sox ffmpeg
  alsa-utils pulseaudio libasound2-plugins
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}" >&2
if ! $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >/tmp/kl-setup.log 2>&1; then
  $SUDO apt-get update -q >>/tmp/kl-setup.log 2>&1
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" >>/tmp/kl-setup.log 2>&1 \
    || { tail -20 /tmp/kl-setup.log >&2; exit 1; }
fi
