#!/bin/bash
# Three controllers and two managed nodes, each daemon in a network namespace
# of its own, joined through a router namespace by veth pairs. A cut is a
# blackhole route in the router: packets to the cut daemon vanish, so calls
# time out as they would on a real network instead of failing at once.
#   1. the fleet and peers commands: peers, leader (text and JSON);
#  1b. a rollout with the first node cut off stops after its FAIL row and
#      leaves the next node alone; with --continue that node changes;
#   2. `fleet config set` on a follower reaches both nodes (profile, WAF,
#      audit) within 35 s, and `fleet config show` lists it;
#   3. a node changed by hand is brought back by the reconciler;
#  3b. with one node cut off, the other still gets its configuration;
#   4. the leader cut off: its own `fleet config set` fails within about 5 s
#      with the proposal's error and a hint line, and never commits, while
#      the majority elects a leader and commits, a write forwarded by a
#      follower (its time through the API and the command's whole time are
#      reported);
#   5. after healing: one leader, every controller shows the majority's
#      configuration, and the replicated logs agree;
#  5b. a follower that sorts before the leader cut off: a write forwarded by
#      the other follower still commits (its time is reported);
# and, sampled throughout, no two controllers lead in the same term.
# Every wait is bounded; the namespaces and the processes started here are
# removed at exit.
# Usage: partition.sh <qova executable> <fleet_harness_config executable>
set -u

QOVA=$1
CONF=$2
SKIP=77
skip() {
  echo "skip: $*"
  [ "${CI:-}" = "true" ] && exit 1
  exit $SKIP
}
for prog in ip curl jq sqlite3 python3; do
  command -v "$prog" >/dev/null || skip "$prog is missing"
done
[ "$(id -u)" = 0 ] || skip "network namespaces need root"

WORK=$(mktemp -d /tmp/qova-fleet-partition.XXXXXX)
chmod 755 "$WORK"
RUN=$(basename "$WORK" | cut -d. -f2 | tr -dc 'a-zA-Z0-9')
ROUTER="qovap-$RUN-r"
CONTROLLERS="c1 c2 c3"
NODES="n1 n2"
MEMBERS="$CONTROLLERS $NODES"
# The subnet of each daemon's link to the router: 10.199.<n>.0/24, the
# router at .1 and the daemon at .2.
declare -A NET=([c1]=1 [c2]=2 [c3]=3 [n1]=4 [n2]=5)
declare -A PID PORT
NAMESPACES=()
SAMPLERS=()
FAILED=0

log() { echo "[$(date +%H:%M:%S)] $*"; }
fail() {
  log "FAIL: $*"
  FAILED=1
  exit 1
}

stop_samplers() {
  for p in "${SAMPLERS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${SAMPLERS[@]}"; do wait "$p" 2>/dev/null; done
  SAMPLERS=()
}

