#!/bin/sh
# Prints why each skipped test did not run. CTest's summary names the skipped tests but not why;
# after a run without failures CTest calls this (CTestCustom.cmake in the build folder) with the
# JUnit report that the test presets have it write. A GoogleTest case gives its reason after
# "Skipped" (GTEST_SKIP() << why), a script test on a line "SKIP: why" before it exits with 77.
# The report is removed once read, so that a later run without one shows no stale reasons.
#
# usage: skip_reasons.sh JUNIT_REPORT
report=$1
[ -r "$report" ] || exit 0
awk '
  function unescape(s) {
    gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
    gsub(/&amp;/, "\\&", s)
    return s
  }
  function attribute(line, name,    rest) {
    rest = substr(line, index(line, " " name "=\"") + length(name) + 3)
    return unescape(substr(rest, 1, index(rest, "\"") - 1))
  }
  /^[ \t]*<testcase / {
    name = attribute($0, "name"); skipped = $0 ~ / status="notrun"/
    reason = ""; marker = ""; reading = 0; in_output = 0
    next
  }
  /^[ \t]*<skipped message="/ { marker = attribute($0, "message"); next }
  /<system-out>/ { in_output = 1; sub(/.*<system-out>/, "") }
  in_output {
    line = $0
    if (line ~ /<\/system-out>/) { in_output = 0; sub(/<\/system-out>.*/, "", line) }
    line = unescape(line)
    if (reading) {
      if (line == "" || line ~ /^\[  SKIPPED \]/) reading = 0
      else reason = reason (reason == "" ? "" : " ") line
    } else if (line ~ /: Skipped$/) {
      reading = 1
    } else if (line ~ /^SKIP: /) {
      reason = substr(line, 7)
    }
    next
  }
  /<\/testcase>/ {
    if (skipped) found[++n] = name ": " (reason != "" ? reason : marker)
    skipped = 0
  }
  END {
    if (n == 0) exit
    print "\nWhy they were skipped:"
    for (i = 1; i <= n; ++i) print "\t" found[i]
  }
' "$report"
rm -f "$report"
exit 0
