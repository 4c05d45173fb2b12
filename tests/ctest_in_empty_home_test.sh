#!/usr/bin/env bash
# The test command's home check, run on small ctest suites of its own: a test that writes into its HOME
# without tests/own-home.sh fails the run and is named; another program writing into the home folder of
# whoever runs the tests meanwhile fails nothing.
set -u
check=${1:?usage: ctest_in_empty_home_test.sh <ctest-in-empty-home.sh>}
own_home=$(cd "$(dirname "$0")" && pwd)/own-home.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/pexa-home-check.XXXXXX") || exit 1
# The home folder of the person running the tests, here one of this test's own, also when it is run by hand.
export HOME="$work/caller-home"
mkdir -p "$HOME"
writer=
trap '[ -z "$writer" ] || kill "$writer" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# suite <name> <CTestTestfile lines>: a ctest folder holding the given tests.
suite() {
  mkdir -p "$work/$1"
  printf '%s\n' "$2" >"$work/$1/CTestTestfile.cmake"
}
run() {
  local out rc=0
  out=$(bash "$check" --test-dir "$work/$1" 2>&1) || rc=$?
  printf '%s\n' "$out" >"$work/$1.log"
  return "$rc"
}

# A stray write among well-behaved tests: the run fails although every test passed, and names the file.
suite stray "
add_test(own \"$own_home\" sh -c \"mkdir -p \\\$HOME/.config/app && echo x > \\\$HOME/.config/app/state\")
add_test(stray sh -c \"mkdir -p \\\$HOME/.local/share/quorvane-pexa && echo x > \\\$HOME/.local/share/quorvane-pexa/config.json\")
add_test(cache sh -c \"mkdir -p \\\$XDG_CACHE_HOME/tool && echo x > \\\$XDG_CACHE_HOME/tool/entry\")
"
if run stray; then fail "a test writing into its HOME left the run green"; fi
for name in ./.local/share/quorvane-pexa/config.json ./.cache/tool/entry; do
  grep -qF "$name" "$work/stray.log" || fail "the stray file $name is not named"
done
grep -qF 'app/state' "$work/stray.log" && fail "a write into a test's own home was reported"
grep -qF '100% tests passed' "$work/stray.log" || fail "the stray tests themselves should pass"

# Someone goes on using the machine: a program writes into the caller's home folder all the time.
suite busy "
add_test(slow \"$own_home\" sh -c \"for i in 1 2 3 4 5 6 7 8 9 10; do echo \\\$i > \\\$HOME/n; sleep 0.1; done\")
add_test(other \"$own_home\" sh -c \"mkdir -p \\\$HOME/.cache && sleep 0.5\")
"
mkdir -p "$HOME/.cache/dconf"
(while :; do date +%s%N >"$HOME/.cache/dconf/user"; echo "$RANDOM" >>"$HOME/.bash_history"; sleep 0.05; done) &
writer=$!
run busy || fail "writes into the caller's home by another program failed the run: $(cat "$work/busy.log")"
kill "$writer" 2>/dev/null
writer=

# A failing test keeps ctest's own status.
suite failing 'add_test(fails sh -c "exit 3")'
run failing && fail "a failing test left the run green"

[ "$failures" -eq 0 ] || exit 1
echo "home check: all cases passed"
