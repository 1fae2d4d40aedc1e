#!/usr/bin/env bash
# The built program without a display: one line on stderr that says so, and
# exit code 1, instead of Qt's abort (134).
#   nodisplay-test.sh <program>
set -uo pipefail

program=$1
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# <case> <expected stderr lines or -> <env arguments...>
check() {
  local what=$1 lines=$2 rc
  shift 2
  timeout 60 env "$@" "$program" --help >"$out" 2>"$err"
  rc=$?
  [ "$rc" -eq 1 ] || fail "$what: exit code $rc, not 1; stderr:"$'\n'"$(cat "$err")"
  [ ! -s "$out" ] || fail "$what: wrote to stdout: $(cat "$out")"
  [ "$lines" = - ] || [ "$(wc -l <"$err")" -eq "$lines" ] ||
    fail "$what: $(wc -l <"$err") lines on stderr, not $lines:"$'\n'"$(cat "$err")"
  tail -n 1 "$err" | grep -q '^arcade-stick-update-tool: .*display' ||
    fail "$what: the last line does not name the display: $(tail -n 1 "$err")"
}

check "no display at all" 1 -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM
# A display that is set but unreachable: Qt says why first, the tool last.
check "an X display nobody serves" - -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:4711
echo "PASS"