cleanup() {
  stop_samplers
  for m in $MEMBERS; do
    [ -n "${PID[$m]:-}" ] && kill -TERM "${PID[$m]}" 2>/dev/null
  done
  local end=$((SECONDS + 15))
  for m in $MEMBERS; do
    [ -z "${PID[$m]:-}" ] && continue
    while kill -0 "${PID[$m]}" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
    kill -KILL "${PID[$m]}" 2>/dev/null
    wait "${PID[$m]}" 2>/dev/null
  done
  # Deleting a namespace deletes the veth ends inside it, and their peers.
  for ns in "${NAMESPACES[@]}"; do ip netns delete "$ns" 2>/dev/null; done
  if [ "$FAILED" = 0 ]; then
    rm -rf "$WORK"
  else
    for m in $MEMBERS; do
      echo "--- $m log (last lines)"
      tail -n 30 "$WORK/$m.log" 2>/dev/null
    done
    echo "kept $WORK"
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ns() { echo "qovap-$RUN-$1"; }
addr() { echo "10.199.${NET[$1]}.2"; }
home() { echo "$WORK/$1"; }
db() { echo "$(home "$1")/data/qova.db"; }
tokenfile() { echo "$(home "$1")/data/api-token"; }
# The header that carries a member's token, from a file so that the token
# never shows in a process list.
auth() { echo "@$WORK/$1.auth"; }
url() { echo "http://$(addr "$1"):${PORT[$1]}"; }
in_ns() { # in_ns member command...: runs inside that member's namespace
  local m=$1
  shift
  ip netns exec "$(ns "$m")" "$@"
}
# The qova command line of a member, run where that member lives.
qova() {
  local m=$1
  shift
  in_ns "$m" timeout 60 "$QOVA" --home "$(home "$m")" "$@"
}
api() { # api member PATH: a GET of that member's own API, 2 s at most
  ip netns exec "$(ns "$1")" curl -s -m 2 -H "$(auth "$1")" "$(url "$1")$2"
}
now() { date +%s.%N; }
# post_timed member PATH BODY: a POST to that member's own API; echoes the
# status and the request's own time, without any process start.
post_timed() {
  ip netns exec "$(ns "$1")" curl -s -m 10 -o /dev/null -w '%{http_code} %{time_total}' -H "$(auth "$1")" \
    -H 'Content-Type: application/json' -d "$3" "$(url "$1")$2"
}
# forward_timed member PATH BODY what: that POST, answered 200; sets
# FORWARD_TIME, which is reported, never asserted (the unit tests of the
# forwarding check that no call waits on a silent peer).
forward_timed() {
  local code
  read -r code FORWARD_TIME <<<"$(post_timed "$1" "$2" "$3")"
  expect_eq "$4: status" "$code" 200
  FORWARD_TIME=$(awk "BEGIN { printf \"%.3f\", $FORWARD_TIME }")
}
since() { awk "BEGIN { printf \"%.2f\", $(now) - $1 }"; }
# expect_eq what got want
expect_eq() { [ "$2" = "$3" ] || fail "$1: got [$2], want [$3]"; }

# --- the network: a router and one namespace per daemon
ip netns add "$ROUTER" || fail "ip netns add $ROUTER"
NAMESPACES+=("$ROUTER")
ip -n "$ROUTER" link set lo up
ip netns exec "$ROUTER" sysctl -qw net.ipv4.ip_forward=1 || fail "forwarding in the router"
for m in $MEMBERS; do
  n=$(ns "$m")
  ip netns add "$n" || fail "ip netns add $n"
  NAMESPACES+=("$n")
  ip link add eth0 netns "$n" type veth peer name "to-$m" netns "$ROUTER" || fail "veth for $m"
  ip -n "$n" link set lo up
  ip -n "$n" addr add "$(addr "$m")/24" dev eth0
  ip -n "$n" link set eth0 up
  ip -n "$n" route add default via "10.199.${NET[$m]}.1"
  ip -n "$ROUTER" addr add "10.199.${NET[$m]}.1/24" dev "to-$m"
  ip -n "$ROUTER" link set "to-$m" up
done
cut_off() { ip -n "$ROUTER" route add blackhole "$(addr "$1")/32"; }
heal() { ip -n "$ROUTER" route del blackhole "$(addr "$1")/32"; }
in_ns c1 curl -s -m 2 -o /dev/null "http://$(addr n2):9" 2>/dev/null
[ $? = 7 ] || fail "the router does not carry traffic between the namespaces"

# --- the daemons, each on a free port of its own address
free_port() { # free_port member
  in_ns "$1" python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' \
    "$(addr "$1")"
}
start() { # start member
  local m=$1
  # ip execs the command: the process started here is the daemon itself.
  ip netns exec "$(ns "$m")" "$QOVA" serve --home "$(home "$m")" >>"$WORK/$m.log" 2>&1 &
  PID[$m]=$!
  for _ in $(seq 100); do
    if in_ns "$m" curl -s -m 1 -o /dev/null "$(url "$m")/api/health"; then
      (umask 077 && echo "Authorization: Bearer $(tr -d ' \n\t' <"$(tokenfile "$m")")" >"$WORK/$m.auth")
      return 0
    fi
    kill -0 "${PID[$m]}" 2>/dev/null || fail "$m exited at start"
    sleep 0.1
  done
  fail "$m did not answer within 10 s"
}
for m in $MEMBERS; do
  PORT[$m]=$(free_port "$m")
  "$CONF" "$(home "$m")/config/qova.yaml" "$(addr "$m"):${PORT[$m]}" "$m" || fail "config $m"
done
log "0. network of $(echo "${NAMESPACES[@]}" | wc -w) namespaces up"
for m in $MEMBERS; do start "$m"; done
log "0. five daemons answer"

# --- 1. peers and the leader, through the commands
declare -A FIRST
out=$(qova c1 fleet peers list) || fail "peers list"
expect_eq "peers list without peers" "$out" "(no peers registered)"
for c in $CONTROLLERS; do
  for p in $CONTROLLERS; do
    [ "$c" = "$p" ] && continue
    out=$(qova "$c" fleet peers add "$p" "$(url "$p")" --token-file "$(tokenfile "$p")") || fail "peers add $p on $c"
    expect_eq "peers add" "$(echo "$out" | head -n 1)" "Registered peer \"$p\" at $(url "$p") (registry mirrored)."
    # The standby note stays until a controller has two peers.
    notes=$(echo "$out" | grep -c '^note: .*A standby needs three controllers')
    expect_eq "standby note after $c's peer $p" "$notes" "$([ -z "${FIRST[$c]:-}" ] && echo 1 || echo 0)"
    FIRST[$c]=$p
  done
done
out=$(qova c1 fleet peers list) || fail "peers list"
expect_eq "peers list" "$out" "$(printf '  %-14s %s\n  %-14s %s' c2 "$(url c2)" c3 "$(url c3)")"

# One sampler inside each controller's namespace (no namespace switch per
# sample), one line per sample: "term role id".
sample_loop() { # sample_loop url header
  while true; do
    curl -s -m 1 -H "$2" "$1/api/fleet/leader" | jq -r '"\(.term) \(.role) \(.id)"' 2>/dev/null
    sleep 0.1
  done
}
export -f sample_loop
for c in $CONTROLLERS; do
  ip netns exec "$(ns "$c")" bash -c 'sample_loop "$0" "$1"' "$(url "$c")" "$(auth "$c")" >>"$WORK/samples.$c" &
  SAMPLERS+=($!)
done

# The one controller that the given ones agree leads, in one term; echoes
# it. Waits up to $1 seconds.
wait_leader() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do
    local leaders=() terms=() ids=()
    for c in "$@"; do
      local s
      s=$(api "$c" /api/fleet/leader) || continue
      [ "$(echo "$s" | jq -r .role)" = leader ] && leaders+=("$c")
      terms+=("$(echo "$s" | jq -r .term)")
      ids+=("$(echo "$s" | jq -r .leader_id)")
    done
    if [ ${#leaders[@]} = 1 ] && [ ${#ids[@]} = $# ] && [ "$(printf '%s\n' "${terms[@]}" | sort -u | wc -l)" = 1 ] &&
      [ "$(printf '%s\n' "${ids[@]}" | sort -u)" = "${leaders[0]}" ]; then
      echo "${leaders[0]}"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# shellcheck disable=SC2086
L=$(wait_leader 15 $CONTROLLERS) || fail "no single leader within 15 s"
FOLLOWERS=$(for c in $CONTROLLERS; do [ "$c" != "$L" ] && echo "$c"; done)
F=$(echo "$FOLLOWERS" | head -n 1)
# shellcheck disable=SC2086
log "1. leader $L; followers" $FOLLOWERS

# Members are probed every 2 s: wait until the leader sees all of them.
end=$((SECONDS + 10))
until [ "$(api "$L" /api/fleet/leader | jq '[.members[] | select(.alive)] | length')" = 3 ]; do
  [ $SECONDS -lt $end ] || fail "$L does not see every member alive"
  sleep 0.2
done
out=$(qova "$L" fleet leader) || fail "fleet leader on $L"
term=$(api "$L" /api/fleet/leader | jq -r .term)
expect_eq "leader line 1" "$(echo "$out" | sed -n 1p)" "This controller: $L (priority 0)"
expect_eq "leader line 2" "$(echo "$out" | sed -n 2p)" "Role: leader   Term: $term   Leader: $L"
[[ "$(echo "$out" | sed -n 3p)" =~ ^Log:\ last\ index\ [0-9]+\ \ \ committed\ [0-9]+\ \ \ entries\ [0-9]+\ \ \ oldest\ [0-9]+$ ]] ||
  fail "leader line 3: $(echo "$out" | sed -n 3p)"
expect_eq "leader header" "$(echo "$out" | sed -n 5p)" "$(printf '%-26s %-9s %-6s %-9s ' MEMBER PRIORITY ALIVE MATCH-IDX)"
echo "$out" | grep -qxF "$(printf '%-26s %-9d %-6s %-9s (self) (leader)' "$L" 0 up -)" || fail "no self row: $out"
for c in $FOLLOWERS; do
  echo "$out" | grep -qE "^$c +0 +up +[0-9]+ *$" || fail "no row of $c: $out"
done
out=$(qova "$F" fleet leader) || fail "fleet leader on $F"
expect_eq "follower's role line" "$(echo "$out" | sed -n 2p)" "Role: follower   Term: $term   Leader: $L"
echo "$out" | grep -qxF "$(printf '%-26s %-9d %-6s %-9s (self)' "$F" 0 up -)" || fail "no self row on $F: $out"
echo "$out" | grep -qE "^$L +0 +up +[0-9]+ +\(leader\)$" || fail "no leader row on $F: $out"
keys=$(qova "$F" fleet leader --json | jq -c '[keys_unsorted, (.members[0] | keys_unsorted)]') || fail "leader --json"
expect_eq "leader --json keys" "$keys" \
  '[["id","priority","role","term","leader_id","last_log_index","commit_index","log_entries","log_first_index","members"],["id","url","priority","alive","self","match_index"]]'

# The nodes, registered on the leader and mirrored to its peers.
out=$(qova "$L" nodes add n1 "$(url n1)" --token-file "$(tokenfile n1)") || fail "nodes add n1"
expect_eq "nodes add" "$out" "Registered node \"n1\" at $(url n1)."
out=$(qova "$L" nodes add n2 "$(url n2)" --token-file "$(tokenfile n2)" --group eu) || fail "nodes add n2"
expect_eq "nodes add --group" "$out" "Registered node \"n2\" at $(url n2) in group \"eu\"."
out=$(qova "$F" fleet config apply) || fail "config apply"
expect_eq "config apply without a desired configuration" "$out" "(no nodes, or no desired config set)"

# --- 1b. a rollout with the first node cut off: it stops after that
# node's FAIL row and leaves the next one alone, unless told to go on.
profile_plain() { api "$1" /api/status | jq -r .profile; }
cut_off n1
t0=$(now)
out=$(qova "$L" fleet profile prod) || fail "fleet profile"
ROLLOUT_FAIL=$(since "$t0")
expect_eq "rollout's first row" "$(echo "$out" | sed -n 1p)" "$(printf '  %-14s %-5s %s' local ok profile=prod)"
[[ "$(echo "$out" | sed -n 2p)" == "$(printf '  %-14s %-5s ' n1 FAIL)"* ]] || fail "no FAIL row of n1: $out"
expect_eq "rows of a rollout that stops" "$(echo "$out" | wc -l)" 2
expect_eq "n2 after a rollout that stopped" "$(profile_plain n2)" dev
out=$(qova "$L" fleet profile prod --continue) || fail "fleet profile --continue"
expect_eq "rollout's last row" "$(echo "$out" | sed -n 3p)" "$(printf '  %-14s %-5s %s' n2 ok profile=prod)"
expect_eq "n2 after --continue" "$(profile_plain n2)" prod
heal n1
log "1b. rollout with n1 cut off: its FAIL row after $ROLLOUT_FAIL s, n2 left alone; changed with --continue"

# --- 2. a set on a follower reaches both nodes
profile_of() { qova "$1" profile 2>/dev/null; }
audited() { qova "$1" audit 2>/dev/null | grep -qE "^[^ ]+ +api +config\.apply +$2\$"; }
# wait_nodes seconds profile waf-of-n1 waf-of-n2: both nodes as wanted, read
# from their status (one request each), then through `qova profile`.
wait_nodes() {
  local end=$((SECONDS + $1)) want
  want=$(printf '%s %s\n%s %s' "$2" "$3" "$2" "$4")
  until [ "$(for n in $NODES; do api "$n" /api/status | jq -r '"\(.profile) \(.waf)"'; done)" = "$want" ]; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
  REACHED_AT=$(now)
  for n in $NODES; do expect_eq "qova profile on $n" "$(profile_of "$n")" "Profile: $2"; done
}
t0=$(now)
out=$(qova "$F" fleet config set --profile prod --waf block) || fail "config set on $F"
expect_eq "config set" "$out" 'Saved base fleet config. Run `qova fleet config apply` to push now.'
# The same record again, through the API: what forwarding costs with
# nothing cut off.
forward_timed "$F" /api/fleet/config '{"profile":"prod","waf":"block"}' "a write forwarded by $F"
FORWARDED_PLAIN=$FORWARD_TIME
wait_nodes 35 prod block block || fail "the nodes did not reach prod/block within 35 s"
REACH=$(awk "BEGIN { printf \"%.2f\", $REACHED_AT - $t0 }")
audited n1 'profile,waf' || fail "n1 has no config.apply entry: $(qova n1 audit)"
# The rollout made n2 prod already.
audited n2 'waf' || fail "n2 has no config.apply entry: $(qova n2 audit)"
log "2. set on follower $F: both nodes prod/block after $REACH s (limit 35 s); forwarded through the API in \
$FORWARDED_PLAIN s"
for c in $CONTROLLERS; do
  out=$(qova "$c" fleet config show) || fail "config show on $c"
  expect_eq "config show on $c" "$out" "$(printf '%s\n\n%-14s %-6s %-8s %-10s %-12s\n%-14s %-6d %-8s %-10s %-12s\n%-14s %-6d %-8s %-10s %-12s' \
    'Effective desired config per group (base applies to all; groups override):' GROUP NODES PROFILE WAF PHP \
    '(base)' 1 prod block - eu 1 prod block -)"
done

# --- 3. a hand change is brought back
out=$(qova n1 profile dev) || fail "profile dev on n1"
expect_eq "hand change" "$out" 'Profile set to "dev".'
t0=$(now)
wait_nodes 35 prod block block || fail "n1 was not brought back to prod within 35 s"
log "3. n1 changed by hand, back to prod after $(awk "BEGIN { printf \"%.2f\", $REACHED_AT - $t0 }") s"
audited n1 profile || fail "n1 has no config.apply entry of the profile"

# --- 3b. a node cut off holds up the others only as long as a connection
# attempt lasts
cut_off n1
t0=$(now)
out=$(qova "$L" fleet config set --group eu --waf detect) || fail "config set --group eu"
expect_eq "group config set" "$out" 'Saved config for group "eu". Run `qova fleet config apply` to push now.'
wait_nodes 35 prod block detect || fail "n2 did not reach waf detect within 35 s while n1 was cut off"
CUT_REACH=$(awk "BEGIN { printf \"%.2f\", $REACHED_AT - $t0 }")
heal n1
log "3b. with n1 cut off, n2 reached its group's configuration after $CUT_REACH s"

# --- 4. the leader cut off
OLD=$L
cut_off "$OLD"
t0=$(now)
out=$(qova "$OLD" fleet config set --profile dev 2>&1)
rc=$?
FAILED_SET=$(since "$t0")
[ $rc = 1 ] || fail "the cut-off leader's set exited $rc: $out"
hint='hint: the change stays in the log and may still take effect once a quorum commits it'
case "$out" in
"error: timed out waiting for a quorum to commit index "* | "error: leadership lost before index "*)
  [[ "$(echo "$out" | sed -n 1p)" =~ ^error:\ [a-z\ ]+\ index\ [0-9]+(\ committed)?$ ]] ||
    fail "the proposal's error is not returned unchanged: $out"
  expect_eq "the hint after a failed proposal" "$(echo "$out" | sed -n 2p)" "$hint"
  ;;
"error: not the leader"* | "error: this controller is not the leader and no leader is currently reachable"*) ;;
*) fail "the cut-off leader's set: $out" ;;
esac
awk "BEGIN { exit !($FAILED_SET < 7) }" || fail "the cut-off leader's set took $FAILED_SET s"
log "4. set on the cut-off leader $OLD failed after $FAILED_SET s: $out"

