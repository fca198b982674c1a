#!/usr/bin/env bash
# End-to-end login benchmark: the real loginsvr (Release build) against the platform
# simulator and a redis-server, loaded by tools/loginclient. Everything listens on free
# loopback ports in a temporary directory and is stopped at the end. Figures are printed,
# never judged.
#
#   bench/run_login_bench.sh                    # full run
#   REQUESTS_64=20000 REQUESTS_256=50000 IDLE=2000 bench/run_login_bench.sh   # a quick one
#
# First a bare echo server (bench/echo_server, same CPUs and threads as the server) answers
# check-version sized frames: every later rate is also printed as a ratio to the echo's at
# the same number of clients.
#
# Settings (environment): BUILD_DIR (build/bench-release), BUILD_TYPE (Release), JOBS (8),
# REQUESTS_64 (100000), REQUESTS_256 (200000), REQUESTS_1024 (200000), URL_REQUESTS_64 (100000)
# and URL_REQUESTS_256 (200000) (Tessim logins over the URL-style request), HTTP_REQUESTS
# (100000: JSON user-name logins, both SDK-envelope logins and liveness requests at 128
# clients), IDLE (10000),
# SPLIT_ATTACK (2000 connections
# that each leave a split message after its first 40 bytes), HEARTBEAT_ATTACK (200 connections
# that send heartbeats and never read; 0 skips it), WS_REQUESTS (0: logins of 64 WebSocket
# clients with base64 text frames), SLOW_REQUESTS (10000: JSON logins with a 100 ms upstream at
# 250 clients; four times as many requests at 400 clients, where the 100 over the limiter are
# refused and press on at once), LIVENESS_REQUESTS (20000: "/logintest"
# at 128 clients idle and while the upstream holds requests), CP_REQUESTS (40000: content-provider
# account queries at 64 clients), BAD_SIGN_REQUESTS (40000: badly signed ones at 400 clients),
# CP_HELD (1000: account queries held by a silent database server), BUSY_REQUESTS (5000:
# SDK-envelope outside-channel logins refused while 1 200 others fill "core"), SECTIONS (all; "http" runs
# only the echo at 64 and 128 clients and the HTTP runs; "tcp" only the echo, check versions and
# user-name logins at 256 and 1 024 clients), LOG_LEVEL (info), NO_PIN=1 (no CPU pinning),
# KEEP_TMP=1 (keep the run directory and its logs), LOGINSVR (another loginsvr binary to
# measure, such as an earlier build).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/bench_config.sh
source "$ROOT/bench/bench_config.sh"
BUILD=${BUILD_DIR:-$ROOT/build/bench-release}
JOBS=${JOBS:-8}
REQUESTS_64=${REQUESTS_64:-100000}
REQUESTS_256=${REQUESTS_256:-200000}
REQUESTS_1024=${REQUESTS_1024:-200000}
IDLE=${IDLE:-10000}
SPLIT_ATTACK=${SPLIT_ATTACK:-2000}
HEARTBEAT_ATTACK=${HEARTBEAT_ATTACK:-200}
WS_REQUESTS=${WS_REQUESTS:-0}
URL_REQUESTS_64=${URL_REQUESTS_64:-100000}
URL_REQUESTS_256=${URL_REQUESTS_256:-200000}
HTTP_REQUESTS=${HTTP_REQUESTS:-100000}
REQUESTS_128=$HTTP_REQUESTS
SLOW_REQUESTS=${SLOW_REQUESTS:-10000}
LIVENESS_REQUESTS=${LIVENESS_REQUESTS:-20000}
CP_REQUESTS=${CP_REQUESTS:-40000}
BAD_SIGN_REQUESTS=${BAD_SIGN_REQUESTS:-40000}
CP_HELD=${CP_HELD:-1000}
BUSY_REQUESTS=${BUSY_REQUESTS:-5000}
SECTIONS=${SECTIONS:-all}
[[ $SECTIONS == all || $SECTIONS == http || $SECTIONS == tcp ]] ||
  { echo "run_login_bench: SECTIONS: all, http or tcp" >&2; exit 1; }
