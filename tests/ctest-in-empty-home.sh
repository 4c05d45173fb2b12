#!/usr/bin/env bash
# Runs ctest with its arguments under a home folder of its own that starts empty and must stay empty.
# Every test gets a further home of its own from tests/own-home.sh, so whatever appears here was written
# by a test that bypassed it, and would have gone into the home folder of whoever runs the tests. The
# real home folder is never looked at: other programs of the person running the tests may write there
# meanwhile. Exits with ctest's status, or 1 (naming what appeared) when the tests left anything here.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/pexa-ctest-home.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
rc=0
HOME="$home" XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config" \
  XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" ctest "$@" || rc=$?
left=$(cd "$home" && find . -mindepth 1 -printf '%y %p\n' | LC_ALL=C sort)
if [ -n "$left" ]; then
  echo "ctest-in-empty-home: tests wrote into the home folder instead of one of their own (tests/own-home.sh):" >&2
  printf '%s\n' "$left" | head -50 >&2
  rc=1
fi
exit "$rc"