# shellcheck disable=SC2086
NEW=$(wait_leader 15 $FOLLOWERS) || fail "the majority elected no leader within 15 s"
OTHER=$(for c in $FOLLOWERS; do [ "$c" != "$NEW" ] && echo "$c"; done)
t0=$(now)
out=$(qova "$OTHER" fleet config set --group eu --waf off) || fail "config set on $OTHER"
FORWARDED=$(since "$t0")
expect_eq "group config set" "$out" 'Saved config for group "eu". Run `qova fleet config apply` to push now.'
# A cut-off controller costs the forwarding nothing: the follower asks the
# peer it last heard the leader's id from (the others at once when that
# fails), and the leader commits with the majority that answers. The
# command's own time adds a process start in a namespace, which a loaded
# machine stretches; the request's time is the forwarding's.
forward_timed "$OTHER" '/api/fleet/config?group=eu' '{"waf":"off"}' "a write forwarded by $OTHER with $OLD cut off"
FORWARDED_API=$FORWARD_TIME
log "4. a write forwarded by $OTHER to $NEW with $OLD cut off (sorted before the leader: \
$([[ "$OLD" < "$NEW" ]] && echo yes || echo no)): $FORWARDED_API s through the API, \
$FORWARDED s through the command"
# Committed once the set returns; applied on the leader a moment later.
end=$((SECONDS + 5))
until [ "$(api "$NEW" '/api/fleet/config?group=eu' | jq -c .)" = '{"waf":"off"}' ]; do
  [ $SECONDS -lt $end ] || fail "$NEW did not apply the group's configuration"
  sleep 0.1