ECHO_CLIENTS="64 128 256 1024"
TCP_CLIENTS="64 256 1024"
[[ $SECTIONS == http ]] && ECHO_CLIENTS="64 128"
[[ $SECTIONS == tcp ]] && ECHO_CLIENTS="256 1024" TCP_CLIENTS="256 1024"
CP_ID=bench-cp
CP_SECRET=bench-cp-secret   # the run's own; both sides get it from this script
CORE_SLOTS=1200   # URL-style requests routed at once (the "core" limiter)
LOG_LEVEL=${LOG_LEVEL:-info}
HELD=300          # logins held by the delaying user server (the default limiter's size)
DELAY_MS=1000

say() { printf '== %s\n' "$*"; }
die() { printf 'run_login_bench: %s\n' "$*" >&2; exit 1; }

command -v redis-server >/dev/null || die "redis-server is not installed (scripts/setup installs it)"
command -v python3 >/dev/null || die "python3 is needed to find free ports"

say "building (${BUILD_TYPE:-Release}) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DLOGINSVR_SANITIZE=OFF \
  -DLOGINSVR_BENCH=ON >/dev/null
cmake --build "$BUILD" --target loginsvr loginclient login_benchsim echo_server -j"$JOBS" \
  >/dev/null ||
  die "build failed (cmake --build $BUILD --target loginsvr loginclient login_benchsim echo_server)"
BUILD=$(cd "$BUILD" && pwd)  # the server is started from its run directory
SERVER_BIN=${LOGINSVR:-$BUILD/cmd/loginsvr}
CLIENT=${LOGINCLIENT:-$BUILD/tools/loginclient/loginclient}  # another build of the tool may be named
SIM=$BUILD/bench/login_benchsim
ECHO=$BUILD/bench/echo_server
for b in "$SERVER_BIN" "$CLIENT" "$SIM" "$ECHO"; do [[ -x $b ]] || die "missing $b"; done
say "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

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
  exec 3>&- 2>/dev/null || true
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
ACCOUNT=(--user bench --password bench-pass)

wait_for() {  # file text seconds pid
  local file=$1 text=$2 limit=$3 pid=$4
  for _ in $(seq $((limit * 10))); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

client() { "${PIN_CLIENT[@]}" "$CLIENT" --threads "$CLIENT_THREADS" "$@"; }
# CPU time (user + system, clock ticks) of a process so far.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
HZ=$(getconf CLK_TCK)
# The rate (per second) and the ok count of the figure line named $1 in file $2.
rate_of() {
  awk -v n="$1" 'index($0, n) == 1 {
    for (i = 1; i <= NF; i++) if ($i ~ /\/s$/) { sub(/\/s$/, "", $i); print $i; exit } }' "$2"
}
p99_of() {
  awk -v n="$1" 'index($0, n) == 1 { for (i = 1; i < NF; i++) if ($i == "p99") { print $(i + 1); exit } }' "$2"
}
ok_of() {
  awk -v n="$1" 'index($0, n) == 1 { for (i = 1; i < NF; i++) if ($i == "ok") { print $(i + 1); exit } }' "$2"
}
declare -A ECHO_RATE=()

say "bare echo (bench/echo_server, 8 threads, ${PIN_SERVER[*]:-not pinned}): check-version sized frames"
"${PIN_SERVER[@]}" "$ECHO" --threads 8 >"$TMP/echo.log" 2>&1 &
ECHO_PID=$!
PIDS+=("$ECHO_PID")
wait_for "$TMP/echo.log" "^echo " 10 "$ECHO_PID" || die "echo server: $(cat "$TMP/echo.log")"
ECHO_PORT=$(awk '/^echo /{print $2; exit}' "$TMP/echo.log")
for conns in $ECHO_CLIENTS; do
  var=REQUESTS_$conns
  e0=$(ticks "$ECHO_PID")
  client --tcp "127.0.0.1:$ECHO_PORT" "${ACCOUNT[@]}" --concurrency "$conns" \
    --check-requests "${!var}" --requests 0 | tee "$TMP/echo-$conns.txt" || true
  ECHO_RATE[$conns]=$(rate_of "check version" "$TMP/echo-$conns.txt")
  awk -v c="$(($(ticks "$ECHO_PID") - e0))" -v n="$(ok_of "check version" "$TMP/echo-$conns.txt")" \
    -v hz="$HZ" -v k="$conns" \
    'BEGIN { if (n > 0) printf "echo at %d clients: %.1f us of CPU per round trip\n", k, c / hz * 1e6 / n }'
