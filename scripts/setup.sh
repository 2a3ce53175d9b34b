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
  xvfb xauth dbus dbus-x11 gnome-keyring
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

# The web UI's build tools, pinned by package-lock.json.
if [ -f app/package-lock.json ]; then
  stamp=app/node_modules/.norva-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s app/package-lock.json "$stamp"; then
    (cd app && npm ci --no-audit --no-fund --loglevel=error)
    cp app/package-lock.json "$stamp"
  fi
fi

# The Codex CLI that norva-codex-sidecar drives, pinned by sidecar/package-lock.json.
# The build checks the binary's digest and places it beside the executables as "codex".
if [ -f sidecar/package-lock.json ]; then
  stamp=sidecar/node_modules/.norva-lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s sidecar/package-lock.json "$stamp"; then
    (cd sidecar && npm ci --no-audit --no-fund --loglevel=error)
    cp sidecar/package-lock.json "$stamp"
  fi
fi
