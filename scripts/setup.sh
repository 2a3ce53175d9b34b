#!/usr/bin/env bash
# Installs what building, running and testing need, skipping what is already there.
# Safe to run again and again; needs root (or sudo) only when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git xdg-utils
  googletest libgtest-dev libgmock-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsecret-1-dev
  libbrotli-dev libidn2-dev libwebkit2gtk-4.1-dev libgtk-3-dev libx11-dev
  python3 python3-cryptography
  xvfb xauth dbus dbus-x11 gnome-keyring xclip libglib2.0-bin
  webkit2gtk-driver openssl curl iproute2 ca-certificates util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from another package that also carries npm; only the commands matter.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web UI's build tools, the test world's client libraries and the Codex CLI that
# norva-codex-sidecar drives, pinned by their package-lock.json files. The build checks the
# Codex binary's digest and places it beside the executables as "codex".
for dir in app tests/world sidecar; do
  if [ -f "$dir/package-lock.json" ]; then
    stamp=$dir/node_modules/.norva-lock-stamp
    if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
