#!/usr/bin/env bash
# Bridge server figures, side by side with nginx serving the same JSON over TLS
# with the same certificate, in one run:
#   idle resident memory, start to first answered /status, and /status under wrk.
# Usage: bench/server_bench.sh [build-dir]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
bridge=$build/pelko-bridge
[ -x "$bridge" ] || { echo "build $bridge first (cmake --build --preset release)"; exit 1; }
for tool in wrk nginx curl python3; do
  command -v $tool >/dev/null || [ -x /usr/sbin/$tool ] || { echo "missing $tool (scripts/setup.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
cleanup() {
  [ -n "${bridge_pid:-}" ] && kill "$bridge_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config USBMUXD_SOCKET_ADDRESS=UNIX:$work/no-usbmuxd
mkdir -p "$HOME"
url=https://127.0.0.1:51925/status
cert=$XDG_CONFIG_HOME/Corvane/tls/localhost.crt
key=$XDG_CONFIG_HOME/Corvane/tls/localhost.key

wait_up() {  # waits until $1 answers
  for _ in $(seq 1 500); do curl -sf --cacert "$cert" "$1" >/dev/null 2>&1 && return 0; sleep 0.01; done
  echo "server did not answer $1"; return 1
}

# First start makes the certificate (not measured).
"$bridge" 2>"$work/first.log" & bridge_pid=$!
for _ in $(seq 1 500); do [ -f "$key" ] && break; sleep 0.02; done
wait_up $url
kill -INT $bridge_pid; wait $bridge_pid || true; bridge_pid=

# Start to first answered /status, whole process measured from outside.
python3 - "$bridge" "$cert" <<'PY'
import socket, ssl, statistics, subprocess, sys, time
bridge, cert = sys.argv[1], sys.argv[2]
ctx = ssl.create_default_context(cafile=cert)
req = b"GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
times = []
for _ in range(20):
    t0 = time.perf_counter()
    p = subprocess.Popen([bridge], stderr=subprocess.DEVNULL)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", 51925), timeout=1) as s:
                # As browsers, curl and wrk do; with Nagle on, the request would wait
                # for the ACK of the client's Finished, which the server delays 40 ms.
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                with ctx.wrap_socket(s, server_hostname="localhost") as t:
                    t.sendall(req)
                    if t.recv(4096).startswith(b"HTTP/1.1 200"):
                        break
        except OSError:
            time.sleep(0.0005)
    times.append((time.perf_counter() - t0) * 1000)
    p.send_signal(2); p.wait()
print(f"start to first /status: median {statistics.median(times):.1f} ms, min {min(times):.1f} ms, max {max(times):.1f} ms (20 starts)")
PY

"$bridge" 2>"$work/bridge.log" & bridge_pid=$!
wait_up $url
sleep 1
echo "idle resident memory: $(awk '/VmRSS/ {printf "%.2f MiB", $2/1024}' /proc/$bridge_pid/status)"

# nginx with the same certificate and the same JSON as a static file.
curl -s --cacert "$cert" $url >"$work/status.json"
cat >"$work/nginx.conf" <<NGX
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  default_type application/json;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:51926 ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    location = /status { alias $work/status.json; }
  }
}
NGX
mkdir -p "$work/tmp"
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" 2>/dev/null || /usr/sbin/nginx -c "$work/nginx.conf" -e "$work/nginx-error.log"
for _ in $(seq 1 100); do curl -sf -k https://127.0.0.1:51926/status >/dev/null && break; sleep 0.05; done

summary() {  # name, wrk output
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$2")
  p99=$(awk '$1=="99%" {print $2}' <<<"$2")
  printf '%-8s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
}
echo "/status over HTTPS, wrk -t2 -c16 -d10s --latency:"
ours=$(wrk -t2 -c16 -d10s --latency $url)
theirs=$(wrk -t2 -c16 -d10s --latency https://127.0.0.1:51926/status)
summary bridge "$ours"
summary nginx "$theirs"