done
kill -TERM "$ECHO_PID" 2>/dev/null || true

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

# The simulator reads its upstream commands from a FIFO held open on descriptor 3.
mkfifo "$TMP/platform.ctl"
"${PIN_PLATFORM[@]}" "$SIM" --threads 2 --delay-ms "$DELAY_MS" \
  --account bench:bench-pass:10001 --other bench-tsm:10002 <"$TMP/platform.ctl" \
  >"$TMP/platform.log" 2>&1 &
SIM_PID=$!
PIDS+=("$SIM_PID")
exec 3>"$TMP/platform.ctl"
wait_for "$TMP/platform.log" "^center " 10 "$SIM_PID" || die "simulator: $(cat "$TMP/platform.log")"
read -r _ CENTER_PORT _ PARENT_PORT _ HTTP_BASE < <(grep '^center ' "$TMP/platform.log")
say "platform simulator: center $CENTER_PORT, parent $PARENT_PORT, documents $HTTP_BASE"

# Sends one command to the simulator and waits for its answer line.
sim_cmd() {
  local n
  n=$(wc -l <"$TMP/platform.log")
  echo "$*" >&3
  local line
  for _ in $(seq 50); do
    line=$(tail -n "+$((n + 1))" "$TMP/platform.log" | grep -m1 -E '^(mode|count) ' || true)
    [[ -n $line ]] && { echo "$line"; return 0; }
    sleep 0.1
  done
  die "simulator did not answer \"$*\""
}
# Upstream requests the simulator has seen: "users" or "db".
sim_count() {
  sim_cmd count | awk -v w="$1" '{ for (i = 1; i < NF; i++) if ($i == w) print $(i + 1) }'
}
# Waits (5 s at most) until the simulator has seen $2 more "$1" requests than $3.
sim_wait_count() {
  for _ in $(seq 50); do
    (($(sim_count "$1") >= $3 + $2)) && return 0
    sleep 0.1
  done
  echo "only $(($(sim_count "$1") - $3)) of $2 requests reached the simulator"
}

# The sample configuration pointed at this run.
RUN=$TMP/run
mkdir -p "$RUN"
bench_config "$RUN/loginsvr.yaml" \
  -e "s|^  level: info( .*)?\$|  level: $LOG_LEVEL|" \
  -e "s|^tessim_sign_sercetkey: .*|tessim_sign_sercetkey: \"$CP_SECRET\"|" \
  -e "s|^tessim_cp_id: .*|tessim_cp_id: \"$CP_ID\"|"
for want in "deploy_type: 0" "tcp_port: $TCP_PORT" "ws_port: $WS_PORT" "http_port: $HTTP_PORT" \
  "tessim_sign_sercetkey: \"$CP_SECRET\"" "tessim_cp_id: \"$CP_ID\"" \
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
listening "$SERVER_PID" "$HTTP_PORT" 300 || die "loginsvr did not start: $(tail -n 20 "$RUN/server.log")"
say "pids: loginsvr $SERVER_PID, simulator $SIM_PID, redis $REDIS_PID; run directory $TMP"

