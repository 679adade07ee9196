#!/usr/bin/env bash
# Runs build/bench/credential_store_bench inside a private D-Bus session
# with an unlocked gnome-keyring, its files under a temporary home.
# Usage: bench/credential_store.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
build=${1:-build}
shift || true
bench=$(realpath "$build/bench/credential_store_bench")
if [ -z "${KORVEL_BENCH_IN_SESSION:-}" ]; then
  export KORVEL_BENCH_IN_SESSION=1
  exec dbus-run-session -- "$0" "$build" "$@"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
echo -n bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
gdbus wait --session --timeout 10 org.freedesktop.secrets
"$bench" "$@"
