#!/usr/bin/env bash
# Resident memory of the relay (VmRSS from /proc/PID/status) with the example
# configuration: idle after start, then with 2,000 keep-alive connections on
# the relay port, each left idle after one request.
#
#   bench/memory.sh [connections]       (TESSALINE_BIN overrides the binary)
set -euo pipefail
source "$(dirname "$0")/common.sh"

CONNECTIONS="${1:-2000}"
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -gt 65536 ]; then hard=65536; fi
ulimit -n "$hard"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

relay_port=$(free_port)
admin_port=$(free_port)
start_relay "$relay_port" "$admin_port"
sleep 2
idle=$(rss_kib "$RELAY_PID")

python3 - "$relay_port" "$RELAY_PID" "$CONNECTIONS" 3>"$WORK/loaded" <<'PY'
import collections, socket, sys, time
port, pid, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])

def read_answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += s.recv(4096)
    return int(head.split(b" ")[1]), b"connection: close" in head.lower()

conns, statuses = [], collections.Counter()
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    status, closing = read_answer(s)
    if closing:
        sys.exit("the relay closed a keep-alive connection")
    statuses[status] += 1
    conns.append(s)
time.sleep(2)
with open(f"/proc/{pid}/status") as f:
    rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
# Still open: a closed connection would read as end of stream.
for s in conns:
    s.setblocking(False)
    try:
        if s.recv(1) == b"":
            sys.exit("a connection was closed while idle")
    except BlockingIOError:
        pass
print(f"{rss} {dict(statuses)}", file=open("/dev/fd/3", "w"))
PY
read -r loaded statuses <"$WORK/loaded"

echo "connections: $CONNECTIONS keep-alive on the relay port, answers $statuses"
awk -v i="$idle" -v l="$loaded" -v n="$CONNECTIONS" 'BEGIN {
  printf "idle RSS: %.1f MiB (bar: <= 12 MiB)\n", i / 1024
  printf "RSS with %d idle connections: %.1f MiB\n", n, l / 1024
  printf "growth: %.1f MiB, %.1f KiB per connection (bar: <= 40 MiB)\n", (l - i) / 1024, (l - i) / n
}'