# Runs the load tool into $1 and prints the CPU seconds the server, the simulator and Redis
# spent, and the server's CPU per request of the figure named $2.
load() {
  local out=$1 name=$2 s0 p0 r0
  shift 2
  s0=$(ticks "$SERVER_PID") p0=$(ticks "$SIM_PID") r0=$(ticks "$REDIS_PID")
  client "$@" | tee "$out" || true
  awk -v s="$(($(ticks "$SERVER_PID") - s0))" -v p="$(($(ticks "$SIM_PID") - p0))" \
    -v r="$(($(ticks "$REDIS_PID") - r0))" -v hz="$HZ" -v n="$(ok_of "$name" "$out")" \
    -v what="$name" 'BEGIN {
      printf "cpu seconds: loginsvr %.2f, simulator %.2f, redis %.2f", s/hz, p/hz, r/hz
      if (n > 0) printf "; loginsvr %.1f us per %s", s / hz * 1e6 / n, what
      printf "\n" }'
}
# A figure's rate over the echo's at the same number of clients.
ratio() {  # name file clients
  local r
  r=$(rate_of "$1" "$2")
  awk -v r="${r:-0}" -v e="${ECHO_RATE[$3]:-0}" -v n="$1" -v k="$3" \
    'BEGIN { if (e > 0) printf "%s at %d clients: %.0f/s = %.3f of the echo (%.0f/s)\n", n, k, r, r / e, e }'
}
# Tessim OpenID data of the player "bench-tsm" sealed under the application key above (JSON,
# AES-CBC with the key as IV, base64), as the SDK envelope carries it and escaped for the query
# of the URL-style request.
KEY_HEX=$(printf %s bench-app-key-16 | od -An -tx1 | tr -d ' \n')
SEALED=$(printf '{"appid":"1002","channelid":"200","method":"sdk","openid":"bench-tsm"}' |
  openssl enc -aes-128-cbc -K "$KEY_HEX" -iv "$KEY_HEX" -base64 -A)
OPENID=$(printf %s "$SEALED" | sed -e 's/+/%2B/g' -e 's#/#%2F#g' -e 's/=/%3D/g')
URL=(--url login.demo/tessim --query "type=tessim&openid=$OPENID")

say "one login over TCP"
client --tcp "127.0.0.1:$TCP_PORT" "${ACCOUNT[@]}" || die "the login failed"
say "one Tessim login over the URL-style request (message 22)"
client --tcp "127.0.0.1:$TCP_PORT" "${URL[@]}" || die "the URL-style login failed"
say "one login over WebSocket, base64 text frames (datatype 2)"
client --ws "127.0.0.1:$WS_PORT/" --datatype 2 "${ACCOUNT[@]}" || die "the WebSocket login failed"
say "one guest login and one role allocation over TCP"
client --tcp "127.0.0.1:$TCP_PORT" --guest 00112233445566778899AABBCCDDEEFF || die "the guest login failed"
client --tcp "127.0.0.1:$TCP_PORT" --alloc-role bench-nick || die "the role allocation failed"

if [[ $SECTIONS == all ]]; then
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
fi
if [[ $SECTIONS != http ]]; then
  GUEST=(--guest 00112233445566778899AABBCCDDEEFF)
  for conns in $TCP_CLIENTS; do
    var=REQUESTS_$conns
    say "$conns clients: check-version round trips"
    load "$TMP/check-$conns.txt" "check version" --tcp "127.0.0.1:$TCP_PORT" "${ACCOUNT[@]}" \
      --concurrency "$conns" --check-requests "${!var}" --requests 0
    ratio "check version" "$TMP/check-$conns.txt" "$conns"
    say "$conns clients: user-name logins (each connection checked its version once)"
    load "$TMP/login-$conns.txt" "login" --tcp "127.0.0.1:$TCP_PORT" "${ACCOUNT[@]}" \
      --concurrency "$conns" --check-requests 0 --requests "${!var}"
    ratio "login" "$TMP/login-$conns.txt" "$conns"
    awk -v l="$(rate_of "login" "$TMP/login-$conns.txt")" \
      -v c="$(rate_of "check version" "$TMP/check-$conns.txt")" \
      'BEGIN { if (c > 0) printf "logins per check-version round trip: %.3f\n", l / c }'
    [[ $SECTIONS == tcp ]] && continue
    if ((conns <= 256)); then
      say "$conns clients: guest logins (each connection checked its version once)"
      load "$TMP/guest-$conns.txt" "guest login" --tcp "127.0.0.1:$TCP_PORT" "${GUEST[@]}" \
        --concurrency "$conns" --check-requests 0 --requests "${!var}"
      ratio "guest login" "$TMP/guest-$conns.txt" "$conns"
    fi
    var=URL_REQUESTS_$conns
    if ((${!var:-0} > 0)); then
      say "$conns clients: Tessim logins over the URL-style request (message 22)"
      load "$TMP/url-$conns.txt" "login" --tcp "127.0.0.1:$TCP_PORT" "${URL[@]}" \
        --concurrency "$conns" --check-requests 0 --requests "${!var}"
      ratio "login" "$TMP/url-$conns.txt" "$conns"
      awk -v u="$(rate_of "login" "$TMP/url-$conns.txt")" \
        -v l="$(rate_of "login" "$TMP/login-$conns.txt")" \
        'BEGIN { if (l > 0) printf "Tessim logins per user-name login: %.3f\n", u / l }'
    fi
  done