done
out=$(qova "$NEW" fleet config apply) || fail "config apply on $NEW"
# The reconciler may have pushed the group's change first.
case "$out" in
"$(printf '  %-14s %-5s %s\n  %-14s %-5s %s' n1 ok 'in sync' n2 ok '[eu] applied waf')" | \
  "$(printf '  %-14s %-5s %s\n  %-14s %-5s %s' n1 ok 'in sync' n2 ok '[eu] in sync')") ;;
*) fail "config apply: $out" ;;
esac
wait_nodes 5 prod block off || fail "the majority's configuration did not reach the nodes"
[ "$(api "$OLD" /api/fleet/config | jq -c .)" = '{"profile":"prod","waf":"block"}' ] ||
  fail "the cut-off leader applied its own set: $(api "$OLD" /api/fleet/config)"
log "4. the majority (leader $NEW) committed and pushed; $OLD still holds the former configuration"

# --- 5. healing
heal "$OLD"
t0=$(now)
want_eu='{"waf":"off"}'
want_base='{"profile":"prod","waf":"block"}'
all_hold() {
  for c in $CONTROLLERS; do
    [ "$(api "$c" /api/fleet/config | jq -c .)" = "$want_base" ] || return 1
    [ "$(api "$c" '/api/fleet/config?group=eu' | jq -c .)" = "$want_eu" ] || return 1
  done
}
end=$((SECONDS + 30))
until all_hold; do
  [ $SECONDS -lt $end ] || fail "the controllers do not all hold the majority's configuration 30 s after healing"
  sleep 0.5
