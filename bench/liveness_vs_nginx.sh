#!/usr/bin/env bash
# Liveness throughput of the relay next to nginx answering the same fixed JSON
# body with a `return 200` location, both on loopback, measured by wrk with 64
# keep-alive connections in the same run. nginx runs one worker process per
# core (worker_processes auto), as it would be deployed; the relay uses its
# default of one I/O thread per core.
#
#   bench/liveness_vs_nginx.sh            (TESSALINE_BIN overrides the binary)
#   DURATION=10s CONNECTIONS=64 THREADS=2 ROUNDS=3 (defaults)
#
# Loopback rates on a small machine swing from run to run (nginx's most of
# all), so the two servers are measured in alternating rounds and the medians
# are compared; every round is printed.
set -euo pipefail
source "$(dirname "$0")/common.sh"

DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-2}"
ROUNDS="${ROUNDS:-3}"
need_package wrk wrk
need_package nginx nginx

relay_port=$(free_port)
admin_port=$(free_port)
nginx_port=$(free_port)
start_relay "$relay_port" "$admin_port"
relay_url=$(relay_liveness_url "$relay_port" "$admin_port")

mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<NGINX
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /healthz {
      default_type application/json;
      add_header Cache-Control no-store;
      return 200 "{\"status\":\"ok\"}\n";
    }
  }
}
NGINX
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" &
BENCH_PIDS+=($!)
nginx_url="http://127.0.0.1:$nginx_port/healthz"
wait_http "$nginx_url"

# Both answer the same body and content type.
for url in "$relay_url" "$nginx_url"; do
  body=$(curl -s --noproxy '*' -D "$WORK/headers" "$url")
  type=$(grep -i '^content-type:' "$WORK/headers" | tr -d '\r')
  echo "$url -> $body ($type)"
done

rps() { wrk -c"$CONNECTIONS" -t"$THREADS" -d"$DURATION" "$1" | awk '/^Requests\/sec:/ {print $2}'; }
# A short warm-up for each, then the measured runs.
wrk -c"$CONNECTIONS" -t"$THREADS" -d2s "$relay_url" >/dev/null
wrk -c"$CONNECTIONS" -t"$THREADS" -d2s "$nginx_url" >/dev/null
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "nginx worker_processes: auto ($(nproc) cores); wrk -c$CONNECTIONS -t$THREADS -d$DURATION, $ROUNDS rounds"
relay_all=() nginx_all=()
for ((round = 1; round <= ROUNDS; round++)); do
  relay_all+=("$(rps "$relay_url")")
  nginx_all+=("$(rps "$nginx_url")")
  echo "round $round: relay ${relay_all[-1]} req/s, nginx ${nginx_all[-1]} req/s"
done
relay_rps=$(printf '%s\n' "${relay_all[@]}" | median)
nginx_rps=$(printf '%s\n' "${nginx_all[@]}" | median)
echo "relay liveness (median): $relay_rps req/s"
echo "nginx return 200 (median): $nginx_rps req/s"
awk -v r="$relay_rps" -v n="$nginx_rps" 'BEGIN { printf "ratio relay/nginx: %.3f (bar: >= 0.8)\n", r / n }'
