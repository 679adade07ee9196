#!/usr/bin/env bash
# Runs scripts/demo against a build directory, three times, each in a session of
# its own so that anything it leaves running can be found:
#   1. to the end with --keep: exit status 0, every job at its final status
#      (the one sent while a printer reported an error failed), the printed
#      data files listed and present, the agent stopped with its farewell;
#   2. stopped by SIGTERM while jobs are under way, and
#   3. by Ctrl+C (SIGINT to the whole process group): a non-zero exit status
#      and the scratch folder removed.
# Each time no process of the session may be left, and nothing may be left
# in TMPDIR but the kept scratch folder. Usage: demo_test.sh BUILD_DIR
set -euo pipefail
build_dir="$(cd "$1" && pwd)"
repo="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
failures=0
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=tests/demo/session.sh
. "$repo/tests/demo/session.sh"

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_line() {  # output file, fixed text
  grep -qF -- "$2" "$1" || fail "no line with \"$2\" in the output"
}
# Waits up to seconds for a fixed text in file while pid runs.
wait_for_text() {  # file, text, seconds, pid
  local deadline=$((SECONDS + $3))
  while ((SECONDS < deadline)); do
    grep -qF -- "$2" "$1" && return 0
    kill -0 "$4" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
show() {  # output file
  echo "---- demo output ----"
  cat "$1"
  echo "---------------------"
}


# 1. The whole demo.
mkdir "$tmp/full"
status=0
TMPDIR="$tmp/full" NO_COLOR=1 setsid -w bash -c "$in_session" \
  "$tmp/full.sid" "$repo/scripts/demo" --build-dir "$build_dir" --keep >"$tmp/full.out" 2>&1 || status=$?
out="$tmp/full.out"
[ "$status" -eq 0 ] || fail "the demo ended with status $status"
for line in "Job order-1001: completed" "Job order-1002: completed" "Job order-1004: completed" \
  "Job order-1003: failed (Failed to print ZEL print job" "printer Line 2     error       OutOfRibbon" \
  "korvel run stopped with status 0: Bye"; do
  expect_line "$out" "$line"
done
scratch="$(sed -n 's/^==> Scratch folder: //p' "$out")"
[ -n "$scratch" ] || fail "the demo named no scratch folder"
[ "$(ls -A "$tmp/full")" = "$(basename "${scratch:-none}")" ] || fail "TMPDIR holds more than the scratch folder: $(ls -A "$tmp/full")"
# The listed print data: the first printer printed all four jobs, the one
# in error missed the third.
for n in 1 2; do
  expect_line "$out" "Line $n: $((10 - 2 * n)) print data files in $scratch/printers/line-$n"
  mapfile -t files < <(sed -n "s|^      \($scratch/printers/line-$n/print-[0-9]*\.bin\): .*|\1|p" "$out")
  [ "${#files[@]}" -eq $((10 - 2 * n)) ] || fail "Line $n: ${#files[@]} print data files listed"
  for file in "${files[@]}"; do
    [ -s "$file" ] || fail "print data file $file is missing or empty"
  done
  if grep -q "order-1003" "$scratch/printers/line-$n"/print-*.bin; then
    ((n == 1)) || fail "Line 2 printed order-1003 while it refused connections"
  else
    ((n == 2)) || fail "Line 1 did not print order-1003"
  fi
done
left="$(left_after_exit "$(cat "$tmp/full.sid")")"
[ -z "$left" ] || fail "processes left by the demo: $left"
((failures == 0)) || show "$out"

# 2. and 3. Stopped in the middle: SIGTERM to the demo alone, and Ctrl+C,
# which a terminal sends as SIGINT to every process of its foreground group
# (the simulators and the agent get it too, in whatever order).
stop_midway() {  # name, signal, how the signal is sent (demo|group), status, message
  local name="$1" signal="$2" target="$3" want="$4" message="$5"
  mkdir "$tmp/$name"
  local before=$failures out="$tmp/$name.out" sid status=0 waiter
  # Started in the background, the demo would inherit SIGINT ignored (and a
  # shell cannot trap what it was started ignoring); a terminal's foreground
  # job has it at its default.
  TMPDIR="$tmp/$name" NO_COLOR=1 env --default-signal=INT setsid -w bash -c "$in_session" \
    "$tmp/$name.sid" "$repo/scripts/demo" --build-dir "$build_dir" >"$out" 2>&1 &
  waiter=$!
  wait_for_text "$out" "korvel control: job order-1002" 120 "$waiter" || fail "$name: the demo did not reach the second job"
  sid="$(cat "$tmp/$name.sid" 2>/dev/null)" || {
    fail "$name: the demo's session never started"
    wait "$waiter" || true
    return
  }
  if [ "$target" = group ]; then
    kill "-$signal" -- "-$sid" 2>/dev/null || true
  else
    kill "-$signal" "$sid" 2>/dev/null || true
  fi
  wait "$waiter" || status=$?
  [ "$status" -eq "$want" ] || fail "$name: the demo ended with status $status, not $want"
  expect_line "$out" "$message"
  expect_line "$out" "Removed the scratch folder"
  [ -z "$(ls -A "$tmp/$name")" ] || fail "$name: TMPDIR not empty: $(ls -A "$tmp/$name")"
  left="$(left_after_exit "$sid")"
  [ -z "$left" ] || fail "$name: processes left by the demo: $left"
  ((failures == before)) || show "$out"
}
stop_midway term TERM demo 143 "demo: terminated"
stop_midway interrupt INT group 130 "demo: interrupted"

if ((failures)); then
  echo "demo_test: $failures failures" >&2
  exit 1
fi
echo "demo_test: passed"
