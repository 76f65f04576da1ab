#!/bin/sh
# Drives the API server (bench/api.cpp) and nginx answering "return 204" with
# wrk -t2 -c50 in one run and prints requests/s and p99 latency beside the
# targets: /api/health at least 0.3x nginx's requests/s, p99 at most 5 ms.
# Usage: bench/api.sh [BUILD_DIR]   (build the bench_api target first)
set -eu
build=${1:-$(dirname "$0")/../build}
bin="$build/bench/bench_api"
[ -x "$bin" ] || { echo "missing $bin (cmake --build $build --target bench_api)" >&2; exit 1; }
for p in wrk nginx python3; do command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }; done

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
tmp=$(mktemp -d)
chmod 0755 "$tmp"
api_port=$(free_port)
nginx_port=$(free_port)
duration=${DURATION:-10s}

cleanup() {
  [ -n "${feed_pid:-}" ] && kill "$feed_pid" 2>/dev/null || true
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  sleep 0.3
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

# The server runs until its standard input closes.
mkfifo "$tmp/in"
"$bin" "$api_port" <"$tmp/in" >"$tmp/out" &
sleep 1000000 >"$tmp/in" &
feed_pid=$!
for _ in $(seq 50); do grep -q '^ready ' "$tmp/out" 2>/dev/null && break; sleep 0.1; done
token=$(sed -n 's/^ready //p' "$tmp/out")
[ -n "$token" ] || { echo "bench_api did not start" >&2; exit 1; }

cat >"$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server { listen 127.0.0.1:$nginx_port; location / { return 204; } }
}
CONF
nginx -p "$tmp" -c "$tmp/nginx.conf"
sleep 0.3

run() { # name url [header]
  if [ $# -eq 3 ]; then
    wrk -t2 -c50 -d"$duration" --latency -H "$3" "$2" >"$tmp/$1.txt"
  else
    wrk -t2 -c50 -d"$duration" --latency "$2" >"$tmp/$1.txt"
  fi
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/$1.txt")
  p99=$(awk '$1=="99%" {print $2}' "$tmp/$1.txt")
  echo "$1 $rps $p99"
}

nginx_line=$(run nginx "http://127.0.0.1:$nginx_port/")
health_line=$(run health "http://127.0.0.1:$api_port/api/health")
status_line=$(run status "http://127.0.0.1:$api_port/api/status" "Authorization: Bearer $token")

to_ms() { # wrk latency text (us, ms, s) -> milliseconds
  echo "$1" | awk '/us$/ {sub("us","");print $1/1000; next} /ms$/ {sub("ms","");print $1; next} /s$/ {sub("s","");print $1*1000}'
}
nginx_rps=$(echo "$nginx_line" | cut -d' ' -f2)
printf '%-28s %12s %10s   %s\n' "endpoint" "requests/s" "p99" "target"
printf '%-28s %12s %10s   %s\n' "nginx return 204" "$nginx_rps" "$(echo "$nginx_line" | cut -d' ' -f3)" "(reference)"
for line in "$health_line" "$status_line"; do
  name=$(echo "$line" | cut -d' ' -f1); rps=$(echo "$line" | cut -d' ' -f2); p99=$(echo "$line" | cut -d' ' -f3)
  ratio=$(awk -v a="$rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')
  ms=$(to_ms "$p99")
  case $name in
    health) label="/api/health"; target="rps >= 0.3x nginx (now ${ratio}x), p99 <= 5ms (now ${ms}ms)" ;;
    status) label="/api/status (bearer token)"; target="p99 <= 5ms (now ${ms}ms), ${ratio}x nginx" ;;
  esac
  printf '%-28s %12s %10s   %s\n' "$label" "$rps" "$p99" "$target"
done
