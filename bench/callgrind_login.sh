#!/usr/bin/env bash
# Instructions and allocations per request of the server, counted by callgrind (they do not
# depend on the machine's load): the real loginsvr under valgrind against the platform
# simulator and a redis-server on free loopback ports, loaded by tools/loginclient.
# After a warm-up the counters are zeroed, then check-version round trips and then
# user-name logins are each counted apart (callgrind_control dumps between them).
#
#   bench/callgrind_login.sh                    # 16 clients, 4 000 of each
#   CLIENTS=16 REQUESTS=2000 WARMUP=1000 bench/callgrind_login.sh
#
# Settings (environment): BUILD_DIR (build/rel, built beforehand), LOGINSVR (another binary),
# CLIENTS (16), REQUESTS (4000), WARMUP (2000), KEEP_TMP=1 (keep the callgrind files),
# FUNCS (extra function-name patterns whose calls are counted, separated by spaces).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/bench_config.sh
source "$ROOT/bench/bench_config.sh"
BUILD=${BUILD_DIR:-$ROOT/build/rel}
[[ $BUILD == /* ]] || BUILD=$ROOT/$BUILD
SERVER_BIN=${LOGINSVR:-$BUILD/cmd/loginsvr}
CLIENT=$BUILD/tools/loginclient/loginclient
SIM=$BUILD/bench/login_benchsim
CLIENTS=${CLIENTS:-16}
REQUESTS=${REQUESTS:-4000}
WARMUP=${WARMUP:-2000}

die() { printf 'callgrind_login: %s\n' "$*" >&2; exit 1; }
for b in "$SERVER_BIN" "$CLIENT" "$SIM"; do [[ -x $b ]] || die "missing $b"; done
command -v valgrind >/dev/null || die "valgrind is not installed"
command -v redis-server >/dev/null || die "redis-server is not installed"

TMP=$(mktemp -d "${TMPDIR:-/tmp}/logincg.XXXXXX")
PIDS=()
cleanup() {
  local pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill -TERM "${PIDS[i]}" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n ${KEEP_TMP:-} ]]; then echo "run directory kept: $TMP"; else rm -rf "$TMP"; fi
}
trap cleanup EXIT

read -r REDIS_PORT TCP_PORT WS_PORT HTTP_PORT PROM_PORT <<<"$(python3 - <<'EOF'
import socket
socks = []
for _ in range(5):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
)"

redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no --dir "$TMP" \
  --logfile "$TMP/redis.log" &
PIDS+=($!)
for _ in $(seq 100); do
  redis-cli -p "$REDIS_PORT" ping 2>/dev/null | grep -q PONG && break
  sleep 0.1
done
redis-cli -p "$REDIS_PORT" -n 0 SET app.1002_200 \
  '{"product_id":"1","app_id":"1002","channel_id":"200","platform_id":"1","app_key":"bench-app-key-16"}' \
  >/dev/null

"$SIM" --threads 2 --account bench:bench-pass:10001 </dev/null >"$TMP/platform.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q '^center ' "$TMP/platform.log" && break; sleep 0.1; done
read -r _ CENTER_PORT _ _ _ HTTP_BASE < <(grep '^center ' "$TMP/platform.log") ||
  die "simulator: $(cat "$TMP/platform.log")"

RUN=$TMP/run
mkdir -p "$RUN"
bench_config "$RUN/loginsvr.yaml"
cp "$ROOT/configs/examples/thirdparty.yaml" "$RUN/thirdparty.yaml"
ln -s "$SERVER_BIN" "$RUN/loginsvr"

(
  cd "$RUN"
  exec valgrind --tool=callgrind --callgrind-out-file="$TMP/cg.out" ./loginsvr \
    >"$RUN/server.log" 2>"$TMP/valgrind.log"
) &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
listening "$SERVER_PID" "$HTTP_PORT" 600 || die "loginsvr did not start: $(tail -n 20 "$RUN/server.log" "$TMP/valgrind.log")"

ACCOUNT=(--tcp "127.0.0.1:$TCP_PORT" --user bench --password bench-pass --concurrency "$CLIENTS"
  --threads 2)
"$CLIENT" "${ACCOUNT[@]}" --check-requests "$WARMUP" --requests "$WARMUP" >/dev/null
# The connections of every counted run check their version once first: counted with the
# check versions, so the check-version part ends up $CLIENTS requests above REQUESTS.
callgrind_control -z "$SERVER_PID" >/dev/null 2>&1
"$CLIENT" "${ACCOUNT[@]}" --check-requests "$REQUESTS" --requests 0 >"$TMP/check.txt"
callgrind_control -d check "$SERVER_PID" >/dev/null 2>&1
"$CLIENT" "${ACCOUNT[@]}" --check-requests 0 --requests "$REQUESTS" >"$TMP/login.txt"
callgrind_control -d login "$SERVER_PID" >/dev/null 2>&1
grep -E '^(check version|login) ' "$TMP/check.txt" "$TMP/login.txt" | sed 's/^[^:]*://'

python3 - "$TMP" "$REQUESTS" "$CLIENTS" ${FUNCS:-} <<'EOF'
import glob, re, sys
tmp, n, clients, extra = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
def parse(path):
    names, total, calls, cur = {}, 0, {}, None
    for line in open(path, errors="replace"):
        if line.startswith(("fn=", "cfn=")):
            key, rest = line.rstrip("\n").split("=", 1)
            m = re.match(r"\((\d+)\)(?: (.*))?", rest)
            name = (names.setdefault(m.group(1), m.group(2)) if m.group(2) else names[m.group(1)]) if m else rest
            if key == "cfn": cur = name
        elif line.startswith("calls="):
            calls[cur] = calls.get(cur, 0) + int(line[6:].split()[0])
        elif line.startswith("summary:") or line.startswith("totals:"):
            total = int(line.split()[1])
    return total, calls
def part(tag):
    for p in sorted(glob.glob(tmp + "/cg.out*")):
        head = open(p, errors="replace").read(2048)
        if re.search(r"^desc: Trigger: .*%s" % tag, head, re.M) or ("Dump" in head and tag in head):
            return parse(p)
    sys.exit("no dump " + tag)
# Every posix_memalign (Boost.Asio's blocks that missed its per-thread cache) also counts
# as one malloc; Asio's frame allocation is inlined, so frames are not counted apart.
pats = {"malloc": r"^(malloc|calloc|realloc)$", "posix_memalign": r"^posix_memalign$",
        "operator new": r"^operator new"}
for e in extra: pats[e] = e
for tag, per in (("check", n + clients), ("login", n)):
    total, calls = part(tag)
    print(f"{tag}: {total / per:,.0f} instructions per request", end="")
    for label, pat in pats.items():
        c = sum(v for k, v in calls.items() if k and re.search(pat, k))
        print(f"; {label} {c / per:.1f}", end="")
    print()
EOF
