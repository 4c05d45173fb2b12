#!/usr/bin/env bash
# Throughput and p99 latency of the daemon's GET /health and of a static index.html, beside nginx
# serving the same file, on loopback, in the same run. Needs wrk and nginx (Debian packages).
# Usage: scripts/bench/http_bench.sh [build dir] [seconds per run] [connections] [wrk threads]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
secs=${2:-10}
conns=${3:-64}
threads=${4:-4}
for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install wrk nginx" >&2; exit 1; }
done

work=$(mktemp -d)
daemon_pid=""
nginx_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill -9 "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT

# A front-end folder like a Vite build's: a small index.html that names one script and one stylesheet.
mkdir -p "$work/ui/assets" "$work/home" "$work/data" "$work/desk"
chmod 755 "$work"  # nginx workers run as another user
{
  echo '<!doctype html><html lang="ru"><head><meta charset="UTF-8"><link rel="icon" href="/favicon.ico">'
  echo '<meta name="viewport" content="width=device-width, initial-scale=1.0"><title>Quorvane PEXA</title>'
  echo '<script type="module" crossorigin src="/assets/index-3f9a1c2b.js"></script>'
  echo '<link rel="stylesheet" crossorigin href="/assets/index-8d2e4f10.css"></head>'
  echo '<body><div id="root"></div></body></html>'
} > "$work/ui/index.html"
echo '{"port":0}' > "$work/data/config.json"

HOME=$work/home PEXA_APP_DATA=$work/data QUORVANE_DESK_HOME=$work/desk PEXA_UI_DIR=$work/ui \
  "$build/bin/pexa-server" > "$work/daemon.out" 2> "$work/daemon.err" &
daemon_pid=$!
for _ in $(seq 100); do grep -q listening "$work/daemon.out" 2>/dev/null && break; sleep 0.1; done
dport=$(grep -o '[0-9]*$' "$work/daemon.out")

nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { text/html html; }
  server {
    listen 127.0.0.1:$nport;
    root $work/ui;
    location = /health { default_type text/plain; return 200 "ok"; }
    location / { try_files \$uri /index.html; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
sleep 0.5

run() {  # name port path
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "http://127.0.0.1:$2$3")
  local rps p99 total errors non2xx
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Socket errors/ {print}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  printf '%-8s %-12s %12s %10s %10s  %s %s\n' "$1" "$3" "$rps" "$p99" "$total" "${non2xx:+non-2xx=$non2xx}" "$errors"
}

echo "wrk -t$threads -c$conns -d${secs}s on $(nproc) cores; daemon port $dport, nginx port $nport"
printf '%-8s %-12s %12s %10s %10s\n' server path req/s p99 requests
run pexa "$dport" /health
run nginx "$nport" /health
run pexa "$dport" /index.html
run nginx "$nport" /index.html
echo "access log lines written by the daemon: $(wc -l < "$work/data/logs/http-access.log")"
