#!/usr/bin/env bash
# The framework against nginx: one small body (1 KiB by default) served by
# bench_ravlo_http from memory and by nginx from a file of the same size, both
# on loopback with keep-alive, each measured with wrk at 16 and 64 connections.
# nginx runs from a generated configuration in a temporary directory as a
# foreground child (no daemon) and is stopped at the end. The two servers take
# turns, several rounds per connection count (the machine is shared and noisy);
# prints the median requests per second of each and the ratio ravlo / nginx.
#
# usage: bench/http_vs_nginx.sh [build dir (build/release)] [seconds per run (10)] [rounds (3)] [body bytes (1024)]
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build/release}
secs=${2:-10}
rounds=${3:-3}
size=${4:-1024}
bin=$build/bench/bench_ravlo_http
[ -x "$bin" ] || { echo "no $bin: build the bench first (cmake --build $build --target bench_ravlo_http)" >&2; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

tmp=$(mktemp -d)
nginx_pid=""
ravlo_pid=""
cleanup() {
  [ -n "$ravlo_pid" ] && { exec 4>&-; wait "$ravlo_pid" 2>/dev/null || true; }
  [ -n "$nginx_pid" ] && { kill -QUIT "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/small.txt" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

nginx_port=$(free_port)
ravlo_port=$(free_port)
mkdir -p "$tmp/html" "$tmp/tmp"
head -c "$size" /dev/zero | tr '\0' x > "$tmp/html/small.txt"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user $(id -un) $(id -gn);"
cat > "$tmp/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes auto;
$user_line
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  open_file_cache max=16;
  default_type text/plain;
  client_body_temp_path $tmp/tmp;
  proxy_temp_path $tmp/tmp;
  fastcgi_temp_path $tmp/tmp;
  uwsgi_temp_path $tmp/tmp;
  scgi_temp_path $tmp/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/html;
  }
}
CONF
chmod 755 "$tmp" "$tmp/html"
nginx -e "$tmp/error.log" -p "$tmp" -c "$tmp/nginx.conf" &
nginx_pid=$!
# The server stops when its standard input (fd 4 here) closes.
exec 4> >(exec "$bin" --port "$ravlo_port" --size "$size")
ravlo_pid=$!
wait_port "$nginx_port"
wait_port "$ravlo_port"

rate() {  # wrk's requests per second
  wrk -t4 -c"$1" -d"${secs}s" "http://127.0.0.1:$2/small.txt" | awk '/^Requests\/sec/ {print $2}'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-12s %14s %14s %8s   %s\n' connections "nginx req/s" "ravlo req/s" ratio "(each round: nginx/ravlo)"
for c in 16 64; do
  ns=() rs=() runs=""
  for _ in $(seq "$rounds"); do
    n=$(rate "$c" "$nginx_port")
    r=$(rate "$c" "$ravlo_port")
    ns+=("$n") rs+=("$r")
    runs+=" $(printf '%.0f/%.0f' "$n" "$r")"
  done
  n=$(printf '%s\n' "${ns[@]}" | median)
  r=$(printf '%s\n' "${rs[@]}" | median)
  awk -v c="$c" -v n="$n" -v r="$r" -v runs="$runs" \
    'BEGIN { printf "%-12s %14.0f %14.0f %8.2f  %s\n", c, n, r, r / n, runs }'
done
