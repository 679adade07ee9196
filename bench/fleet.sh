#!/usr/bin/env bash
# A fleet of N `korvel run` processes on this machine, each with its own
# configuration, log and home directory (the credential fallback file, no
# keyring), against one Central double and its broker, with the
# demonstration handler. Prints:
#   - the time from starting every agent to every agent connected;
#   - memory per agent (PSS, private dirty, RSS) and threads;
#   - jobs per second across the fleet (JOBS_PER_AGENT jobs to every agent,
#     posted through the double's test control, until every job completed);
#   - when the double can restart its broker: the connection storm after a
#     restart, as a histogram of the reconnect times (the back-off's jitter
#     spreads them).
# Usage: bench/fleet.sh [BUILD_DIR] [N] [JOBS_PER_AGENT]
# Environment: FLEET_PARALLEL (concurrent `init`s, default 8),
# FLEET_CONNECT_TIMEOUT (seconds, default 300).
set -euo pipefail
build=${1:-build}
n=${2:-100}
jobs_per_agent=${3:-2}
parallel=${FLEET_PARALLEL:-8}
connect_timeout=${FLEET_CONNECT_TIMEOUT:-300}
korvel=$build/korvel
sim=$build/tools/korvel-central-sim
source "$(dirname "$0")/common.sh"
require korvel sim
command -v jq >/dev/null || { echo "jq is missing: run scripts/setup" >&2; exit 2; }

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -s "$work/pids" ]; then
    # Every agent ends on SIGTERM; the wait bounds a stuck one.
    xargs -r kill -TERM <"$work/pids" 2>/dev/null || true
    for _ in $(seq 100); do
      alive=0
      while read -r p; do kill -0 "$p" 2>/dev/null && alive=1 && break; done <"$work/pids"
      ((alive)) || break
      sleep 0.1
    done
    xargs -r kill -KILL <"$work/pids" 2>/dev/null || true
  fi
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Every agent holds a few descriptors and the double two per agent.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

mkdir -p "$work/sim"
"$sim" --listen 127.0.0.1:0 --state-dir "$work/sim" --threads 2 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^ready ' "$work/sim.out" && break; sleep 0.1; done
url=$(awk '/^ready /{print $2}' "$work/sim.out")
[ -n "$url" ] || { echo "the Central double did not start" >&2; cat "$work/sim.err" >&2; exit 1; }

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN{printf "%.2f", b - a}'; }
state() { curl -sf "$url/test/state"; }
connected_agents() { state | jq '[.connections[] | select(.role == "korvel")] | length'; }

agent_env() {  # DIR: the environment of one agent
  echo "HOME=$1/home XDG_CONFIG_HOME=$1/home/.config KORVEL_CONFIG_DIR=$1/config KORVEL_LOG_DIR=$1/log"
  echo "TMPDIR=$1/tmp DBUS_SESSION_BUS_ADDRESS=unix:path=$1/no-bus NO_COLOR=1 DUMMY_HANDLERS=1"
}
init_agent() {  # INDEX
  local dir=$work/agents/$1
  mkdir -p "$dir"/{config,log,home,tmp}
  # shellcheck disable=SC2046
  printf 'Monday Sunday\n02:00\ny\n' | env $(agent_env "$dir") "$korvel" init --central "${url#http://}" \
    --apip http --mssp ws --name "fleet-$1" >"$dir/init.out" 2>&1 || { echo "init of agent $1 failed:" >&2; cat "$dir/init.out" >&2; return 1; }
}
export -f init_agent agent_env
export work korvel url

echo "== fleet of $n agents"
t0=$(now)
seq "$n" | xargs -P "$parallel" -I{} bash -c 'init_agent {}'
echo "init of $n agents: $(elapsed "$t0" "$(now)") s ($parallel at a time)"

t0=$(now)
for i in $(seq "$n"); do
  dir=$work/agents/$i
  # shellcheck disable=SC2046
  (cd "$dir" && exec env $(agent_env "$dir") "$korvel" run >"$dir/run.out" 2>&1) &
  echo $! >>"$work/pids"
done
deadline=$(( $(date +%s) + connect_timeout ))
while :; do
  c=$(connected_agents || echo 0)
  ((c >= n)) && break
  if (( $(date +%s) > deadline )); then
    echo "only $c of $n agents connected within ${connect_timeout} s" >&2
    exit 1
  fi
  sleep 0.2
done
echo "start to all connected: $(elapsed "$t0" "$(now)") s"