done
# shellcheck disable=SC2086
L=$(wait_leader 20 $CONTROLLERS) || fail "no single leader after healing"
log "5. healed: leader $L, every controller holds the majority's configuration after $(since "$t0") s"
show=$(qova "$L" fleet config show) || fail "config show"
for c in $CONTROLLERS; do
  expect_eq "config show on $c after healing" "$(qova "$c" fleet config show)" "$show"
done
rows() { sqlite3 -readonly "$(db "$1")" "SELECT idx, term, kind, data FROM raft_log ORDER BY idx" 2>/dev/null; }
end=$((SECONDS + 15))
until [ -n "$(rows c1)" ] && [ "$(rows c1)" = "$(rows c2)" ] && [ "$(rows c2)" = "$(rows c3)" ]; do
  [ $SECONDS -lt $end ] || fail "raft_log rows differ after healing"
  sleep 0.5
done
! rows c1 | grep -qF '\"profile\":\"dev\"' || fail "the cut-off leader's entry is in the log"
wait_nodes 20 prod block off || fail "the nodes left the majority's configuration after healing"
log "5. raft_log: $(rows c1 | wc -l) identical rows, without the cut-off leader's entry"

# --- 5b. a follower that sorts before the leader cut off
X=""
for c in $CONTROLLERS; do [ "$c" != "$L" ] && [[ "$c" < "$L" ]] && X=$c && break; done
if [ -n "$X" ]; then
  Y=$(for c in $CONTROLLERS; do [ "$c" != "$L" ] && [ "$c" != "$X" ] && echo "$c"; done)
  cut_off "$X"
  t0=$(now)
  out=$(qova "$Y" fleet config set --group eu --waf off) || fail "config set on $Y with $X cut off"
  FORWARDED_B=$(since "$t0")
  forward_timed "$Y" '/api/fleet/config?group=eu' '{"waf":"off"}' "a write forwarded by $Y with $X cut off"
  FORWARDED_B_API=$FORWARD_TIME
  heal "$X"
  log "5b. $X (before leader $L) cut off: the write forwarded by $Y took $FORWARDED_B_API s through the API," \
    "$FORWARDED_B s through the command"