fi
if [[ $SECTIONS == tcp ]]; then
  say "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  say "done"
  exit 0
fi
# The JSON user-name login on the http_port listener, kept-alive connections. The account is
# the socket road's, reached over HTTP by the hex MD5 of its password.
HTTP_BODY="{\"username\":\"bench\",\"password\":\"$(printf %s bench-pass | md5sum | cut -c1-32)\",\"appid\":1002,\"channelid\":200}"
for path in /loginbyusername /logintest; do
  say "128 HTTP clients (keep-alive, http_port $HTTP_PORT): $path"
  load "$TMP/http${path//\//-}.txt" "http $path" --tcp "127.0.0.1:$HTTP_PORT" --http "$path" \
    --body "$HTTP_BODY" --concurrency 128 --requests "$HTTP_REQUESTS"
done
say "128 clients: user-name logins over TCP, beside the HTTP ones"
load "$TMP/login-128.txt" "login" --tcp "127.0.0.1:$TCP_PORT" "${ACCOUNT[@]}" \
  --concurrency 128 --check-requests 0 --requests "$HTTP_REQUESTS"
awk -v h="$(rate_of "http /loginbyusername" "$TMP/http-loginbyusername.txt")" \
  -v t="$(rate_of "login" "$TMP/login-128.txt")" \
  'BEGIN { if (t > 0) printf "HTTP logins per TCP login at 128 clients: %.3f\n", h / t }'

# The SDK envelope around the same account (two decodes of the body, the cached application
# record and one AES opening more), and around the Tessim player of the URL-style request.
sdk_body() {  # value logindata
  printf '{"appid":1002,"channelid":200,"uri":"https://login.demo/tessim","value":"%s","openiddata":"%s","logindata":%s}' \
    "$1" "$SEALED" "$2"
}
SDK_USER_BODY=$(sdk_body "" "{\"username\":\"bench\",\"password\":\"$(printf %s bench-pass | md5sum | cut -c1-32)\"}")
SDK_OTHER_BODY=$(sdk_body "type=tessim" '{"username":"bench-tsm","openid":"bench-tsm"}')
for path in /tessim/loginbyusername /tessim/loginbyother; do
  body=$SDK_USER_BODY
  [[ $path == */loginbyother ]] && body=$SDK_OTHER_BODY
  say "128 HTTP clients (keep-alive, http_port $HTTP_PORT): $path (the SDK envelope)"
  load "$TMP/sdk${path//\//-}.txt" "http $path" --tcp "127.0.0.1:$HTTP_PORT" --http "$path" \
    --body "$body" --concurrency 128 --requests "$HTTP_REQUESTS"
done
awk -v s="$(rate_of "http /tessim/loginbyusername" "$TMP/sdk-tessim-loginbyusername.txt")" \
  -v h="$(rate_of "http /loginbyusername" "$TMP/http-loginbyusername.txt")" \
  -v sp="$(p99_of "http /tessim/loginbyusername" "$TMP/sdk-tessim-loginbyusername.txt")" \
  -v hp="$(p99_of "http /loginbyusername" "$TMP/http-loginbyusername.txt")" \
  'BEGIN { if (h > 0) printf "SDK-envelope logins per JSON login at 128 clients: %.3f (p99 %s ms beside %s ms)\n", s / h, sp, hp }'

