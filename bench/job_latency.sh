#!/usr/bin/env bash
# End-to-end latency of the job path on loopback: a `korvel run` with the
# demonstration handler (its pauses set to zero, so that only the path is
# measured) and the Central double. JOBS jobs are posted to POST /api/jobs
# with a controller token at RATE jobs per second; each job's latency is the
# time from the double's record of the job (written as it hands the job to
# its broker) to its record of the agent's "processing" signal, both taken
# from the double's clock. Prints one line:
#   jobs N rate R/s p50 X ms p99 Y ms max Z ms lost L
# (lost: jobs the double accepted whose "processing" never came).
# Usage: bench/job_latency.sh [BUILD_DIR] [JOBS] [RATE]
set -euo pipefail
build=${1:-build}
jobs=${2:-1000}
rate=${3:-200}
korvel=$build/korvel
sim=$build/tools/korvel-central-sim
. "$(dirname "$0")/common.sh"
require korvel sim
for tool in jq curl awk; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup" >&2; exit 2; }
done

work=$(mktemp -d)
sim_pid='' run_pid=''
cleanup() {
  if [ -n "$run_pid" ]; then kill "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true; fi
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work"/{state,config,log,home,tmp}
"$sim" --listen 127.0.0.1:0 --state-dir "$work/state" >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do grep -q '^ready ' "$work/sim.out" && break; sleep 0.1; done
url=$(awk '/^ready /{print $2}' "$work/sim.out")
[ -n "$url" ] || { echo "the Central double did not start" >&2; cat "$work/sim.err" >&2; exit 1; }

export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config KORVEL_CONFIG_DIR=$work/config KORVEL_LOG_DIR=$work/log \
  TMPDIR=$work/tmp DBUS_SESSION_BUS_ADDRESS=unix:path=$work/none NO_COLOR=1 DUMMY_HANDLERS=1 KORVEL_DUMMY_PAUSE=0s
printf 'Monday Sunday\n02:00\ny\n' | "$korvel" init --central "${url#http://}" --apip http --mssp ws --name latency >/dev/null
subject=$(sed -n 's/^ *subject: //p' "$work/config/korvel.yaml" | head -1)
(cd "$work" && exec "$korvel" run >"$work/run.out" 2>&1) &
run_pid=$!
for _ in $(seq 300); do grep -q 'Refreshed identity' "$work/run.out" && break; sleep 0.1; done
grep -q 'Refreshed identity' "$work/run.out" || { echo "korvel run did not connect" >&2; tail -20 "$work/run.out" >&2; exit 1; }

token=$(curl -sf -H 'Content-Type: application/json' "$url/test/tokens" \
  -d "{\"subject\":\"latency-controller\",\"roles\":[\"controller\"],\"app\":\"latency-app\",\"korvels\":[\"$subject\"]}" |
  jq -r .token)

# A few jobs first, so that connections and caches are warm; they are not
# counted.
post() {  # COUNT RATE
  local config=$work/jobs.curl i
  : >"$config"
  for ((i = 0; i < $1; i++)); do
    ((i > 0)) && echo next >>"$config"
    printf 'url = "%s/api/jobs"\nrequest = "POST"\nheader = "Content-Type: application/json"\nheader = "Authorization: Bearer %s"\ndata = "{\\"name\\":\\"latency %d\\",\\"type\\":\\"marking-print\\",\\"payload\\":{\\"content\\":\\"aGk=\\",\\"content_type\\":\\"text/plain\\"}}"\noutput = "/dev/null"\nsilent\nfail\n' \
      "$url" "$token" "$i" >>"$config"
  done
  curl --rate "$2/s" -K "$config"
}
# Waits until COUNT jobs posted after event SINCE have their "completed"
# signal, or 60 s.
await() {  # SINCE COUNT
  local deadline=$((SECONDS + 60)) done=0
  while ((SECONDS < deadline)); do
    done=$(curl -sf "$url/test/events?kind=signal&since=$1" |
      jq '[.events[] | select(.payload.status? == "completed")] | length')
    ((done >= $2)) && return 0
    sleep 0.2
  done
  echo "only $done of $2 jobs completed within 60 s" >&2
  return 1
}
since=$(curl -sf "$url/test/events?kind=none" | jq .next)
post 20 50
await "$since" 20

since=$(curl -sf "$url/test/events?kind=none" | jq .next)
post "$jobs" "$rate"
await "$since" "$jobs" || true

# Seconds of the day of an RFC 3339 time with fraction; midnight is
# crossed by adding a day to times that went backwards.
curl -sf "$url/test/events?since=$since" | jq -r '
  .events[]
  | if .kind == "job" then ["job", .job.id, .time]
    elif .kind == "signal" and .payload.status? == "processing" then ["processing", .payload.id, .time]
    else empty end
  | @tsv' | awk -F'\t' -v n="$jobs" -v rate="$rate" '
  function secs(t,   hms, parts) {
    hms = substr(t, index(t, "T") + 1); sub(/Z$/, "", hms)
    split(hms, parts, ":")
    return parts[1] * 3600 + parts[2] * 60 + parts[3]
  }
  $1 == "job" { posted[$2] = secs($3); order[++jobs] = $2 }
  $1 == "processing" && !($2 in seen) { seen[$2] = secs($3) }
  END {
    for (i = 1; i <= jobs; i++) {
      id = order[i]
      if (!(id in seen)) { lost++; continue }
      d = seen[id] - posted[id]
      if (d < -43200) d += 86400
      ms[++m] = d * 1000
    }
    if (m == 0) { printf "jobs %d rate %d/s no latency measured lost %d\n", n, rate, lost; exit 1 }
    shell_sort(ms, m)
    printf "jobs %d rate %d/s p50 %.3f ms p99 %.3f ms max %.3f ms lost %d\n", m, rate,
      ms[int((m - 1) * 0.50) + 1], ms[int((m - 1) * 0.99) + 1], ms[m], lost + 0
  }
  # mawk has no asort.
  function shell_sort(a, k,   i, j, t, gap) {
    for (gap = int(k / 2); gap > 0; gap = int(gap / 2))
      for (i = gap + 1; i <= k; i++)
        for (j = i; j > gap && a[j - gap] > a[j]; j -= gap) { t = a[j]; a[j] = a[j - gap]; a[j - gap] = t }
  }'
