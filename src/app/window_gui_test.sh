#!/usr/bin/env bash
# The real window under a virtual display (run through xvfb-run): it starts, the own ID is
# copied with the "Copy" button and pasted into the peer-ID field, the connect button hands it
# to the node, the share screen follows, "Disconnect" reaches the node, and closing the window
# ends the process with status 0.
set -euo pipefail
driver="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
out="$dir/out"

"$driver" >"$out" 2>"$dir/err" &
pid=$!

fail() {
  echo "FAIL: $*"
  echo "--- window output"; cat "$out"
  echo "--- stderr"; cat "$dir/err"
  kill "$pid" 2>/dev/null || true
  exit 1
}

# Waits until the output holds a line matching $1 and prints it.
await() {
  for _ in $(seq 1 200); do
    if line=$(grep -m1 -E "$1" "$out"); then
      echo "$line"
      return 0
    fi
    sleep 0.05
  done
  fail "no line matching '$1'"
}

# The middle of an area reported as "area NAME X Y W H".
middle() { awk '{ printf "%d %d", $(NF-3) + $(NF-1) / 2, $(NF-2) + $NF / 2 }' <<<"$1"; }

editor=$(await '^area peer-id-editor ')
connect=$(await '^area Connect to peer ')
wid=$(xdotool search --sync --name '^Wendrall Drop$' | head -1)
[ -n "$wid" ] || fail "no window"

copy=$(await '^area copy ')
xdotool mousemove $(middle "$copy") click 1
sleep 0.3
xdotool mousemove $(middle "$editor") click 1
sleep 0.2
xdotool key ctrl+v
sleep 0.3
xdotool mousemove $(middle "$connect") click 1
own=$(printf 'e%.0s' $(seq 1 64))
await "^addpeer $own\$" >/dev/null

disconnect=$(await '^area Disconnect ')
xdotool mousemove $(middle "$disconnect") click 1
await '^disconnect 1$' >/dev/null

xdotool windowclose "$wid"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the process did not exit after the window closed"
wait "$pid" || fail "exit status $?"
echo "ok"
