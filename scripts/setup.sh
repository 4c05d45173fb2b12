#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build, run and test the project.
# Safe to run again: every step checks what is already there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

export DEBIAN_FRONTEND=noninteractive
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"

apt_packages=(
  build-essential cmake ninja-build g++ pkg-config git ca-certificates
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libboost-dev libspdlog-dev libfmt-dev
  libarchive-dev libzstd-dev libssl-dev libcurl4-openssl-dev libicu-dev zlib1g-dev
  clang lld wasi-libc libclang-rt-14-dev-wasm32 wabt 7zip zip unzip
  # libFuzzer and the sanitizer run-times of clang, for fuzzing on demand; ccache for the second build
  libclang-rt-14-dev ccache
  # desktop shell, its carried front end, and the browser and display for end-to-end tests
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev chromium xvfb xauth fonts-dejavu-core
  # the emoji and full-width signs of the interface's texts, in the browser tests' screenshots
  fonts-noto-color-emoji fonts-droid-fallback
  openssh-client
  # pgrep for the desktop's single-instance check
  procps
  # run-time libraries of Debian's libnode (unpacked below)
  libuv1 libc-ares2 libnghttp2-14 libbrotli1 libicu72
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo_cmd apt-get update -q
  # nodejs/npm may come from another packaging already; never fight it
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# Node.js may come from another packaging already; install Debian's only when there is none
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  $sudo_cmd apt-get install -y -q --no-install-recommends nodejs npm
fi

# V8 from Debian's libnode, unpacked into a project-local prefix: libnode-dev conflicts with
# Node.js builds that provide nodejs-legacy, so it is not installed system-wide.
prefix="$root/.deps/libnode"
if [ ! -f "$prefix/usr/include/node/v8.h" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download libnode108 libnode-dev)
  mkdir -p "$prefix"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$prefix"; done
  rm -rf "$tmp"
fi

# npm packages pinned by lock files
for dir in tools/npm ui; do
  if [ -f "$dir/package-lock.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    fi
  fi
done
echo "setup: done"
