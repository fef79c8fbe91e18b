#!/usr/bin/env bash
# scripts/local-network (what scripts/run starts first) on addresses that are taken: the ledger
# node's TCP port and coturn's UDP port each held by a process of this test. The script ends at
# once with status 1, names each taken address with the process holding it, and starts nothing.
#
#   local_network_taken_test.sh SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
holder=
cleanup() {
  if [ -n "$holder" ]; then kill "$holder" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Loopback addresses of the test's own, so no other run's servers are in the way.
x=$((RANDOM % 250 + 2)) y=$((RANDOM % 256))
one="127.$x.$y.1" two="127.$x.$y.2"

# The holder takes a free TCP port on $one and a free UDP port on $two, writes "TCP UDP" and
# sleeps until it is killed.
python3 - "$one" "$two" "$work/ports" <<'EOF' &
import os, socket, sys, time
t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
t.bind((sys.argv[1], 0))
t.listen()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind((sys.argv[2], 0))
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write("%d %d\n" % (t.getsockname()[1], u.getsockname()[1]))
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
time.sleep(600)
EOF
holder=$!
for _ in $(seq 1 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
[ -s "$work/ports" ] || fail "the holder did not take its ports"
read -r tcp udp <"$work/ports"

cat >"$work/settings.json" <<EOF
{
  "rosterBootstrap": ["$one:$tcp"],
  "stunServers": ["$two:$udp"],
  "turnServers": ["$two:$udp"],
  "turnUsername": "user",
  "turnPassword": "password",
  "canonicalSeed": "c1e55d47b65c56f632bb40658aa22b92371cec16fa8822847ccdb12ee788557c"
}
EOF

status=0
timeout 60 "$script" --settings "$work/settings.json" --dir "$work/net" >"$work/out" 2>"$work/err" ||
  status=$?
cat "$work/err"
[ "$status" = 1 ] || fail "status $status, not 1"
[ ! -s "$work/out" ] || fail "it printed on standard output: $(cat "$work/out")"
for taken in "TCP $one:$tcp (" "UDP $two:$udp ("; do
  grep -F "$taken" "$work/err" | grep -qF "held by python3 (pid $holder)" ||
    fail "no line naming $taken...) and its holder"
done
for started in ledger.ready ledger.log coturn.log; do
  [ ! -e "$work/net/$started" ] || fail "it started a server ($started exists)"
done
