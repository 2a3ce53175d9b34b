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

# The build type a packager uses: compiled with warnings as errors, never run. Nothing
# below waits for it, so it builds alongside at the lowest CPU priority (SCHED_IDLE): it
# takes only the time that the other steps leave unused, most of it while the tests wait
# on their programs, and the run waits for it at the end. (After the dev build, whose web
# UI step has written app/generated/; later ones only read it.)
cmake --preset release >/dev/null
release_log=build/release/build.log
setsid chrt --idle 0 cmake --build --preset release -j "$jobs" >"$release_log" 2>&1 &
release_pid=$!
trap 'kill -- -"$release_pid" 2>/dev/null || true' EXIT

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
scripts/test-world.sh node --test --test-concurrency=1 --test-timeout=180000 tests/world/*.test.mjs

release_status=0
wait "$release_pid" || release_status=$?
trap - EXIT
if [ "$release_status" -ne 0 ]; then
  cat "$release_log"
  echo "test: the release build failed" >&2
  exit "$release_status"
fi
tail -n 1 "$release_log"
