#!/usr/bin/env bash
# Runs a command inside the test world: a private network, mount and process namespace
# in which the compiled-in service, authentication and provider host names resolve to
# loopback addresses where the fakes of tests/world listen on port 443, with
# certificates from a CA made for this run that the system CA bundle (bind-mounted over
# the real one, for libcurl and the web view alike) trusts. The command runs in a
# headless desktop session (scripts/headless-session.sh). Everything started here ends
# with it: the process namespace is torn down when the command ends.
#
#   scripts/test-world.sh node --test --test-concurrency=1 --test-timeout=600000 tests/world/*.test.mjs
#
# Needs root (uses sudo when not root). Nothing outside the namespaces changes.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${NORVA_IN_TEST_WORLD:-}" ]; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo --preserve-env); fi
  export NORVA_IN_TEST_WORLD=1
  exec "${sudo_cmd[@]}" unshare --net --mount --pid --fork --mount-proc --kill-child -- "$0" "$@"
fi

world_dir=$(mktemp -d /tmp/norva-world-XXXXXX)
world_pid=""
cleanup() {
  [ -n "$world_pid" ] && kill "$world_pid" 2>/dev/null && wait "$world_pid" 2>/dev/null || true
  rm -rf "$world_dir"
}
trap cleanup EXIT

ip link set lo up
# Each fake's address is put on lo by itself: a system whose only IPv4 address is
# 127.0.0.1 counts as having no IPv4 at all for getaddrinfo's AI_ADDRCONFIG, which GLib
# (and so the web view) asks for, and every name would fail to resolve.
while read -r _name _host address; do
  ip addr add "$address/32" dev lo
done < <(node tests/world/world-config.mjs names)

# Proxies of the host would lead the clients out of the world.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

node tests/world/world-config.mjs hosts >"$world_dir/hosts"
mount --bind "$world_dir/hosts" /etc/hosts

# The X display's socket folder of this world only. Xvfb of another world, which the
# process namespace hides, looks gone, so both may take the same display number and
# replace each other's socket file in the shared folder; the window reaches its own
# server through the abstract socket, but a test's own X client uses the file.
[ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix

# The CA of this run and one server certificate per fake.
certs="$world_dir/certs"
mkdir -p "$certs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=NORVA test world CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$certs/ca.key" -out "$certs/ca.pem" 2>/dev/null
while read -r name host _address; do
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$host" \
    -keyout "$certs/$name.key" -out "$certs/$name.csr" 2>/dev/null
  printf 'subjectAltName=DNS:%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
    "$host" >"$certs/$name.ext"
  openssl x509 -req -in "$certs/$name.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" -CAcreateserial \
    -days 2 -sha256 -extfile "$certs/$name.ext" -out "$certs/$name.pem" 2>/dev/null
done < <(node tests/world/world-config.mjs names)

bundle=/etc/ssl/certs/ca-certificates.crt
cat "$bundle" "$certs/ca.pem" >"$world_dir/ca-bundle.crt"
mount --bind "$world_dir/ca-bundle.crt" "$bundle"
export NORVA_WORLD_CA="$certs/ca.pem"
# Node's own clients (fetch in the tests) keep their built-in roots; they get the CA here.
export NODE_EXTRA_CA_CERTS="$certs/ca.pem"

# The fakes; the ready file names their control listener.
export NORVA_WORLD_READY="$world_dir/ready.json"
node tests/world/world.mjs "$certs" "$NORVA_WORLD_READY" </dev/null >"$world_dir/world.log" 2>&1 &
world_pid=$!
for _ in $(seq 1 100); do
  [ -s "$NORVA_WORLD_READY" ] && break
  kill -0 "$world_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$NORVA_WORLD_READY" ]; then
  echo "test world: the fakes did not start" >&2
  cat "$world_dir/world.log" >&2
  exit 1
fi

status=0
scripts/headless-session.sh "$@" || status=$?
if [ "$status" -ne 0 ] && [ -s "$world_dir/world.log" ]; then
  echo "test world: log of the fakes" >&2
  cat "$world_dir/world.log" >&2
fi
exit "$status"
