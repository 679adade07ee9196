#!/usr/bin/env bash
# Wall time of `korvel version` and `korvel sbom` (standard output to
# /dev/null), each next to the floor that dynamic loading sets (a program
# linked like korvel that does nothing). Uses the start-up probe of
# bench/startup.sh.
# Usage: bench/cli_commands.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-300}
korvel=$build/korvel
floor=$build/bench/korvel_startup_floor
probe=$build/bench/korvel_startup_probe
source "$(dirname "$0")/common.sh"
require korvel floor probe

# An empty working directory: no changelog, no .env files.
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
cd "$empty"
export KORVEL_CONFIG_DIR=$empty KORVEL_LOG_DIR=$empty HOME=$empty

echo "== korvel version"
"$probe" "$runs" "$floor" -- "$korvel" version
echo "== korvel sbom"
"$probe" "$runs" "$floor" -- "$korvel" sbom
echo "== korvel sbom --short"
"$probe" "$runs" "$floor" -- "$korvel" sbom --short
echo "budget: version wall <= 5000 us; sbom wall <= 20000 us"
