#!/usr/bin/env bash
# Builds the Debian package from a build directory and looks into it: its
# fields, every file and mode it installs (unpacked, and installed by dpkg
# into a scratch root), that the binary it carries runs,
# the manual page, and the systemd unit (systemd-analyze verify against a
# scratch root the package was unpacked into). Usage: package_test.sh BUILD_DIR
set -uo pipefail
build="$(cd "$1" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
debs=("$work"/out/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { fail "expected one .deb, found: ${debs[*]}"; exit 1; }
deb="${debs[0]}"

[ "$(dpkg-deb -f "$deb" Package)" = korvel ] || fail "package name"
version="$(dpkg-deb -f "$deb" Version)"
[[ "$version" =~ ^[0-9] ]] || fail "version $version does not start with a digit"
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in libcurl4 libsecret-1-0 libc6 libstdc++6; do
  [[ "$depends" == *"$dep"* ]] || fail "Depends lacks $dep: $depends"
done

# Modes and owners as packaged, whoever unpacks it.
listing="$(dpkg-deb -c "$deb")"
expect_entry() {  # mode, path
  grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" <<<"$listing" || fail "no entry $1 ./$2"
}
expect_entry 'drwx------' 'etc/korvel/'
expect_entry 'drwx------' 'var/log/korvel/'
expect_entry '-rwxr-xr-x' 'usr/bin/korvel'
expect_entry '-rw-r--r--' 'lib/systemd/system/korvel.service'
expect_entry '-rw-r--r--' 'usr/share/man/man1/korvel.1.gz'
if grep -Eq '^[-d]....(..w.|.....w)' <<<"$listing"; then
  fail "a group- or world-writable entry: $(grep -E '^[-d]....(..w.|.....w)' <<<"$listing")"
fi

root="$work/root"
dpkg-deb -x "$deb" "$root" || fail "unpack"
[ "$(stat -c %a "$root/etc/korvel")" = 700 ] || fail "/etc/korvel is not 0700 when unpacked"
[ "$(stat -c %a "$root/var/log/korvel")" = 700 ] || fail "/var/log/korvel is not 0700 when unpacked"

# Installed by dpkg into a scratch root of its own (its own package database;
# the root holds none of the libraries, hence --force-depends): dpkg records
# every file, the directories keep their modes, and removing the package
# keeps what an operator put into them.
inst="$work/installed"
mkdir -p "$inst/var/lib/dpkg/info" "$inst/var/lib/dpkg/updates"
touch "$inst/var/lib/dpkg/status" "$inst/var/lib/dpkg/available"
# The manual page is included explicitly: a host's dpkg configuration may
# exclude manual pages (slim images do).
dpkg_in() {
  dpkg --root="$inst" --log=/dev/null --force-not-root --path-include='/usr/share/man/man1/korvel.1.gz' "$@" \
    >>"$work/dpkg.log" 2>&1
}
if dpkg_in --force-depends -i "$deb"; then
  [[ "$(dpkg --root="$inst" -s korvel 2>&1)" == *"Status: install ok installed"* ]] || fail "dpkg does not list korvel as installed"
  owned="$(dpkg --root="$inst" -L korvel 2>&1)"
  for path in /usr/bin/korvel /lib/systemd/system/korvel.service /usr/share/man/man1/korvel.1.gz /etc/korvel \
    /var/log/korvel; do
    grep -qx -- "$path" <<<"$owned" || fail "dpkg does not record $path"
    [ -e "$inst$path" ] || fail "$path not installed"
  done
  [ "$(stat -c %a "$inst/etc/korvel")" = 700 ] || fail "/etc/korvel is not 0700 when installed"
  [ "$(stat -c %a "$inst/var/log/korvel")" = 700 ] || fail "/var/log/korvel is not 0700 when installed"
  [ "$(stat -c %a "$inst/usr/bin/korvel")" = 755 ] || fail "/usr/bin/korvel is not 0755 when installed"
  echo "kept" >"$inst/etc/korvel/operator-file"
  if dpkg_in -r korvel; then
    [ ! -e "$inst/usr/bin/korvel" ] || fail "/usr/bin/korvel left after removal"
    [ -f "$inst/etc/korvel/operator-file" ] || fail "removal lost the configuration in /etc/korvel"
  else
    fail "dpkg -r: $(cat "$work/dpkg.log")"
  fi
else
  fail "dpkg -i: $(cat "$work/dpkg.log")"
fi

# The packaged binary runs on its own (stripped, no build paths needed).
scratch="$work/scratch"
mkdir -p "$scratch/config" "$scratch/log"
if ! KORVEL_CONFIG_DIR="$scratch/config" KORVEL_LOG_DIR="$scratch/log" HOME="$scratch" \
    "$root/usr/bin/korvel" version >"$work/version.out" 2>&1; then
  fail "korvel version: $(cat "$work/version.out")"
fi

zcat "$root/usr/share/man/man1/korvel.1.gz" >"$work/korvel.1" || fail "manual page is not gzip"
for section in NAME SYNOPSIS DESCRIPTION COMMANDS ENVIRONMENT FILES; do
  grep -q "^\.SH $section\$" "$work/korvel.1" || fail "manual page lacks $section"
done
for command in run stop init idy version; do
  grep -q "^\.SS $command\$" "$work/korvel.1" || fail "manual page lacks the command $command"
done
if command -v groff >/dev/null; then
  warnings="$(groff -man -Tutf8 -ww -z "$work/korvel.1" 2>&1)"
  [ -z "$warnings" ] || fail "groff warns: $warnings"
else
  fail "groff is not installed"
fi

# The unit as packaged, its command pointed at the unpacked binary (verify
# checks that the command is executable) and without the manual lookup.
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=/usr/bin/korvel |ExecStart=$root/usr/bin/korvel |" "$root/lib/systemd/system/korvel.service" \
    >"$work/korvel.service"
  grep -q "^ExecStart=$root/usr/bin/korvel run\$" "$work/korvel.service" || fail "unit has no ExecStart for korvel run"
  grep -q '^Type=notify$' "$work/korvel.service" || fail "unit is not Type=notify"
  if ! systemd-analyze verify --man=no "$work/korvel.service" >"$work/verify.out" 2>&1 ||
      grep -q 'korvel' "$work/verify.out"; then
    fail "systemd-analyze verify: $(cat "$work/verify.out")"
  fi
else
  fail "systemd-analyze is not installed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "package $(basename "$deb") passed"
