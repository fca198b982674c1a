#!/usr/bin/env bash
# End-to-end login benchmark: the real loginsvr (Release build) against the platform
# simulator and a redis-server, loaded by tools/loginclient. Everything listens on free
# loopback ports in a temporary directory and is stopped at the end. Figures are printed,
# never judged.
#
#   bench/run_login_bench.sh                    # full run
#   REQUESTS_64=20000 REQUESTS_256=50000 IDLE=2000 bench/run_login_bench.sh   # a quick one
#
# Settings (environment): BUILD_DIR (build/bench-release), JOBS (8), REQUESTS_64 (100000),
# REQUESTS_256 (200000), IDLE (10000), SPLIT_ATTACK (2000 connections that each leave a split
# message after its first 40 bytes), HEARTBEAT_ATTACK (200 connections that send heartbeats and
# never read; 0 skips it), WS_REQUESTS (0: logins of 64 WebSocket clients with
# base64 text frames), LOG_LEVEL (info), NO_PIN=1 (no CPU pinning),
# KEEP_TMP=1 (keep the run directory and its logs).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build/bench-release}
JOBS=${JOBS:-8}
REQUESTS_64=${REQUESTS_64:-100000}
REQUESTS_256=${REQUESTS_256:-200000}
IDLE=${IDLE:-10000}
SPLIT_ATTACK=${SPLIT_ATTACK:-2000}
HEARTBEAT_ATTACK=${HEARTBEAT_ATTACK:-200}
WS_REQUESTS=${WS_REQUESTS:-0}
LOG_LEVEL=${LOG_LEVEL:-info}
HELD=300          # logins held by the delaying user server (the default limiter's size)
DELAY_MS=1000

say() { printf '== %s\n' "$*"; }
die() { printf 'run_login_bench: %s\n' "$*" >&2; exit 1; }

command -v redis-server >/dev/null || die "redis-server is not installed (scripts/setup installs it)"
command -v python3 >/dev/null || die "python3 is needed to find free ports"

say "building (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOGINSVR_SANITIZE=OFF \
  -DLOGINSVR_BENCH=ON >/dev/null
cmake --build "$BUILD" --target loginsvr loginclient login_benchsim -j"$JOBS" >/dev/null ||
  die "build failed (cmake --build $BUILD --target loginsvr loginclient login_benchsim)"
SERVER_BIN=$BUILD/cmd/loginsvr
CLIENT=${LOGINCLIENT:-$BUILD/tools/loginclient/loginclient}  # another build of the tool may be named
SIM=$BUILD/bench/login_benchsim
for b in "$SERVER_BIN" "$CLIENT" "$SIM"; do [[ -x $b ]] || die "missing $b"; done

# CPU sets: the server on 8 cores, the simulator and Redis on 2, the load tool on the rest.
PIN_SERVER=() PIN_PLATFORM=() PIN_CLIENT=()
CPUS=$(nproc)
if [[ -z ${NO_PIN:-} && $CPUS -ge 12 ]] && command -v taskset >/dev/null; then
  PIN_SERVER=(taskset -c 0-7)
  PIN_PLATFORM=(taskset -c 8-9)
  PIN_CLIENT=(taskset -c "10-$((CPUS - 1))")
  CLIENT_THREADS=$((CPUS - 10))
else
  CLIENT_THREADS=4
fi

TMP=$(mktemp -d "${TMPDIR:-/tmp}/loginbench.XXXXXX")
PIDS=()
cleanup() {
  local pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n ${KEEP_TMP:-} ]]; then echo "run directory kept: $TMP"; else rm -rf "$TMP"; fi
}
trap cleanup EXIT

# Free loopback ports, all different.
free_ports() {
  python3 - "$1" <<'EOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
}
read -r REDIS_PORT TCP_PORT WS_PORT HTTP_PORT PROM_PORT <<<"$(free_ports 5)"

