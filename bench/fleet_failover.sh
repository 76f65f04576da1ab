#!/bin/bash
# Leader failover time: three qova controllers and three etcd members
# (--election-timeout=1500, the controllers' 1.5 s base timeout; etcd refuses
# an election timeout under five heartbeats, so its heartbeat is 300 ms where
# the controllers' is 500 ms), each killed at its
# leader (kill -9) $ROUNDS times in the same run; the time from the kill to a
# new leader seen by a survivor, and the heal: from the restart of the killed
# member until it follows a leader again. Prints median and worst of both
# beside the target (qova failover median <= 3.0 s). Loopback only, free ports, own temporary
# folder; every wait is bounded ($LIMIT seconds), a failover that takes
# longer ends the run with what was measured so far.
# Usage: bench/fleet_failover.sh [BUILD_DIR]   (build qova and fleet_harness_config first)
#        REFERENCE=none bench/fleet_failover.sh   (qova only)
set -u
build=${1:-$(dirname "$0")/../build}
QOVA="$build/qova"
CONF="$build/tests/fleet/fleet_harness_config"
ROUNDS=${ROUNDS:-20}
LIMIT=${LIMIT:-30}
for f in "$QOVA" "$CONF"; do [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }; done
for p in curl jq python3; do
  command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }
done
# The etcd reference runs only when etcd is installed and REFERENCE is not
# "none"; without it only qova's figures are printed.
ETCD_REF=1
if [ "${REFERENCE:-etcd}" = none ] || ! command -v etcd >/dev/null; then ETCD_REF=0; fi

tmp=$(mktemp -d /tmp/qova-bench-failover.XXXXXX)
chmod 755 "$tmp"
declare -A QPID QPORT QTOKEN EPID ECLIENT EPEER
declare -A NAME=([q]=qova [e]=etcd)
cleanup() {
  for i in 1 2 3; do
    [ -n "${QPID[$i]:-}" ] && kill -KILL "${QPID[$i]}" 2>/dev/null
    [ -n "${EPID[$i]:-}" ] && kill -KILL "${EPID[$i]}" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f\n", b - a }'; }
over() { awk -v a="$1" -v b="$(now)" -v l="$LIMIT" 'BEGIN { exit !(b - a > l) }'; }
summary() { # summary FILE
  [ -s "$1" ] || { echo "none measured"; return; }
  sort -n "$1" | awk '{ a[NR] = $1 } END {
    m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2
    printf "median %.2f s, best %.2f s, worst %.2f s over %d rounds", m, a[1], a[NR], NR }'
}
report() {
  echo "leader failover, kill -9 of the leader until a survivor answers as leader (target: qova median <= 3.0 s)"
  echo "  qova: $(summary "$tmp/q.times")"
  [ "$ETCD_REF" = 1 ] && echo "  etcd: $(summary "$tmp/e.times")  (--heartbeat-interval=300 --election-timeout=1500)"
  echo "heal, restart of the killed member until it follows a leader again"
  echo "  qova: $(summary "$tmp/q.heal")"
  [ "$ETCD_REF" = 1 ] && echo "  etcd: $(summary "$tmp/e.heal")"
  return 0
}

# One measured failover: wait for a leader, let it settle, kill it, time
# until another member leads, bring the killed one back. Uses the kind's
# functions <kind>leader [skip], <kind>kill i, <kind>start i.
round() { # round kind r
  local kind=$1 r=$2 L="" t0 dt
  t0=$(now)
  until L=$("${kind}leader"); do
    over "$t0" && { echo "${NAME[$kind]}: no leader before round $r" >&2; tail -n 3 "$tmp/$kind"?.log >&2; return 1; }
    sleep 0.1
  done
  sleep 1
  t0=$(now)
  "${kind}kill" "$L"
  until "${kind}leader" "$L" >/dev/null; do
    over "$t0" && { echo "${NAME[$kind]}: no new leader within $LIMIT s in round $r" >&2; tail -n 3 "$tmp/$kind"?.log >&2; return 1; }
    sleep 0.05
  done
  dt=$(elapsed "$t0")
  echo "$dt" >>"$tmp/$kind.times"
  echo "${NAME[$kind]} round $r: member $L killed, new leader after $dt s" >&2
  t0=$(now)
  "${kind}start" "$L" existing || return 1
  until "${kind}follows" "$L"; do
    over "$t0" && { echo "${NAME[$kind]}: member $L follows no leader $LIMIT s after its restart" >&2; return 1; }
    sleep 0.05
  done
  dt=$(elapsed "$t0")
  echo "$dt" >>"$tmp/$kind.heal"
  echo "${NAME[$kind]} round $r: member $L back as a follower after $dt s" >&2
  sleep 1
}

