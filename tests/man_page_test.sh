#!/usr/bin/env bash
# Renders the man page with groff (and man, when installed) at a few terminal widths and fails on
# any warning; then checks that every option and command word of kavo's own usage texts appears
# in the rendered page, so the page cannot fall behind the program.
#
# usage: man_page_test.sh MAN_PAGE KAVO_BINARY
# Exits with 77 (reported as skipped) when groff is not installed.
set -euo pipefail

page=$1
kavo=$2
if ! command -v groff >/dev/null 2>&1; then
  echo "SKIP: groff is not installed"
  exit 77
fi

failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for width in 60 78 100; do
  if ! groff -man -Tutf8 -ww -rLL=${width}n "$page" >"$work/page.txt" 2>"$work/warnings" ||
    [[ -s "$work/warnings" ]]; then
    echo "FAIL: groff at $width columns:"
    cat "$work/warnings"
    failed=1
  fi
done
if command -v man >/dev/null 2>&1; then
  if ! MANWIDTH=80 MANPAGER=cat man -l "$page" >/dev/null 2>"$work/warnings" ||
    [[ -s "$work/warnings" ]]; then
    echo "FAIL: man -l:"
    cat "$work/warnings"
    failed=1
  fi
fi

# The rendered text, without the overstriking that marks bold and italic, in one line so that a
# word broken across lines still matches.
groff -man -Tutf8 -P-cbou "$page" 2>/dev/null | tr -s ' \n' '  ' >"$work/page.txt"
usage_words=$(
  {
    "$kavo" --help
    "$kavo" activity --help
  } | grep -oE -- '--[a-z-]+|\b(mcp|health|activity|start|update|end|wait|list)\b' | sort -u
)
for word in $usage_words; do
  if ! grep -qF -- "$word" "$work/page.txt"; then
    echo "FAIL: the man page does not mention $word"
    failed=1
  fi
done
# The page gives the version the program gives.
version=$("$kavo" --version)
if ! grep -qF -- "$version" "$work/page.txt"; then
  echo "FAIL: the man page does not name $version"
  failed=1
fi
# The exact texts of the settings hints, as kavo prints them.
for hint in '"Allow changes to todos, notes and agent status"' '"Allow messages"' \
  '"Allow the local API to read history"' '"Allow live activities"' \
  'Kavo > Settings > Plugins' 'kavo-portable.txt' 'KAVO_HOME'; do
  if ! grep -qF -- "$hint" "$work/page.txt"; then
    echo "FAIL: the man page does not mention $hint"
    failed=1
  fi
done

((failed == 0)) && echo "man page: rendered without warnings; it names every option of the usage texts"
exit $failed
