#!/usr/bin/env bash
# Start-up cost of the admin check: `korvel --help` of a configured agent
# without administrator, then the same agent after `admin-import` of the
# Central double's administrator (the check then reads the stored admin
# token from the keyring and verifies it, fetching the key set), with
# gnome-keyring's Secret Service on a private D-Bus session. `korvel
# version` shows that a command whose outcome does not depend on the
# check pays nothing for it. Uses the start-up probe of bench/startup.sh
# with /bin/true as the floor.
# Usage: bench/admin_startup.sh [BUILD_DIR] [RUNS]
# With KORVEL_BENCH_FALLBACK=1 there is no session bus: the credential
# fallback file is used, which separates the keyring's share of the time.
set -euo pipefail
build=${1:-build}
runs=${2:-200}
korvel=$build/korvel
sim=$build/tools/korvel-central-sim
probe=$build/bench/korvel_startup_probe
source "$(dirname "$0")/common.sh"
require korvel sim probe

if [ -z "${KORVEL_BENCH_IN_SESSION:-}" ] && [ -z "${KORVEL_BENCH_FALLBACK:-}" ]; then
  export KORVEL_BENCH_IN_SESSION=1
  exec dbus-run-session -- "$0" "$build" "$runs"
fi
work=$(mktemp -d)
mkdir -p "$work/home"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
if [ -n "${KORVEL_BENCH_FALLBACK:-}" ]; then
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/no-session-bus
else
  echo -n bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  gdbus wait --session --timeout 10 org.freedesktop.secrets
fi
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/config" "$work/log" "$work/sim" "$work/cwd"
"$sim" --listen 127.0.0.1:0 --state-dir "$work/sim" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^ready ' "$work/sim.out" && break; sleep 0.1; done
url=$(awk '/^ready /{print $2}' "$work/sim.out")
[ -n "$url" ] || { echo "the Central double did not start" >&2; cat "$work/sim.err" >&2; exit 1; }

cd "$work/cwd"
export KORVEL_CONFIG_DIR=$work/config KORVEL_LOG_DIR=$work/log
# The demonstration handler has no dialogue of its own: only the update one.
printf 'Monday\n02:00\nn\n' | DUMMY_HANDLERS=1 "$korvel" init --central "${url#http://}" --apip http --mssp ws --name bench >/dev/null
if [ -z "${KORVEL_BENCH_FALLBACK:-}" ] && [ -e "$work/home/.config/korvel/credentials_fallback.json" ]; then
  echo "warning: the keyring was not reachable; the figures are for the fallback file" >&2
fi

echo "== korvel --help (configured agent, no administrator)"
"$probe" "$runs" /bin/true -- "$korvel" --help
"$korvel" admin-import "$work/sim/admin.token" >/dev/null
"$korvel" --help | grep -q '^admin-refresh' || { echo "the admin commands are not listed" >&2; exit 1; }
echo "== korvel --help (administrator configured: stored admin token checked)"
"$probe" "$runs" /bin/true -- "$korvel" --help
echo "== korvel version (administrator configured; the check is not asked)"
"$probe" "$runs" /bin/true -- "$korvel" version
