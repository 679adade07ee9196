#!/usr/bin/env bash
# Writes the korvel(1) manual page from the program's own help texts, so
# that the two never disagree. Usage: manpage.sh KORVEL_BINARY OUTPUT VERSION
set -euo pipefail
korvel="$1" out="$2" version="$3"

# A scratch configuration: the page shows the commands every agent has.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export KORVEL_CONFIG_DIR="$scratch/config" KORVEL_LOG_DIR="$scratch/log" NO_COLOR=1 TERM=dumb HOME="$scratch"
mkdir -p "$KORVEL_CONFIG_DIR" "$KORVEL_LOG_DIR"
unset DBUS_SESSION_BUS_ADDRESS

# Help text as literal roff: backslashes doubled, lines that roff would
# read as requests guarded.
literal() { sed -e 's/\\/\\e/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"; }

main_help="$("$korvel" --help)"
summary="$(printf '%s\n' "$main_help" | sed -n '3p')"
commands="$(printf '%s\n' "$main_help" | sed -n '/^Commands:/,/^$/p' | sed -n 's/^\([a-z][a-z0-9-]*\)[ .].*/\1/p')"

{
  echo ".TH KORVEL 1 \"\" \"korvel $version\" \"Korvel Agent\""
  echo ".SH NAME"
  echo "korvel \\- $(printf '%s' "$summary" | literal)"
  echo ".SH SYNOPSIS"
  echo ".B korvel"
  echo "[\\fIflags\\fR] \\fIcommand\\fR [\\fIflags\\fR]"
  echo ".SH DESCRIPTION"
  echo ".nf"
  printf '%s\n' "$main_help" | literal
  echo ".fi"
  echo ".PP"
  echo "The administrator commands (admin-idy, admin-refresh, admin-register, admin-remove, app-refresh,"
  echo "app-register, app-remove) appear once an administrator has been imported with admin-import."
  echo ".SH COMMANDS"
  for command in $commands; do
    echo ".SS $command"
    echo ".nf"
    "$korvel" help "$command" | literal
    echo ".fi"
  done
  echo ".SH ENVIRONMENT"
  echo ".TP"
  echo ".B KORVEL_CONFIG_DIR"
  echo "The configuration directory (default /etc/korvel)."
  echo ".TP"
  echo ".B KORVEL_LOG_DIR"
  echo "The log directory (default /var/log/korvel)."
  echo ".TP"
  echo ".B KORVEL_KEYRING_WAIT"
  echo "How long a keyring that does not answer is waited for, as duration text such as 10s (default 5m on a terminal, 30s without one)."
  echo ".TP"
  echo ".B https_proxy, http_proxy, all_proxy, no_proxy"
  echo "The HTTP proxy for the Central API and the message broker, read as libcurl reads them."
  echo ".TP"
  echo ".B NO_COLOR"
  echo "No colours on the console."
  echo ".SH FILES"
  echo ".TP"
  echo ".I /etc/korvel"
  echo "Configuration, readable by root only."
  echo ".TP"
  echo ".I /var/log/korvel"
  echo "Rotating JSON logs."
  echo ".SH SEE ALSO"
  echo "systemctl(1), journalctl(1)"
} | gzip -9n >"$out"
