#!/usr/bin/env bash
# Runs one test program with a home folder of its own: whatever the test, or a program it starts
# (the daemon's compile cache, chromium, GTK), writes under HOME stays out of the real one, and the
# folder goes when the test ends.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/pexa-test-home.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
export HOME="$home"
# Some libraries (mesa's shader cache) look up the account's home folder rather than HOME, unless
# told where their cache goes.
export XDG_CACHE_HOME="$home/.cache" XDG_CONFIG_HOME="$home/.config"
unset XDG_DATA_HOME XDG_STATE_HOME
"$@"
