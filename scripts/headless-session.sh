#!/usr/bin/env bash
# Runs a command inside a throw-away desktop session: its own X display (Xvfb), its own
# D-Bus session bus and an unlocked gnome-keyring, with XDG folders in a temp folder.
# Everything it starts ends with it.
set -euo pipefail

if [ -z "${NORVA_IN_HEADLESS_SESSION:-}" ]; then
  export NORVA_IN_HEADLESS_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

session_dir=$(mktemp -d /tmp/norva-session-XXXXXX)
xvfb_pid=""
keyring_pid=""
cleanup() {
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$session_dir"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$session_dir/runtime"
export XDG_DATA_HOME="$session_dir/data"
export XDG_CONFIG_HOME="$session_dir/config"
export XDG_CACHE_HOME="$session_dir/cache"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"

# A display of our own; -displayfd tells us which number it took. No reset when the
# last client leaves: a window started just then waited for its display forever.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$session_dir/display" >"$session_dir/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [ -s "$session_dir/display" ] && break
  sleep 0.1
done
[ -s "$session_dir/display" ] || { echo "Xvfb did not start" >&2; cat "$session_dir/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(tr -d '[:space:]' <"$session_dir/display")"

# The keyring's login collection, created and unlocked with a throw-away password.
keyring_env=$(printf 'norva-test-password' | gnome-keyring-daemon --unlock --components=secrets --daemonize)
eval "$(printf '%s\n' "$keyring_env" | sed -n 's/^\([A-Z_]*\)=\(.*\)$/export \1="\2"/p')"
keyring_pid=${GNOME_KEYRING_PID:-}

"$@"