ratio "http /loginbyusername" "$TMP/http-loginbyusername.txt" 128
ratio "http /tessim/loginbyusername" "$TMP/sdk-tessim-loginbyusername.txt" 128
ratio "http /tessim/loginbyother" "$TMP/sdk-tessim-loginbyother.txt" 128
ratio "http /logintest" "$TMP/http-logintest.txt" 128
ratio "login" "$TMP/login-128.txt" 128
say "load average before the HTTP runs with a slow or silent upstream: $(cut -d' ' -f1-3 /proc/loadavg)"

# The content-provider account query, signed per request (a fresh nonce each), answered by the
# simulator's database server with the nickname "bench".
CP_QUERY=(--http "/tessim/login/cp?action=account-query" --cp-id "$CP_ID"
  --body '{"credential_type":"apple","credential_params":{"openid":"bench-apple-0001"}}')
say "64 HTTP clients: content-provider account queries (signed, upstream at once)"
LOGINCLIENT_CP_SECRET=$CP_SECRET load "$TMP/cp-64.txt" "http /tessim/login/cp" \
  --tcp "127.0.0.1:$HTTP_PORT" "${CP_QUERY[@]}" --concurrency 64 --requests "$CP_REQUESTS"
ratio "http /tessim/login/cp" "$TMP/cp-64.txt" 64
awk -v q="$(rate_of "http /tessim/login/cp" "$TMP/cp-64.txt")" \
  -v l="$(rate_of "http /loginbyusername" "$TMP/http-loginbyusername.txt")" \
  'BEGIN { if (l > 0) printf "account queries (64 clients) per JSON login (128 clients): %.3f\n", q / l }'

# Well-formed and fresh but signed with another secret: refused after the HMAC, before Redis.
db0=$(sim_count db)
BAD_SIGN="/tessim/login/cp?action=account-query&cpid=$CP_ID&nonce=bench-bad&ts=$(date +%s)&sign=$(printf '0%.0s' $(seq 64))"
say "400 HTTP clients: badly signed account queries"
load "$TMP/cp-bad.txt" "http refused" --tcp "127.0.0.1:$HTTP_PORT" --http "$BAD_SIGN" \
  --body '{"credential_type":"apple","credential_params":{"openid":"bench-apple-0001"}}' \
  --concurrency 400 --requests "$BAD_SIGN_REQUESTS"
echo "account requests upstream during the badly signed ones: $(($(sim_count db) - db0))"

say "user server delaying every reply by 100 ms: 250 HTTP clients, JSON logins"
sim_cmd users delay 100
load "$TMP/slow-250.txt" "http /loginbyusername" --tcp "127.0.0.1:$HTTP_PORT" \
  --http /loginbyusername --body "$HTTP_BODY" --concurrency 250 --requests "$SLOW_REQUESTS"
awk -v r="$(rate_of "http /loginbyusername" "$TMP/slow-250.txt")" \
  'BEGIN { printf "rate per the bound of 250 clients over 100 ms (2 500/s): %.3f\n", r / 2500 }'
say "user server delaying 100 ms: 400 HTTP clients, the 100 over the limiter's 300 refused"
load "$TMP/slow-400.txt" "http /loginbyusername" --tcp "127.0.0.1:$HTTP_PORT" \
  --http /loginbyusername --body "$HTTP_BODY" --concurrency 400 --requests "$((4 * SLOW_REQUESTS))"

