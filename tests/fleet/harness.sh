#!/bin/bash
# Three real controllers on loopback ports, each with its own home:
#   1. one leader within 10 s, in the same term on all three, though one of
#      them led alone before it was peered;
#   2. kill -9 of the leader: a new leader within 10 s in a higher term, and
#      the killed one comes back as a follower with the same log;
#   3. a follower frozen (SIGSTOP) for 60 s raises the live two's term by at
#      most one;
#   4. a controller that led alone and applied a configuration of its own
#      gets the fleet's log when it is peered again, and keeps nothing it
#      applied alone: its `fleet config show` is the leader's;
#   5. the raft_log rows agree on all three (read with sqlite3);
# and, sampled from step 1 on, no two controllers lead in the same term.
# Every wait is bounded; only the processes started here are signalled.
# Usage: harness.sh <qova executable> <fleet_harness_config executable>
set -u

QOVA=$1
CONF=$2
SKIP=77
for prog in curl jq sqlite3 python3; do
  if ! command -v "$prog" >/dev/null; then
    echo "skip: $prog is missing"
    [ "${CI:-}" = "true" ] && exit 1
    exit $SKIP
  fi
done

WORK=$(mktemp -d /tmp/qova-fleet-harness.XXXXXX)
chmod 755 "$WORK"
declare -A PID PORT
SAMPLER=""
FAILED=0

log() { echo "[$(date +%H:%M:%S)] $*"; }
fail() {
  log "FAIL: $*"
  FAILED=1
  exit 1
}

