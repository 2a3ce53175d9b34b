#!/usr/bin/env bash
# Builds everything and runs every test, headless: a private D-Bus session with an
# unlocked gnome-keyring (Secret Service) and an Xvfb display, all started here; then the
# tests of the test world in their own network, mount and process namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# The dev tree builds only the programs that the steps below run: norva-command-host,
# norva-desktop, the sidecar with the CLI, and world/norva-desktop, the window that
# WebDriver may drive (for the browser tests of the test world). The tests compile in the
# release tree and compile and run in the asan tree.
cmake --preset dev >/dev/null
cmake --build --preset world -j "$jobs"
# The build type a packager uses: compiled with warnings as errors, never run.
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

# The web UI: strict type check, then its node tests (the bridge tests drive the dev
# build's command host, so they run inside a headless session for its keyring).
(cd app && node contract-gen.mjs && node_modules/.bin/tsc --noEmit -p . && echo "tsc: no type errors")
NORVA_COMMAND_HOST="$PWD/build/dev/norva-command-host" scripts/headless-session.sh node app/test/run.mjs

scripts/headless-session.sh ctest --preset asan -j "$jobs" "$@"
# The test world: the fakes behind the compiled-in host names, the window and the
# command host against them (see scripts/test-world.sh).
# The files share the fakes, so they run one after another.
exec scripts/test-world.sh node --test --test-concurrency=1 --test-timeout=180000 tests/world/*.test.mjs
