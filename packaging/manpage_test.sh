#!/usr/bin/env bash
# The manual page is written from the README's option table, so an option that
# the table lacks would be missing there too: every option of the program's
# usage listing must have an entry (".TP" then the option) in the page.
#   manpage_test.sh <tessaro> <tessaro.1.gz>
set -u
program="$1"
page="$2"
[ -s "$page" ] || { echo "FAIL: no manual page at $page"; exit 1; }
options="$("$program" --help 2>&1 | sed -n 's/^  -\([a-z0-9][a-z0-9-]*\).*/\1/p')"
[ -n "$options" ] || { echo "FAIL: the usage listing names no option"; exit 1; }
entries="$(zcat "$page" | sed -n '/^\.TP$/{n;p}')"
missing=0
for opt in $options; do
  roff="\\-\\-${opt//-/\\-}"
  if grep -qF -- "$roff" <<<"$entries"; then
    echo "ok   --$opt"
  else
    echo "FAIL: --$opt is in the usage listing but not in the manual page (add it to the README's option table)"
    missing=1
  fi
done
exit $missing
