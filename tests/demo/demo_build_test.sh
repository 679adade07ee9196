#!/usr/bin/env bash
# scripts/demo as an operator first meets it: in a fresh copy of the source
# tree (the files git tracks or would track, no build directory), in a
# session of its own, without --build-dir, so
# that the demo configures and builds its programs itself before it runs.
# The compiler cache makes the build short once the project has been built
# anywhere on the machine. Expects exit status 0, the programs built into the
# copy's build/, every job at its final status, no process of the session
# left and nothing left in TMPDIR.
# Usage: demo_build_test.sh
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# shellcheck source=tests/demo/session.sh
. "$repo/tests/demo/session.sh"
copy="$tmp/source"
mkdir "$copy" "$tmp/scratch"

if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # The working tree as it stands: tracked files and new ones git does not
  # ignore (a file deleted but not yet committed is skipped).
  git -C "$repo" ls-files -z --cached --others --exclude-standard |
    tar -C "$repo" --null --ignore-failed-read -T - -cf - 2>/dev/null | tar -C "$copy" -xf -
else
  tar -C "$repo" --exclude='./build*' -cf - . | tar -C "$copy" -xf -
fi
[ -x "$copy/scripts/demo" ] || { echo "FAILED: the copy has no scripts/demo" >&2; exit 1; }

status=0
TMPDIR="$tmp/scratch" NO_COLOR=1 setsid -w bash -c "$in_session" "$tmp/sid" "$copy/scripts/demo" \
  </dev/null >"$tmp/out" 2>&1 || status=$?
failures=()
((status == 0)) || failures+=("the demo ended with status $status")
if [ -s "$tmp/sid" ]; then
  left="$(left_after_exit "$(cat "$tmp/sid")")"
  [ -z "$left" ] || failures+=("processes left by the demo: $left")
else
  failures+=("the demo's session never started")
fi
for program in korvel tools/korvel-central-sim tools/marking-app-sim tools/zel-printer-sim; do
  [ -x "$copy/build/$program" ] || failures+=("the demo did not build $program")
done
for line in "==> Building korvel" "Job order-1001: completed" "Job order-1004: completed" \
  "Job order-1003: failed" "korvel run stopped with status 0: Bye"; do
  grep -qF -- "$line" "$tmp/out" || failures+=("no line with \"$line\" in the output")
done
[ -z "$(ls -A "$tmp/scratch")" ] || failures+=("TMPDIR not empty: $(ls -A "$tmp/scratch")")

if ((${#failures[@]})); then
  printf 'FAILED: %s\n' "${failures[@]}" >&2
  echo "---- demo output (last 60 lines) ----" >&2
  tail -n 60 "$tmp/out" >&2
  exit 1
fi
echo "demo_build_test: passed"
