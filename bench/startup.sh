#!/usr/bin/env bash
# Start-up cost of `korvel --help` with no configuration, next to the floor
# set by dynamic loading (a program linked like korvel that does nothing).
# Usage: bench/startup.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-300}
korvel=$build/korvel
floor=$build/bench/korvel_startup_floor
probe=$build/bench/korvel_startup_probe
source "$(dirname "$0")/common.sh"
require korvel floor probe
# Pages of a freshly linked binary that are not yet written back count as
# dirty in smaps; write them back so that only the process's own writes count.
sync "$korvel" "$floor"

# The floor is only meaningful while it loads the same shared libraries.
libs() { LD_TRACE_LOADED_OBJECTS=1 "$1" | awk '{print $1}' | sort; }
if ! diff <(libs "$korvel") <(libs "$floor") >/dev/null; then
  echo "warning: korvel and the floor load different shared libraries:" >&2
  diff <(libs "$korvel") <(libs "$floor") >&2 || true
fi

# No configuration: empty configuration and log directories, an empty working
# directory (no .env files).
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
cd "$empty"
export KORVEL_CONFIG_DIR=$empty KORVEL_LOG_DIR=$empty HOME=$empty

"$probe" "$runs" "$floor" -- "$korvel" --help
echo "budget: wall <= 5000 us, private dirty <= floor + 1024 kB, RSS <= 1.25 x floor"
