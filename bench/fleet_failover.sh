#!/bin/bash
# Leader failover time: three qova controllers and three etcd members
# (--heartbeat-interval=500 --election-timeout=1500, the same rhythm as the
# controllers' 500 ms heartbeats and 1.5 s base timeout), each killed at its
# leader (kill -9) $ROUNDS times in the same run; the time from the kill to a
# new leader seen by a survivor. Prints median and worst beside the target
# (median <= 3.0 s). Loopback only, free ports, own temporary folder.
# Usage: bench/fleet_failover.sh [BUILD_DIR]   (build qova and fleet_harness_config first)
set -u
build=${1:-$(dirname "$0")/../build}
QOVA="$build/qova"
CONF="$build/tests/fleet/fleet_harness_config"
ROUNDS=${ROUNDS:-20}
for f in "$QOVA" "$CONF"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
for p in curl jq python3 etcd etcdctl; do command -v "$p" >/dev/null || { echo "missing $p (apt-get install etcd-server etcd-client)" >&2; exit 1; }; done

tmp=$(mktemp -d /tmp/qova-bench-failover.XXXXXX)
chmod 755 "$tmp"
declare -A QPID QPORT EPID ECLIENT EPEER
cleanup() {
  for i in 1 2 3; do
    [ -n "${QPID[$i]:-}" ] && kill -TERM "${QPID[$i]}" 2>/dev/null
    [ -n "${EPID[$i]:-}" ] && kill -TERM "${EPID[$i]}" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
median_and_max() { sort -n | awk '{ a[NR] = $1 } END { m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "median %.2f s, worst %.2f s over %d kills", m, a[NR], NR }'; }

# --- qova
qhome() { echo "$tmp/q$1"; }
qurl() { echo "http://127.0.0.1:${QPORT[$1]}"; }
qtoken() { tr -d ' \n\t' <"$(qhome "$1")/data/api-token"; }
qstatus() { curl -s -m 1 -H "Authorization: Bearer $(qtoken "$1")" "$(qurl "$1")/api/fleet/leader"; }
qstart() {
  "$QOVA" serve --home "$(qhome "$1")" >>"$tmp/q$1.log" 2>&1 &
  QPID[$1]=$!
  for _ in $(seq 100); do curl -s -m 1 "$(qurl "$1")/api/health" >/dev/null && return; sleep 0.1; done
  echo "qova c$1 did not start" >&2; exit 1
}
# The member that leads in the view of every live one other than `skip`.
qleader() {
  local skip=${1:-0} s id
  for i in 1 2 3; do
    [ "$i" = "$skip" ] && continue
    s=$(qstatus "$i") || continue
    [ "$(echo "$s" | jq -r .role)" = leader ] && { echo "$i"; return 0; }
  done
  return 1
}

for i in 1 2 3; do
  QPORT[$i]=$(free_port)
  "$CONF" "$(qhome "$i")/config/qova.yaml" "127.0.0.1:${QPORT[$i]}" "c$i"
done
for i in 1 2 3; do qstart "$i"; done
for i in 1 2 3; do for j in 1 2 3; do
  [ "$i" = "$j" ] && continue
  curl -s -m 3 -H "Authorization: Bearer $(qtoken "$i")" -H 'Content-Type: application/json' \
    --data "{\"name\":\"c$j\",\"url\":\"$(qurl "$j")\",\"token\":\"$(qtoken "$j")\"}" "$(qurl "$i")/api/fleet/peers" >/dev/null
done; done

: >"$tmp/qova.times"
for r in $(seq "$ROUNDS"); do
  L=""; for _ in $(seq 200); do L=$(qleader) && break; sleep 0.1; done
  [ -n "$L" ] || { echo "qova: no leader before round $r" >&2; exit 1; }
  sleep 1
  t0=$(now)
  kill -9 "${QPID[$L]}"; wait "${QPID[$L]}" 2>/dev/null
  until qleader "$L" >/dev/null; do sleep 0.05; done
  t1=$(now)
  awk "BEGIN { print $t1 - $t0 }" >>"$tmp/qova.times"
  qstart "$L"
  sleep 2
done

# --- etcd
ehome() { echo "$tmp/e$1"; }
cluster=""
for i in 1 2 3; do
  ECLIENT[$i]=$(free_port)
  EPEER[$i]=$(free_port)
  cluster="${cluster:+$cluster,}e$i=http://127.0.0.1:${EPEER[$i]}"
done
estart() { # estart i new|existing
  etcd --name "e$1" --data-dir "$(ehome "$1")" \
    --listen-client-urls "http://127.0.0.1:${ECLIENT[$1]}" --advertise-client-urls "http://127.0.0.1:${ECLIENT[$1]}" \
    --listen-peer-urls "http://127.0.0.1:${EPEER[$1]}" --initial-advertise-peer-urls "http://127.0.0.1:${EPEER[$1]}" \
    --initial-cluster "$cluster" --initial-cluster-state "$2" --initial-cluster-token qova-bench \
    --heartbeat-interval=500 --election-timeout=1500 >>"$tmp/e$1.log" 2>&1 &
  EPID[$1]=$!
}
eleader() {
  local skip=${1:-0} s
  for i in 1 2 3; do
    [ "$i" = "$skip" ] && continue
    s=$(ETCDCTL_API=3 etcdctl --command-timeout=1s --endpoints "http://127.0.0.1:${ECLIENT[$i]}" endpoint status -w json 2>/dev/null) || continue
    # The member whose own id is the leader's id leads.
    [ "$(echo "$s" | jq -r '.[0].Status.header.member_id == .[0].Status.leader')" = true ] && { echo "$i"; return 0; }
  done
  return 1
}
for i in 1 2 3; do estart "$i" new; done
: >"$tmp/etcd.times"
for r in $(seq "$ROUNDS"); do
  L=""; for _ in $(seq 300); do L=$(eleader) && break; sleep 0.1; done
  [ -n "$L" ] || { echo "etcd: no leader before round $r" >&2; exit 1; }
  sleep 1
  t0=$(now)
  kill -9 "${EPID[$L]}"; wait "${EPID[$L]}" 2>/dev/null
  until eleader "$L" >/dev/null; do sleep 0.05; done
  t1=$(now)
  awk "BEGIN { print $t1 - $t0 }" >>"$tmp/etcd.times"
  estart "$L" existing
  sleep 2
done

echo "leader failover, kill -9 of the leader, $ROUNDS rounds each (target: qova median <= 3.0 s)"
echo "  qova: $(median_and_max <"$tmp/qova.times")"
echo "  etcd: $(median_and_max <"$tmp/etcd.times")"
