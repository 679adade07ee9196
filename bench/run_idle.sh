#!/usr/bin/env bash
# An idle `korvel run` connected to the Central double: after a settling
# minute, its resident and private dirty memory, threads and CPU share
# from /proc, and where the resident set lies. Usage: bench/run_idle.sh
# [BUILD_DIR] [SECONDS]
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
# Where the resident set lies: mostly the code pages of the binary and of
# the libraries the run touches (file pages, shared and reclaimable), next
# to anonymous memory (heap, malloc arenas, thread stacks).
awk -v korvel="$(realpath "$korvel")" '
  /^[0-9a-f]+-[0-9a-f]+ / { name = NF >= 6 ? $6 : "[anon]"; next }
  /^Rss:/ {
    kind = name == korvel ? "binary" : name ~ /^\[/ ? "anonymous" : "libraries"
    rss[kind] += $2
    if (kind == "libraries") { n = name; sub(/.*\//, "", n); lib[n] += $2 }
  }
  END {
    printf "rss by kind: binary %d kB, libraries %d kB, anonymous %d kB\n", rss["binary"], rss["libraries"], rss["anonymous"]
    printf "largest libraries:"
    for (i = 0; i < 6; i++) {
      best = ""
      for (n in lib) if (best == "" || lib[n] > lib[best]) best = n
      if (best == "") break
      printf " %s %d kB", best, lib[best]
      delete lib[best]
    }
    printf "\n"
  }' /proc/$run_pid/smaps
