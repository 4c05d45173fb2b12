#!/usr/bin/env bash
# Sets everything up, builds and starts the system.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
# The daemon with the web front end, on the demo catalog built beside the programs unless another
# catalog root is given.
if [ -z "${QUORVANE_DESK_HOME:-}" ] && [ ! -f build/demo-catalog/quorvane-demo/qac.json ]; then
  echo "start: build/ has no demo catalog (a build given PEXA_NODE_PUBKEY and PEXA_AUTHOR_PUBKEY signs none;" \
       "PEXA_SIGNED_ARTIFACTS_DIR may name a signed demo-catalog folder); set QUORVANE_DESK_HOME to a catalog" >&2
  exit 1
fi
export QUORVANE_DESK_HOME=${QUORVANE_DESK_HOME:-$root/build/demo-catalog}
exec build/bin/pexa-server "$@"
