# Helpers of the demo tests, sourced: each demo runs in a session of its own
# so that anything it leaves running can be found afterwards.

# A shell that writes its process id (the session's id) to the file named
# first, then becomes the command that follows:
#   setsid -w bash -c "$in_session" SID_FILE COMMAND...
# shellcheck disable=SC2016  # expanded by that shell
in_session='echo $$ >"$0"; exec "$@"'

# Processes of session sid still running, one "pid command line" per line
# (field 6 of /proc/PID/stat; the name in field 2 may hold blanks, so fields
# are counted after its ")"). A process that has ended but is not reaped yet
# (state Z or X: its parent ended first and the reaper has not come round)
# runs nothing and is not listed.
left_in_session() {  # sid
  local stat rest fields
  for stat in /proc/[0-9]*/stat; do
    rest="$(cat "$stat" 2>/dev/null)" || continue
    read -r -a fields <<<"${rest##*) }"
    case "${fields[0]:-}" in Z | X) continue ;; esac
    if [ "${fields[3]:-}" = "$1" ]; then
      local pid="${stat#/proc/}"
      pid="${pid%/stat}"
      echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    fi
  done
}

# left_in_session, once processes still on their way out have ended: waits
# up to 5 s for the session to empty, then lists what is still there.
left_after_exit() {  # sid
  local deadline=$((SECONDS + 5)) left
  while :; do
    left="$(left_in_session "$1")"
    [ -z "$left" ] || ((SECONDS >= deadline)) && break
    sleep 0.1
  done
  printf '%s' "$left"
}
