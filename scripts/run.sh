#!/usr/bin/env bash
# Builds and starts NORVA desktop. Without a display it says how to start one.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; to run it headless use: scripts/headless-session.sh build/dev/norva-desktop" >&2
fi
exec build/dev/norva-desktop "$@"