# "/logintest" beside requests the upstream never answers (each waits out the server's 10 s).
liveness() {  # figure-file
  load "$1" "http /logintest" --tcp "127.0.0.1:$HTTP_PORT" --http /logintest --body "" \
    --concurrency 128 --requests "$LIVENESS_REQUESTS"
}
held_liveness() {  # name count counter held-file figure-file client-args...
  local name=$1 count=$2 counter=$3 heldFile=$4 out=$5 before pid
  shift 5
  before=$(sim_count "$counter")
  client "$@" --concurrency "$count" --requests "$count" >"$heldFile" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  sim_wait_count "$counter" "$count" "$before"
  if [[ -n ${HELD_PROBE:-} ]]; then "$HELD_PROBE"; fi
  say "128 HTTP clients: /logintest while $count $name are held"
  liveness "$out"
  awk -v h="$(p99_of "http /logintest" "$out")" -v i="$(p99_of "http /logintest" "$TMP/live-idle.txt")" \
    'BEGIN { if (i > 0) printf "/logintest p99 held / idle: %.2f\n", h / i }'
  wait "$pid" 2>/dev/null || true
  grep -E '^(http (open|/)| +failed)' "$heldFile" | sed 's/^/held: /'
}
sim_cmd users answer
say "128 HTTP clients: /logintest, nothing held (the idle figure)"
liveness "$TMP/live-idle.txt"
sim_cmd users silent
held_liveness "JSON logins" "$HELD" users "$TMP/held-http.txt" "$TMP/live-users.txt" \
  --tcp "127.0.0.1:$HTTP_PORT" --http /loginbyusername --body "$HTTP_BODY"
sim_cmd users answer
sim_cmd db silent
LOGINCLIENT_CP_SECRET=$CP_SECRET held_liveness "account queries" "$CP_HELD" db \
  "$TMP/held-cp.txt" "$TMP/live-db.txt" --tcp "127.0.0.1:$HTTP_PORT" "${CP_QUERY[@]}"
sim_cmd db answer
# "core" (shared with the URL-style routes) filled by SDK-envelope outside-channel logins that
# wait out the server's 5 s for a silent user server; the next ones are refused as busy.
busy_probe() {
  say "64 HTTP clients: /tessim/loginbyother while \"core\" is full (refused as busy)"
  load "$TMP/core-busy.txt" "http refused" --tcp "127.0.0.1:$HTTP_PORT" \
    --http /tessim/loginbyother --body "$SDK_OTHER_BODY" --concurrency 64 --requests "$BUSY_REQUESTS"
}
sim_cmd users silent
HELD_PROBE=busy_probe held_liveness "SDK-envelope outside-channel logins" "$CORE_SLOTS" users \
  "$TMP/held-core.txt" "$TMP/live-core.txt" --tcp "127.0.0.1:$HTTP_PORT" \
  --http /tessim/loginbyother --body "$SDK_OTHER_BODY"
sim_cmd users answer

if [[ $SECTIONS == all ]]; then
  say "64 clients: role allocations (each connection checked its version once)"
  load "$TMP/role-64.txt" "role allocation" --tcp "127.0.0.1:$TCP_PORT" --alloc-role bench-nick \
    --concurrency 64 --check-requests 0 --requests "$REQUESTS_64"
  ratio "role allocation" "$TMP/role-64.txt" 64

  if ((WS_REQUESTS > 0)); then
    say "64 WebSocket clients (datatype 2): check-version round trips, then user-name logins"
    load "$TMP/ws.txt" "login" --ws "127.0.0.1:$WS_PORT/" --datatype 2 "${ACCOUNT[@]}" \
      --concurrency 64 --requests "$WS_REQUESTS"
  fi

  say "user server delaying every reply by $DELAY_MS ms: $HELD logins held, heartbeats meanwhile"
  sim_cmd users delay "$DELAY_MS"
  load "$TMP/held.txt" "login" --tcp "127.0.0.1:$TCP_PORT" "${ACCOUNT[@]}" \
    --concurrency "$HELD" --requests "$HELD" --check-requests 0 --heartbeat-probe
  say "user server delaying: $CORE_SLOTS URL-style logins held, the next requests refused as busy"
  load "$TMP/core.txt" "login" --tcp "127.0.0.1:$TCP_PORT" "${URL[@]}" \
    --concurrency "$CORE_SLOTS" --requests "$CORE_SLOTS" --check-requests 0 --busy-probe
  sim_cmd users answer

fi

say "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
say "done"