# --- qova
qhome() { echo "$tmp/q$1"; }
qurl() { echo "http://127.0.0.1:${QPORT[$1]}"; }
qstatus() { curl -s -m 1 -H "Authorization: Bearer ${QTOKEN[$1]}" "$(qurl "$1")/api/fleet/leader"; }
qstart() {
  "$QOVA" serve --home "$(qhome "$1")" >>"$tmp/q$1.log" 2>&1 &
  QPID[$1]=$!
  local t0
  t0=$(now)
  until curl -s -m 1 "$(qurl "$1")/api/health" >/dev/null; do
    over "$t0" && { echo "qova c$1 did not start (see its log below)" >&2; tail -5 "$tmp/q$1.log" >&2; return 1; }
    sleep 0.1
  done
  QTOKEN[$1]=$(tr -d ' \n\t' <"$(qhome "$1")/data/api-token")
}
qkill() { kill -9 "${QPID[$1]}"; wait "${QPID[$1]}" 2>/dev/null; }
qfollows() { # a follower that knows a leader
  local s
  s=$(qstatus "$1") || return 1
  [ "$(echo "$s" | jq -r '.role == "follower" and (.leader_id // "") != ""' 2>/dev/null)" = true ]
}
# The first live member other than `skip` that answers as leader.
qleader() {
  local skip=${1:-0} s
  for i in 1 2 3; do
    [ "$i" = "$skip" ] && continue
    s=$(qstatus "$i") || continue
    [ "$(echo "$s" | jq -r .role 2>/dev/null)" = leader ] && { echo "$i"; return 0; }
  done
  return 1
}

# --- etcd
ehome() { echo "$tmp/e$1"; }
cluster=""
estart() { # estart i new|existing
  etcd --name "e$1" --data-dir "$(ehome "$1")" \
    --listen-client-urls "http://127.0.0.1:${ECLIENT[$1]}" --advertise-client-urls "http://127.0.0.1:${ECLIENT[$1]}" \
    --listen-peer-urls "http://127.0.0.1:${EPEER[$1]}" --initial-advertise-peer-urls "http://127.0.0.1:${EPEER[$1]}" \
    --initial-cluster "$cluster" --initial-cluster-state "$2" --initial-cluster-token qova-bench \
    --heartbeat-interval=300 --election-timeout=1500 >>"$tmp/e$1.log" 2>&1 &
  EPID[$1]=$!
}
ekill() { kill -9 "${EPID[$1]}"; wait "${EPID[$1]}" 2>/dev/null; }
efollows() { # a member that reports a leader other than itself
  local s
  s=$(curl -s -m 1 -X POST "http://127.0.0.1:${ECLIENT[$1]}/v3/maintenance/status" -d '{}') || return 1
  [ "$(echo "$s" | jq -r '(.leader // "0") != "0" and .header.member_id != .leader' 2>/dev/null)" = true ]
}
# The member whose own id is the leader id it reports, asked over etcd's
# HTTP gateway with curl like the controllers (ids come as decimal text).
eleader() {
  local skip=${1:-0} s
  for i in 1 2 3; do
    [ "$i" = "$skip" ] && continue
    s=$(curl -s -m 1 -X POST "http://127.0.0.1:${ECLIENT[$i]}/v3/maintenance/status" -d '{}') || continue
    [ "$(echo "$s" | jq -r '.header.member_id != null and .header.member_id == .leader' 2>/dev/null)" = true ] &&
      { echo "$i"; return 0; }
  done
  return 1
}

: >"$tmp/q.times"
: >"$tmp/e.times"
: >"$tmp/q.heal"
: >"$tmp/e.heal"
trap 'report; cleanup' EXIT

for i in 1 2 3; do
  QPORT[$i]=$(free_port)
  "$CONF" "$(qhome "$i")/config/qova.yaml" "127.0.0.1:${QPORT[$i]}" "c$i" || exit 1
done
for i in 1 2 3; do qstart "$i" || exit 1; done
for i in 1 2 3; do for j in 1 2 3; do
  [ "$i" = "$j" ] && continue
  curl -s -m 3 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer ${QTOKEN[$i]}" -H 'Content-Type: application/json' \
    --data "{\"name\":\"c$j\",\"url\":\"$(qurl "$j")\",\"token\":\"${QTOKEN[$j]}\"}" "$(qurl "$i")/api/fleet/peers" |
    grep -q '^2' || { echo "qova: adding peer c$j to c$i failed" >&2; exit 1; }
done; done
for r in $(seq "$ROUNDS"); do round q "$r" || exit 1; done
for i in 1 2 3; do kill -KILL "${QPID[$i]}" 2>/dev/null; done
wait 2>/dev/null
QPID=()

[ "$ETCD_REF" = 1 ] || exit 0
for i in 1 2 3; do
  ECLIENT[$i]=$(free_port)
  EPEER[$i]=$(free_port)
  cluster="${cluster:+$cluster,}e$i=http://127.0.0.1:${EPEER[$i]}"
done
for i in 1 2 3; do estart "$i" new; done
for r in $(seq "$ROUNDS"); do round e "$r" || exit 1; done
