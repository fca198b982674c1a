# Sourced by the bench scripts. bench_config OUT [-e EXPR ...] writes the sample configuration
# pointed at this run (ports, addresses, deploy_type 0), plus the caller's own sed expressions.
# Needs ROOT, TCP_PORT, WS_PORT, HTTP_PORT, HTTP_BASE, CENTER_PORT, REDIS_PORT and PROM_PORT.
bench_config() {
  local out=$1
  shift
  sed -E -e "s|^tcp_port: .*|tcp_port: $TCP_PORT|" \
    -e "s|^ws_port: .*|ws_port: $WS_PORT|" \
    -e "s|^http_port: .*|http_port: $HTTP_PORT|" \
    -e "s|^deploy_type: .*|deploy_type: 0|" \
    -e "s|^dictionary_url: .*|dictionary_url: \"$HTTP_BASE/badwords.txt\"|" \
    -e "s|^  ip_group_url: .*|  ip_group_url: \"$HTTP_BASE/ipgroup?hallid=%d\"|" \
    -e "s|^  port: 9100( .*)?\$|  port: $CENTER_PORT|" \
    -e "s|^  addr: 127\.0\.0\.1:6379( .*)?\$|  addr: 127.0.0.1:$REDIS_PORT|" \
    -e "s|^  port: 36524( .*)?\$|  port: $PROM_PORT|" \
    "$@" "$ROOT/configs/examples/loginsvr.yaml" >"$out"
}

# listening PID PORT TRIES: whether 127.0.0.1:PORT accepts a connection within TRIES tenths of a
# second while process PID lives.
listening() {
  local pid=$1 port=$2
  for _ in $(seq "$3"); do
    kill -0 "$pid" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
