#!/usr/bin/env bash
# Builds everything and runs every test, headless: a private D-Bus session with an
# unlocked gnome-keyring (Secret Service) and an Xvfb display, all started here; then the
# tests of the test world in their own network, mount and process namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# The release tree (the build type a packager uses, compiled with warnings as errors)
# first builds the programs that the steps below run: norva-command-host, norva-desktop,
# the sidecar with the CLI, and world/norva-desktop, the window that WebDriver may drive
# (for the browser tests of the test world; a target of its own, never the norva-desktop
# a packager ships). The tests compile in the release tree and compile and run in the
# asan tree.
cmake --preset release -DNORVA_BUILD_AUTOMATION_WINDOW=ON >/dev/null
cmake --build --preset release-world -j "$jobs"
programs="$PWD/build/release"
export NORVA_COMMAND_HOST="$programs/norva-command-host" NORVA_WORLD_COMMAND_HOST="$programs/norva-command-host"
export NORVA_WORLD_DESKTOP="$programs/world/norva-desktop" NORVA_WORLD_SHIPPED_DESKTOP="$programs/norva-desktop"

# The asan tree (where the GoogleTest cases run) and the rest of the release tree compile
# beside the tests of the release tree's programs, which mostly wait for timers and
# peers. They get a session of their own at the lowest priority, so that the kernel's
# per-session scheduling groups cannot give them an equal share beside the tests; inside
# it the release tree takes only what the asan tree leaves, and goes on while the
# GoogleTest cases run. The release build holds a lock on build/release-build.lock until
# it ends; its exit status goes to build/release-build.status.
mkdir -p build
rm -f build/release-build.status
setsid bash -c 'echo 19 >/proc/self/autogroup 2>/dev/null || true
  exec 9>build/release-build.lock
  flock 9
  nice -n 19 bash -c "status=0
    cmake --build --preset release -j $0 >build/release-build.log 2>&1 || status=\$?
    echo \$status >build/release-build.status" "$0" &
  cmake --preset asan >/dev/null && exec cmake --build --preset asan -j "$0"' "$jobs" >build/asan-build.log 2>&1 &
builds_pid=$!
trap 'kill -- -"$builds_pid" 2>/dev/null || true' EXIT

# The web UI: strict type check, then its node tests (the bridge tests drive the release
# tree's command host, so they run inside a headless session for its keyring).
(cd app && node contract-gen.mjs && node_modules/.bin/tsc --noEmit -p . && echo "tsc: no type errors")
scripts/headless-session.sh node app/test/run.mjs

# The test world: the fakes behind the compiled-in host names, the window and the
# command host against them (see scripts/test-world.sh). The files of one world share
# its fakes, so they run one after another; they mostly wait for timers and held
# answers, so two worlds, each with fakes of its own, take half of the files each (these
# in the second, about half of the time).
second_world=(ui-stops ui-delivery checksum ui-signin browser ui-journey ui-session ui-account workers ui-lockout ui-undelivered ui-kept-records ui-keyring)
first_files=() second_files=()
for file in tests/world/*.test.mjs; do
  name=$(basename "$file" .test.mjs)
  if [[ " ${second_world[*]} " == *" $name "* ]]; then second_files+=("$file"); else first_files+=("$file"); fi
done
world_timeout=600000
scripts/test-world.sh node --test --test-concurrency=1 --test-timeout=$world_timeout "${second_files[@]}" \
  >build/second-world.log 2>&1 &
second_world_pid=$!
first_status=0
scripts/test-world.sh node --test --test-concurrency=1 --test-timeout=$world_timeout "${first_files[@]}" || first_status=$?
second_status=0
wait "$second_world_pid" || second_status=$?
cat build/second-world.log
if [ "$first_status" -ne 0 ] || [ "$second_status" -ne 0 ]; then
  echo "test: the tests of the test world failed" >&2
  exit 1
fi

asan_status=0
wait "$builds_pid" || asan_status=$?
cat build/asan-build.log
if [ "$asan_status" -ne 0 ]; then
  echo "test: the asan build failed (exit $asan_status)" >&2
  exit "$asan_status"
fi
ctest_status=0
scripts/headless-session.sh ctest --preset asan -j "$jobs" "$@" || ctest_status=$?

# The lock is free once the release build and everything it started have ended.
flock build/release-build.lock true
trap - EXIT
release_status=$(cat build/release-build.status 2>/dev/null || echo missing)
if [ "$release_status" != 0 ]; then
  cat build/release-build.log
  echo "test: the release build failed (exit $release_status)" >&2
  exit 1
fi
# CTest's summary stays the last thing printed; the release tree's log is in the file.
exit "$ctest_status"
