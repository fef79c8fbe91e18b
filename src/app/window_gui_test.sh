#!/usr/bin/env bash
# The real window under a virtual display (run through xvfb-run): it starts, the own ID is
# copied with the "Copy" button and pasted into the peer-ID field, the connect button hands it
# to the node, the share screen follows, two files and a folder dragged from a second X client
# are sent (the folder as one bundle), a received file is saved through the save dialog,
# "Disconnect" reaches the node, and closing the window
# ends the process with status 0.
set -euo pipefail
driver="$1"
source="$2"
closer="$3"
dir=$(mktemp -d)
trap 'kill $src 2>/dev/null || true; rm -rf "$dir"' EXIT
src=
out="$dir/out"

"$driver" >"$out" 2>"$dir/err" &
pid=$!

# To stderr: a failure inside $(...) would otherwise vanish into the captured text.
fail() {
  {
    echo "FAIL: $*"
    echo "--- window output"; cat "$out"
    echo "--- stderr"; cat "$dir/err"
  } >&2
  kill "$pid" 2>/dev/null || true
  exit 1
}

# Waits up to $2 tries (default 600, 30 s or more) until the output holds a line matching $1
# and prints it; answers 1 when none came.
seen() {
  for _ in $(seq 1 ${2:-600}); do
    if line=$(grep -m1 -E "$1" "$out"); then
      echo "$line"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# As seen, and fails the test when no line came.
await() {
  seen "$@" || fail "no line matching '$1'"
}

# Clicks the middle of area $1 until the output holds a line matching $2: a click that lands while
# a closing dialog still holds the pointer is lost on a busy machine.
click_until() {
  for _ in $(seq 1 5); do
    xdotool mousemove $(middle "$1") click 1
    seen "$2" 100 >/dev/null && return 0
  done
  fail "no line matching '$2' after five clicks"
}

# middle (of an area line) and drag_onto (an area), shared with the other window tests.
source "$(dirname "$0")/x_testing.sh"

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
panel=$(await '^area drop-panel ')

# Drag two files and a folder from another X client onto the drop panel.
mkdir -p "$dir/files/Trip"
echo one >"$dir/files/one.txt"
echo two >"$dir/files/two.txt"
echo three >"$dir/files/Trip/three.txt"
"$source" "$dir/files/one.txt" "$dir/files/two.txt" "$dir/files/Trip" &
src=$!
drag_onto "$panel"
await "^send $dir/files/one.txt\$" >/dev/null
await "^send $dir/files/two.txt\$" >/dev/null
await '^send .*/Trip\.zip$' >/dev/null
kill $src 2>/dev/null || true

# Save the received file: the save dialog proposes its name; a full path typed there wins.
save=$(await '^area Save hello.txt ')
xdotool mousemove $(middle "$save") click 1
dialog=$(xdotool search --sync --onlyvisible --name '^Save file$' | head -1)
sleep 0.5
# Focus fails while the dialog is still being mapped (a busy machine): try again.
for _ in $(seq 1 50); do
  xdotool windowfocus --sync "$dialog" 2>/dev/null && break
  sleep 0.1
done
xdotool key ctrl+a
xdotool type --delay 5 "$dir/saved.txt"
xdotool key Return
await '^saved r1$' >/dev/null
grep -q 'hello from the peer' "$dir/saved.txt" || fail "the saved file does not hold what was received"
click_until "$disconnect" '^disconnect 1$'

"$closer" "$wid" || fail "the window could not be asked to close"
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the process did not exit after the window closed"
wait "$pid" || fail "exit status $?"
echo "ok"