else
  FORWARDED_B="-"
  FORWARDED_B_API="-"
  log "5b. leader $L sorts first: no follower before it to cut off"
fi

# --- no two leaders in one term, at any sampled moment
stop_samplers
for c in $CONTROLLERS; do
  [ "$(wc -l <"$WORK/samples.$c")" -ge 50 ] || fail "only $(wc -l <"$WORK/samples.$c") samples of $c"
done
cat "$WORK"/samples.* >"$WORK/samples"
DOUBLE=$(awk '$2 == "leader" { seen[$1 " " $3] = 1 } END { for (k in seen) { split(k, a, " "); n[a[1]]++ }
  for (t in n) if (n[t] > 1) print t }' "$WORK/samples")
[ -z "$DOUBLE" ] || fail "two leaders in term(s) $DOUBLE"
log "samples: $(wc -l <"$WORK/samples"), never two leaders in one term"
log "figures: set on a follower reached both nodes in $REACH s (limit 35 s); with n1 cut off n2 in $CUT_REACH s;" \
  "the rollout's FAIL row of the cut-off n1 after $ROLLOUT_FAIL s; the cut-off leader's set failed in $FAILED_SET s" \
  "(limit about 5 s); forwarded writes through the API: $FORWARDED_PLAIN s with nothing cut off, $FORWARDED_API s and" \
  "$FORWARDED_B_API s with a controller cut off (goal 0.5 s); through the command (a process start" \
  "included) $FORWARDED s and $FORWARDED_B s"
log "PASS"
