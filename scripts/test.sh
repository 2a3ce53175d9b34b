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

# The release tree (the build type a packager uses: compiled with warnings as errors, never
# run) and the asan tree compile at the lowest priority while the tests of the dev tree
# run: those mostly wait for timers and peers, and the builds take their idle time. The
# builds get a session of their own, so that the kernel's per-session scheduling groups
# cannot give them an equal share beside the tests' processes.
mkdir -p build
builds_log=build/test-builds.log
setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true
  exec nice -n 19 bash -c "set -e
    cmake --preset release >/dev/null && cmake --build --preset release -j $0
    cmake --preset asan >/dev/null && cmake --build --preset asan -j $0"' "$jobs" >"$builds_log" 2>&1 &
builds_pid=$!
trap 'kill -- -"$builds_pid" 2>/dev/null || true' EXIT

# The web UI: strict type check, then its node tests (the bridge tests drive the dev
# build's command host, so they run inside a headless session for its keyring).
(cd app && node contract-gen.mjs && node_modules/.bin/tsc --noEmit -p . && echo "tsc: no type errors")
NORVA_COMMAND_HOST="$PWD/build/dev/norva-command-host" scripts/headless-session.sh node app/test/run.mjs

# The test world: the fakes behind the compiled-in host names, the window and the
# command host against them (see scripts/test-world.sh).
# The files share the fakes, so they run one after another.
scripts/test-world.sh node --test --test-concurrency=1 --test-timeout=180000 tests/world/*.test.mjs

builds_status=0
wait "$builds_pid" || builds_status=$?
trap - EXIT
cat "$builds_log"
if [ "$builds_status" -ne 0 ]; then
  echo "test: the release or asan build failed (exit $builds_status)" >&2
  exit "$builds_status"
fi
exec scripts/headless-session.sh ctest --preset asan -j "$jobs" "$@"