wait_for() {  # file text seconds pid
  local file=$1 text=$2 limit=$3 pid=$4
  for _ in $(seq $((limit * 10))); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

say "redis-server on 127.0.0.1:$REDIS_PORT"
"${PIN_PLATFORM[@]}" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" \
  --appendonly no --dir "$TMP" --logfile "$TMP/redis.log" &
REDIS_PID=$!
PIDS+=("$REDIS_PID")
for _ in $(seq 100); do
  redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping 2>/dev/null | grep -q PONG && break
  sleep 0.1
done
redis-cli -h 127.0.0.1 -p "$REDIS_PORT" ping 2>/dev/null | grep -q PONG || die "redis did not start"
# The application record of the clients (app 1002, channel 200), so logins get their login
# data as a configured application does.
redis-cli -h 127.0.0.1 -p "$REDIS_PORT" -n 0 SET app.1002_200 \
  '{"product_id":"1","app_id":"1002","channel_id":"200","platform_id":"1","app_key":"bench-app-key-16"}' \
  >/dev/null

"${PIN_PLATFORM[@]}" "$SIM" --threads 2 --delay-ms "$DELAY_MS" \
  --account bench:bench-pass:10001 >"$TMP/platform.log" 2>&1 &
SIM_PID=$!
PIDS+=("$SIM_PID")
wait_for "$TMP/platform.log" "^center " 10 "$SIM_PID" || die "simulator: $(cat "$TMP/platform.log")"
read -r _ CENTER_PORT _ PARENT_PORT _ HTTP_BASE < <(grep '^center ' "$TMP/platform.log")
say "platform simulator: center $CENTER_PORT, parent $PARENT_PORT, documents $HTTP_BASE"

# The sample configuration pointed at this run.
RUN=$TMP/run
mkdir -p "$RUN"
sed -E -e "s|^tcp_port: .*|tcp_port: $TCP_PORT|" \
  -e "s|^ws_port: .*|ws_port: $WS_PORT|" \
  -e "s|^http_port: .*|http_port: $HTTP_PORT|" \
  -e "s|^deploy_type: .*|deploy_type: 0|" \
  -e "s|^dictionary_url: .*|dictionary_url: \"$HTTP_BASE/badwords.txt\"|" \
  -e "s|^  ip_group_url: .*|  ip_group_url: \"$HTTP_BASE/ipgroup?hallid=%d\"|" \
  -e "s|^  port: 9100( .*)?\$|  port: $CENTER_PORT|" \
  -e "s|^  addr: 127\.0\.0\.1:6379( .*)?\$|  addr: 127.0.0.1:$REDIS_PORT|" \
  -e "s|^  port: 36524( .*)?\$|  port: $PROM_PORT|" \
  -e "s|^  level: info( .*)?\$|  level: $LOG_LEVEL|" \
  "$ROOT/configs/examples/loginsvr.yaml" >"$RUN/loginsvr.yaml"
for want in "deploy_type: 0" "tcp_port: $TCP_PORT" "ws_port: $WS_PORT" "http_port: $HTTP_PORT" \
  "  port: $CENTER_PORT" "  port: $PROM_PORT" "  level: $LOG_LEVEL" "$HTTP_BASE/badwords.txt"; do
  grep -qF -- "$want" "$RUN/loginsvr.yaml" || die "configuration: could not set \"$want\""
done
[[ $(grep -c "addr: 127.0.0.1:$REDIS_PORT" "$RUN/loginsvr.yaml") == 2 ]] ||
  die "configuration: could not point both Redis sections at the test server"
cp "$ROOT/configs/examples/thirdparty.yaml" "$RUN/thirdparty.yaml"
ln -s "$SERVER_BIN" "$RUN/loginsvr"

say "loginsvr: tcp $TCP_PORT, ws $WS_PORT (${PIN_SERVER[*]:-not pinned})"
(
  cd "$RUN"
  ulimit -n "$(ulimit -Hn)"
  exec "${PIN_SERVER[@]}" ./loginsvr >"$RUN/server.log" 2>&1
) &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
# Ready once its last listener (the HTTP port) accepts: the log may be above info level.
ready=
for _ in $(seq 300); do
  kill -0 "$SERVER_PID" 2>/dev/null || break
  if (exec 3<>"/dev/tcp/127.0.0.1/$HTTP_PORT") 2>/dev/null; then ready=1; break; fi
  sleep 0.1
done
[[ -n $ready ]] || die "loginsvr did not start: $(tail -n 20 "$RUN/server.log")"
say "pids: loginsvr $SERVER_PID, simulator $SIM_PID, redis $REDIS_PID; run directory $TMP"

client() { "${PIN_CLIENT[@]}" "$CLIENT" --threads "$CLIENT_THREADS" "$@"; }
# CPU time (user + system, clock ticks) of a process so far.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
HZ=$(getconf CLK_TCK)
# Runs the load tool and prints the CPU seconds the server, the simulator and Redis spent.
load() {
  local s0 p0 r0
  s0=$(ticks "$SERVER_PID") p0=$(ticks "$SIM_PID") r0=$(ticks "$REDIS_PID")
  client "$@" || true
  awk -v s="$(($(ticks "$SERVER_PID") - s0))" -v p="$(($(ticks "$SIM_PID") - p0))" \
    -v r="$(($(ticks "$REDIS_PID") - r0))" -v hz="$HZ" \
    'BEGIN { printf "cpu seconds: loginsvr %.2f, simulator %.2f, redis %.2f\n", s/hz, p/hz, r/hz }'
}
ACCOUNT=(--user bench --password bench-pass)

say "one login over TCP"
client --tcp "127.0.0.1:$TCP_PORT" "${ACCOUNT[@]}" || die "the login failed"
say "one login over WebSocket, base64 text frames (datatype 2)"
client --ws "127.0.0.1:$WS_PORT/" --datatype 2 "${ACCOUNT[@]}" || die "the WebSocket login failed"

# First, while the server's heap holds nothing of earlier load.
say "$IDLE idle TCP connections (check version on each); resident memory of loginsvr"
client --tcp "127.0.0.1:$TCP_PORT" "${ACCOUNT[@]}" --idle "$IDLE" --server-pid "$SERVER_PID" \
  --settle 3 || true
say "$SPLIT_ATTACK connections each sending 40 bytes of a split message that declares 1 MiB"
client --tcp "127.0.0.1:$TCP_PORT" "${ACCOUNT[@]}" --idle "$SPLIT_ATTACK" --attack split \
  --server-pid "$SERVER_PID" --settle 3 || true
if ((HEARTBEAT_ATTACK > 0)); then
  say "$HEARTBEAT_ATTACK connections sending heartbeats and never reading the answers"
  client --tcp "127.0.0.1:$TCP_PORT" "${ACCOUNT[@]}" --idle "$HEARTBEAT_ATTACK" \
    --attack heartbeat --server-pid "$SERVER_PID" --settle 5 || true
fi

for conns in 64 256; do
  var=REQUESTS_$conns
  say "$conns clients: check-version round trips, then user-name logins on the same connections"
  load --tcp "127.0.0.1:$TCP_PORT" "${ACCOUNT[@]}" --concurrency "$conns" --requests "${!var}"
done

if ((WS_REQUESTS > 0)); then
  say "64 WebSocket clients (datatype 2): check-version round trips, then user-name logins"
  load --ws "127.0.0.1:$WS_PORT/" --datatype 2 "${ACCOUNT[@]}" --concurrency 64 \
    --requests "$WS_REQUESTS"
fi

say "user server delaying every reply by $DELAY_MS ms: $HELD logins held, heartbeats meanwhile"
kill -USR1 "$SIM_PID"
wait_for "$TMP/platform.log" "mode delayed" 5 "$SIM_PID" || die "simulator did not switch mode"
load --tcp "127.0.0.1:$TCP_PORT" "${ACCOUNT[@]}" --concurrency "$HELD" --requests "$HELD" \
  --check-requests 0 --heartbeat-probe
kill -USR1 "$SIM_PID"

say "done"
