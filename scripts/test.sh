#!/usr/bin/env bash
# Sets everything up, builds and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
jobs=$(nproc)
# ccache lets the release-style build below reuse what this one compiled.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXA_BUILD_BENCHMARKS=ON "${launcher[@]}"
cmake --build build -j "$jobs"

# Every test has a home folder of its own (tests/own-home.sh); ctest itself runs under an empty one,
# and a suite that wrote into that fails, whatever its tests said.
bash tests/ctest-in-empty-home.sh --test-dir build --output-on-failure -j "$jobs" --timeout 600

# A release-style build: given both public keys (here those of the build above), everything the default
# target makes must build without a private key.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXA_DEV_OVERRIDES=OFF \
  -DPEXA_BUILD_TESTS=OFF -DPEXA_BUILD_BENCHMARKS=OFF "${launcher[@]}" \
  -DPEXA_NODE_PUBKEY="$(build/bin/pexa-sign pubkey)" -DPEXA_AUTHOR_PUBKEY="$(build/bin/pexa-sign pubkey --author)"
cmake --build build-release -j "$jobs"

# The modules that never load V8 once more under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPEXA_SANITIZE=ON -DPEXA_BUILD_BENCHMARKS=OFF
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  bash tests/ctest-in-empty-home.sh --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600
