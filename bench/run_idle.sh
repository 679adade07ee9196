#!/usr/bin/env bash
# An idle `korvel run` connected to the Central double: after a settling
# minute, its resident and private dirty memory, threads and CPU share
# from /proc. Usage: bench/run_idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-build}
seconds=${2:-60}
korvel=$build/korvel
sim=$build/tools/korvel-central-sim
. "$(dirname "$0")/common.sh"
require korvel sim

work=$(mktemp -d)
trap 'kill $run_pid $sim_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work"/{state,config,log,home,tmp}
"$sim" --listen 127.0.0.1:0 --state-dir "$work/state" > "$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q '^ready ' "$work/sim.out" && break; sleep 0.1; done
address=$(sed -n 's#^ready http://##p' "$work/sim.out" | head -1)
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config KORVEL_CONFIG_DIR=$work/config KORVEL_LOG_DIR=$work/log \
  TMPDIR=$work/tmp DBUS_SESSION_BUS_ADDRESS=unix:path=$work/none NO_COLOR=1 DUMMY_HANDLERS=1
printf 'Monday Sunday\n02:00\ny\n' | "$korvel" init --central "$address" --apip http --mssp ws --name idle > /dev/null
"$korvel" run > "$work/run.out" 2>&1 &
run_pid=$!
for _ in $(seq 300); do grep -q 'Refreshed identity' "$work/run.out" && break; sleep 0.1; done
ticks() { awk '{print $14 + $15}' /proc/$run_pid/stat; }
start=$(ticks)
sleep "$seconds"
used=$(( $(ticks) - start ))
hz=$(getconf CLK_TCK)
echo "threads: $(awk '/^Threads/ {print $2}' /proc/$run_pid/status)"
echo "rss: $(awk '/^VmRSS/ {print $2, $3}' /proc/$run_pid/status)"
echo "private dirty: $(awk '/^Private_Dirty/ {print $2, $3}' /proc/$run_pid/smaps_rollup)"
echo "cpu over ${seconds} s: $(awk -v u="$used" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.3f %%", 100 * u / hz / s}')"