# Let start-up work (identity renewal, first device statuses) settle.
sleep 5
awk_sum='{ s[$1] += $2 } END { for (k in s) printf "%s %d\n", k, s[k] }'
while read -r p; do
  grep -E '^(Pss|Private_Dirty|Rss):' "/proc/$p/smaps_rollup" 2>/dev/null
  awk '/^Threads:/' "/proc/$p/status" 2>/dev/null
done <"$work/pids" | awk "$awk_sum" >"$work/mem"
per() { awk -v k="$1:" -v n="$n" '$1 == k { printf "%.0f", $2 / n }' "$work/mem"; }
echo "per agent: PSS $(per Pss) kB, private dirty $(per Private_Dirty) kB, RSS $(per Rss) kB, threads $(per Threads)"
echo "double (HTTP and WebSocket front): $(awk '/^VmRSS:/ {print $2 " kB RSS"}' "/proc/$sim_pid/status")"

# Jobs: every agent gets JOBS_PER_AGENT jobs, posted with one curl through
# a configuration of many requests in parallel.
mapfile -t subjects < <(state | jq -r '.connections[] | select(.role == "korvel") | .subject' | sort -u)
payload=$(printf 'fleet job payload' | base64 -w0)
config=$work/jobs.curl
: >"$config"
total=0
for s in "${subjects[@]}"; do
  for _ in $(seq "$jobs_per_agent"); do
    ((total > 0)) && echo "next" >>"$config"
    printf 'url = "%s/test/jobs"\nrequest = "POST"\nheader = "Content-Type: application/json"\ndata = "%s"\noutput = "/dev/null"\nsilent\nfail\n' \
      "$url" "$(jq -nc --arg k "$s" --arg c "$payload" '{korvel: $k, payload: {content: $c, content_type: "text/plain"}}' | sed 's/"/\\"/g')" >>"$config"
    total=$((total + 1))
  done
done
t0=$(now)
curl -sS --no-progress-meter -Z --parallel-max 16 -K "$config" || { echo "posting the jobs failed" >&2; exit 1; }
posted=$(now)
deadline=$(( $(date +%s) + 600 ))
while :; do
  done_jobs=$(curl -sf "$url/test/jobs" | jq '[.[] | select(.status == "completed" or .status == "failed")] | length')
  ((done_jobs >= total)) && break
  (( $(date +%s) > deadline )) && { echo "only $done_jobs of $total jobs ended within 600 s" >&2; exit 1; }
  sleep 0.2
done
t1=$(now)
failed=$(curl -sf "$url/test/jobs" | jq '[.[] | select(.status == "failed")] | length')
echo "jobs: $total posted in $(elapsed "$t0" "$posted") s, all ended after $(elapsed "$t0" "$t1") s" \
  "($(awk -v t="$total" -v a="$t0" -v b="$t1" 'BEGIN{printf "%.1f", t / (b - a)}') jobs/s; $failed failed;" \
  "each job of the demonstration handler pauses 2 s twice)"

# The connection storm after a broker restart, where the double offers it.
restart=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -d '{"pause_ms": 2000}' "$url/test/broker/restart" || true)
if [ "$restart" = 200 ] || [ "$restart" = 202 ]; then
  since=$(curl -sf "$url/test/events?since=0&kind=none" | jq '.next')
  t0=$(now)
  deadline=$(( $(date +%s) + connect_timeout ))
  # Wait until every agent is connected again after the restart.
  while :; do
    back=$(curl -sf "$url/test/events?since=$since&kind=connect" |
      jq '[.events[] | select(.accepted == true and .role == "korvel") | .subject] | unique | length')
    ((back >= n)) && break
    (( $(date +%s) > deadline )) && { echo "only $back of $n agents came back within ${connect_timeout} s" >&2; break; }
    sleep 0.5
  done
  echo "broker restart (2 s outage): all $n agents back after $(elapsed "$t0" "$(now)") s"
  echo "reconnects per second after the restart request (first accepted connect of each agent):"
  curl -sf "$url/test/events?since=$since&kind=connect" | jq -r --arg t0 "$t0" '
    [.events[] | select(.accepted == true and .role == "korvel")] | group_by(.subject) | map(.[0].time)
    | map(sub("\\.[0-9]+Z$"; "Z") | fromdateiso8601) | map(. - ($t0 | tonumber | floor)) | group_by(.)
    | map("  +\(.[0]) s: \(length)") | .[]'
else
  echo "broker restart: not offered by this double (POST /test/broker/restart answered $restart)"
fi
