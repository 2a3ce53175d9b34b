#!/usr/bin/env bash
# Builds everything and runs every test, headless: a private D-Bus session with an
# unlocked gnome-keyring (Secret Service) and an Xvfb display, all started here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

# The web UI: strict type check, then its node tests (the bridge tests drive the dev
# build's command host, so they run inside a headless session for its keyring).
(cd app && node contract-gen.mjs && node_modules/.bin/tsc --noEmit -p . && echo "tsc: no type errors")
NORVA_COMMAND_HOST="$PWD/build/dev/norva-command-host" scripts/headless-session.sh node app/test/run.mjs

exec scripts/headless-session.sh ctest --preset asan -j "$jobs" "$@"
