#!/bin/sh
# Compiler launcher for the clang configuration's libraries that no fuzz
# target links: their sources are checked (parsed, instantiated and run
# through clang's analyses, the thread-safety analysis among them, with the
# dependency file written as usual) but no code is generated, which takes a
# fraction of an instrumented compile. The object the build expects is left
# empty, so that the library still archives.
# Usage: syntax_only.sh <compiler> <arguments...>
out=""
prev=""
for arg in "$@"; do
  [ "$prev" = "-o" ] && out="$arg"
  prev="$arg"
done
"$@" -fsyntax-only || exit
[ -n "$out" ] || exit 0
exec "$1" -x c++ -c /dev/null -o "$out"