cleanup() {
  [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null && wait "$SAMPLER" 2>/dev/null
  for i in 1 2 3; do
    local p=${PID[$i]:-}
    [ -z "$p" ] && continue
    kill -CONT "$p" 2>/dev/null
    kill -TERM "$p" 2>/dev/null
  done
  for i in 1 2 3; do
    local p=${PID[$i]:-}
    [ -n "$p" ] && wait "$p" 2>/dev/null
  done
  if [ "$FAILED" = 0 ]; then
    rm -rf "$WORK"
  else
    for i in 1 2 3; do
      echo "--- c$i log (last lines)"
      tail -n 30 "$WORK/c$i.log" 2>/dev/null
    done
    echo "kept $WORK"
  fi
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

home() { echo "$WORK/c$1"; }
db() { echo "$(home "$1")/data/qova.db"; }
token() { tr -d ' \n\t' <"$(home "$1")/data/api-token"; }
url() { echo "http://127.0.0.1:${PORT[$1]}"; }
alive() { [ -n "${PID[$1]:-}" ] && kill -0 "${PID[$1]}" 2>/dev/null; }

api() { # api i METHOD PATH [BODY]
  local i=$1 method=$2 path=$3 body=${4:-}
  if [ -n "$body" ]; then
    curl -s -m 3 -X "$method" -H "Authorization: Bearer $(token "$i")" -H 'Content-Type: application/json' \
      --data "$body" "$(url "$i")$path"
  else
    curl -s -m 3 -X "$method" -H "Authorization: Bearer $(token "$i")" "$(url "$i")$path"
  fi
}

start() { # start i
  local i=$1
  "$QOVA" serve --home "$(home "$i")" >>"$WORK/c$i.log" 2>&1 &
  PID[$i]=$!
  for _ in $(seq 100); do
    curl -s -m 1 "$(url "$i")/api/health" >/dev/null && return 0
    alive "$i" || fail "c$i exited at start"
    sleep 0.1
  done
  fail "c$i did not answer within 10 s"
}

stop() { # stop i: a clean stop, waited for
  local i=$1
  kill -TERM "${PID[$i]}" && wait "${PID[$i]}" 2>/dev/null
  PID[$i]=""
}

status() { api "$1" GET /api/fleet/leader; }
field() { status "$1" | jq -r ".$2 // empty" 2>/dev/null; }

# One line per sample and controller: "term role id".
sample_loop() {
  while true; do
    for i in 1 2 3; do
      # A controller leading alone is a fleet of its own; its terms are not
      # this fleet's.
      [ -e "$WORK/alone.$i" ] && continue
      local s
      s=$(curl -s -m 1 -H "Authorization: Bearer $(token "$i" 2>/dev/null)" "$(url "$i")/api/fleet/leader" 2>/dev/null)
      [ -n "$s" ] && echo "$s" | jq -r '"\(.term) \(.role) \(.id)"' 2>/dev/null
    done >>"$WORK/samples"
    sleep 0.2
  done
}

# The one controller that all live ones agree leads, in one term; echoes its
# number. Waits up to $1 seconds.
wait_leader() {
  local end=$((SECONDS + $1))
  while [ $SECONDS -lt $end ]; do
    local leaders=() terms=() ids=()
    for i in 1 2 3; do
      alive "$i" || continue
      local s
      s=$(status "$i") || continue
      [ "$(echo "$s" | jq -r .role)" = leader ] && leaders+=("$i")
      terms+=("$(echo "$s" | jq -r .term)")
      ids+=("$(echo "$s" | jq -r .leader_id)")
    done
    if [ ${#leaders[@]} = 1 ] && [ "$(printf '%s\n' "${terms[@]}" | sort -u | wc -l)" = 1 ] &&
      [ "$(printf '%s\n' "${ids[@]}" | sort -u | wc -l)" = 1 ] && [ "${ids[0]}" = "c${leaders[0]}" ]; then
      echo "${leaders[0]}"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

rows() { sqlite3 -readonly "$(db "$1")" "SELECT idx, term, kind, data FROM raft_log ORDER BY idx" 2>/dev/null; }

# Waits up to $1 s for the three logs to hold the same rows.
wait_same_logs() {
  local end=$((SECONDS + $1))
  while [ $SECONDS -lt $end ]; do
    local a b c
    a=$(rows 1) b=$(rows 2) c=$(rows 3)
    [ -n "$a" ] && [ "$a" = "$b" ] && [ "$b" = "$c" ] && return 0
    sleep 0.5
  done
  return 1
}

# --- set-up: three homes, three daemons, every one the peer of the others.
# c3 gets its peers last, once it leads alone: started apart from the others,
# it is a fleet of its own until they take it in.
for i in 1 2 3; do
  PORT[$i]=$(free_port)
  "$CONF" "$(home "$i")/config/qova.yaml" "127.0.0.1:${PORT[$i]}" "c$i" || fail "config c$i"
done
for i in 1 2 3; do start "$i"; done
add_peer() { # add_peer i j: c$j becomes a peer of c$i
  api "$1" POST /api/fleet/peers "{\"name\":\"c$2\",\"url\":\"$(url "$2")\",\"token\":\"$(token "$2")\"}" >/dev/null ||
    fail "add peer c$2 on c$1"
}
add_peer 1 2
add_peer 2 1
end=$((SECONDS + 10))
until [ "$(field 3 role)" = leader ]; do
  [ $SECONDS -lt $end ] || fail "c3 did not lead alone"
  sleep 0.2
done
for pair in "3 1" "3 2" "1 3" "2 3"; do add_peer $pair; done

# --- 1. one leader within 10 s
L=$(wait_leader 10) || fail "no single leader within 10 s"
T=$(field "$L" term)
log "1. leader c$L in term $T"
# Sampling starts once the three are one fleet: a controller that was
# started before its peers were added may have led alone meanwhile, a
# fleet of its own whose terms are not this fleet's.
sample_loop &
SAMPLER=$!

# --- 2. kill -9 of the leader
sleep 1
kill -9 "${PID[$L]}"
wait "${PID[$L]}" 2>/dev/null
PID[$L]=""
KILLED=$L
t0=$(date +%s.%N)
N=$(wait_leader 10) || fail "no new leader within 10 s of killing c$KILLED"
t1=$(date +%s.%N)
T2=$(field "$N" term)
[ "$T2" -gt "$T" ] || fail "new leader's term $T2 is not above $T"
log "2. c$N leads term $T2, $(awk "BEGIN { printf \"%.2f\", $t1 - $t0 }") s after the kill"
start "$KILLED"
end=$((SECONDS + 10))
until [ "$(field "$KILLED" role)" = follower ] && [ "$(field "$KILLED" leader_id)" = "c$N" ]; do
  [ $SECONDS -lt $end ] || fail "c$KILLED did not come back as follower of c$N"
  sleep 0.2
done
wait_same_logs 10 || fail "c$KILLED's log differs after its return"
log "2. c$KILLED is back as follower with the same log"

# --- 3. a frozen follower
F=""
for i in 1 2 3; do [ "$i" != "$N" ] && F=$i && break; done
declare -A BEFORE
for i in 1 2 3; do [ "$i" != "$F" ] && BEFORE[$i]=$(field "$i" term); done
kill -STOP "${PID[$F]}"
log "3. c$F frozen for 60 s"
sleep 60
for i in 1 2 3; do
  [ "$i" = "$F" ] && continue
  now=$(field "$i" term)
  [ -n "$now" ] || fail "c$i did not answer while c$F was frozen"
  [ "$now" -le $((BEFORE[$i] + 1)) ] || fail "c$i's term went from ${BEFORE[$i]} to $now while c$F was frozen"
done
kill -CONT "${PID[$F]}"
L=$(wait_leader 10) || fail "no single leader after c$F thawed"
log "3. terms of the live two rose by at most one; leader c$L"

# --- 4. a divergent standalone log
api "$L" POST /api/fleet/config '{"profile":"prod"}' >/dev/null || fail "config set on c$L"
D=""
for i in 1 2 3; do [ "$i" != "$L" ] && D=$i && break; done
stop "$D"
touch "$WORK/alone.$D"
sqlite3 "$(db "$D")" "CREATE TABLE saved_peers AS SELECT * FROM peers; DELETE FROM peers;" || fail "sqlite3 on c$D"
# Alone on another port, so the fleet's leader cannot reach it meanwhile.
FLEET_PORT=${PORT[$D]}
PORT[$D]=$(free_port)
"$CONF" "$(home "$D")/config/qova.yaml" "127.0.0.1:${PORT[$D]}" "c$D" || fail "config c$D"
start "$D"
end=$((SECONDS + 10))
until [ "$(field "$D" role)" = leader ]; do
  [ $SECONDS -lt $end ] || fail "c$D did not lead alone"
  sleep 0.2
done
# Alone, it commits and applies a configuration of a group the fleet has not.
[ "$(api "$D" POST '/api/fleet/config?group=web' '{"profile":"dev"}' | jq -c .)" = '{"profile":"dev"}' ] ||
  fail "c$D did not apply its own configuration"
stop "$D"
DIVERGENT='{"key":"fleet_desired_config:web","value":"{\"profile\":\"dev\"}"}'
[ -n "$(sqlite3 -readonly "$(db "$D")" "SELECT idx FROM raft_log WHERE data = '$DIVERGENT'")" ] ||
  fail "c$D's own entry is not in its log"
sqlite3 "$(db "$D")" "INSERT INTO peers SELECT * FROM saved_peers; DROP TABLE saved_peers;" || fail "sqlite3 on c$D"
PORT[$D]=$FLEET_PORT
"$CONF" "$(home "$D")/config/qova.yaml" "127.0.0.1:${PORT[$D]}" "c$D" || fail "config c$D"
log "4. c$D led alone (term $(sqlite3 -readonly "$(db "$D")" 'SELECT max(term) FROM raft_log')) and holds a divergent entry"
start "$D"
rm -f "$WORK/alone.$D"
wait_same_logs 40 || fail "c$D's divergent log was not replaced"
[ -z "$(sqlite3 -readonly "$(db "$D")" "SELECT idx FROM raft_log WHERE data = '$DIVERGENT'")" ] ||
  fail "the divergent entry survived"
L=$(wait_leader 20) || fail "no single leader after c$D rejoined"
show() { "$QOVA" --home "$(home "$1")" fleet config show 2>&1; }
end=$((SECONDS + 10))
until [ "$(show "$D")" = "$(show "$L")" ]; do
  [ $SECONDS -lt $end ] || fail "c$D's fleet config show differs from leader c$L's:
$(show "$D")
---
$(show "$L")"
  sleep 0.2
done
echo "$(show "$D")" | grep -q '^web ' && fail "c$D still lists the group it set alone"
log "4. c$D holds the fleet's log again and shows the leader's configuration; leader c$L"

# --- 5. the logs agree row for row
wait_same_logs 10 || fail "raft_log rows differ"
log "5. raft_log: $(rows 1 | wc -l) identical rows on all three"

# --- no two leaders in one term, at any sampled moment
kill "$SAMPLER" 2>/dev/null
wait "$SAMPLER" 2>/dev/null
SAMPLER=""
DOUBLE=$(awk '$2 == "leader" { seen[$1 " " $3] = 1 } END { for (k in seen) { split(k, a, " "); n[a[1]]++ }
  for (t in n) if (n[t] > 1) print t }' "$WORK/samples")
[ -z "$DOUBLE" ] || fail "two leaders in term(s) $DOUBLE"
log "samples: $(wc -l <"$WORK/samples"), never two leaders in one term"
log "PASS"
