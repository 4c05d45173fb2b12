#!/usr/bin/env bash
# Builds the agent template nodes into OUT_DIR/nodes/<name>/ (node.json and node.container.v1): each C
# source under src/ becomes a component of the node world, signed by pexa-sign with the build's node key.
# Usage: build_templates.sh BUILD_DIR OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=$(cd "${1:?usage: build_templates.sh BUILD_DIR OUT_DIR}" && pwd)
out=${2:?usage: build_templates.sh BUILD_DIR OUT_DIR}
jco=${JCO:-$root/tools/npm/node_modules/.bin/jco}
clang=${CLANG:-clang-14}
wit=$root/pexa-core/src/node_runtime/wit
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for node in "$here"/nodes/*/; do
  name=$(basename "$node")
  "$clang" --target=wasm32-wasi --sysroot=/usr -O2 -mexec-model=reactor -Wl,--strip-debug -Wall -Wextra -Werror \
    -I"$root/fixtures/components/include" -I"$here/src" "$here/src/$name.c" -o "$tmp/$name.core.wasm"
  "$jco" embed --wit "$wit" --world-name node-world "$tmp/$name.core.wasm" -o "$tmp/$name.embed.wasm" >/dev/null
  "$jco" new "$tmp/$name.embed.wasm" -o "$tmp/$name.wasm" >/dev/null
  mkdir -p "$tmp/out/nodes/$name"
  cp "$node/node.json" "$tmp/out/nodes/$name/node.json"
  "$build/bin/pexa-sign" container --wasm "$tmp/$name.wasm" --node-id "$name" --version 1.0.0 \
    --author-email nodes@quorvane.invalid --compiled-at 0 --out "$tmp/out/nodes/$name/node.container.v1" >/dev/null
done
# Swapped in whole, so a reader never sees half a set.
mkdir -p "$(dirname "$out")"
rm -rf "$out.old"
[ -e "$out" ] && mv "$out" "$out.old"
mv "$tmp/out" "$out"
rm -rf "$out.old"
