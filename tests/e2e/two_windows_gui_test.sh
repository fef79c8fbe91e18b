#!/usr/bin/env bash
# Two real programs (window and transfer node) on loopback under a virtual display (run through
# xvfb-run), with the local network on free loopback ports: each window's ID is copied with its
# "Copy" button and pasted into the other's peer-ID field, both connect, a file dragged from a
# second X client onto one window arrives in the other, which saves it through the save dialog;
# the saved bytes equal the sent ones, and closing both windows ends both processes.
#
#   two_windows_gui_test.sh WINDOW DRAG-SOURCE CLOSE-WINDOW LOCAL-NETWORK
set -euo pipefail
window="$1"
source="$2"
closer="$3"
network="$4"
dir=$(mktemp -d)
net=
src=
pids=()
cleanup() {
  for p in $src "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  if [ -n "$net" ]; then kill -TERM "$net" 2>/dev/null || true; wait "$net" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

fail() {
  {
    echo "FAIL: $*"
    for s in a b; do
      [ -f "$dir/$s.out" ] || continue
      echo "--- window $s output"; cat "$dir/$s.out"
      echo "--- window $s stderr"; cat "$dir/$s.err"
      echo "--- window $s log"; cat "$dir/$s/data/Wendrall Drop/wendrall.log" 2>/dev/null || true
    done
    echo "--- network"; cat "$dir/net.out" 2>/dev/null || true
  } >&2
  exit 1
}

# Waits up to $3 tenths of a second (default 600) for a line matching $2 in file $1; prints it.
seen() {
  for _ in $(seq 1 "${3:-600}"); do
    if line=$(grep -m1 -E "$2" "$1"); then
      echo "$line"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
await() { seen "$@" || fail "no line matching '$2' in $1"; }

# middle (of an area line, in its window's coordinates) and drag_onto (an area).
source "$(dirname "$0")/../../src/app/x_testing.sh"
# Clicks the middle of area $2 of window $1.
click() { xdotool mousemove --window "$1" $(middle "$2") click 1; }

# The local network on loopback addresses of its own (the STUN servers' verification ports are
# fixed, so they are free only where nobody else listens): the ledger node and coturn on free
# ports of two addresses in 127/8.
/usr/bin/python3 - "$WD_SOURCE_DIR/deploy/wendrall-drop.settings.json" "$dir/settings.json" <<'EOF'
import json, os, random, socket, sys
random.seed(os.getpid())
while True:
    x, y = random.randrange(2, 252), random.randrange(0, 256)
    one, two = "127.%d.%d.1" % (x, y), "127.%d.%d.2" % (x, y)
    t = socket.socket(); t.bind((one, 0)); ledger = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind((one, 0))
    port = u.getsockname()[1]
    v = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        v.bind((two, port))
        break
    except OSError:
        pass
s = json.load(open(sys.argv[1]))
s["rosterBootstrap"] = ["%s:%d" % (one, ledger)]
s["stunServers"] = ["%s:%d" % (one, port), "%s:%d" % (two, port)]
s["turnServers"] = ["%s:%d" % (one, port)]
json.dump(s, open(sys.argv[2], "w"), indent=2)
EOF
"$network" --settings "$dir/settings.json" --dir "$dir/net" >"$dir/net.out" 2>&1 &
net=$!
await "$dir/net.out" '^ready ' 900 >/dev/null

# The program as installed: its settings file beside it.
mkdir -p "$dir/program"
ln "$window" "$dir/program/wendrall-drop" 2>/dev/null || cp "$window" "$dir/program/wendrall-drop"
cp "$dir/settings.json" "$dir/program/wendrall-drop.settings.json"

for s in a b; do
  mkdir -p "$dir/$s/data" "$dir/$s/cache"
  env -u TMPDIR XDG_DATA_HOME="$dir/$s/data" XDG_CACHE_HOME="$dir/$s/cache" \
    "$dir/program/wendrall-drop" >"$dir/$s.out" 2>"$dir/$s.err" &
  pids+=($!)
done
wa=$(xdotool search --sync --all --onlyvisible --pid "${pids[0]}" --name '^Wendrall Drop$' | head -1)
wb=$(xdotool search --sync --all --onlyvisible --pid "${pids[1]}" --name '^Wendrall Drop$' | head -1)
[ -n "$wa" ] && [ -n "$wb" ] || fail "no windows"
# Side by side would not fit beside the drag source: b goes below a.
xdotool windowmove --sync "$wb" 0 800

# Ready (first start funds both identities): the establish screen with its ID and editor.
for s in a b; do await "$dir/$s.out" '^area Connect to peer ' 1800 >/dev/null; done
copy_a=$(await "$dir/a.out" '^area copy ')
copy_b=$(await "$dir/b.out" '^area copy ')
editor_a=$(await "$dir/a.out" '^area peer-id-editor ')
editor_b=$(await "$dir/b.out" '^area peer-id-editor ')
connect_a=$(await "$dir/a.out" '^area Connect to peer ')
connect_b=$(await "$dir/b.out" '^area Connect to peer ')

# Each ID through the clipboard into the other window's field.
paste_into() {
  click "$1" "$2"
  sleep 0.3
  click "$3" "$4"
  sleep 0.2
  xdotool key ctrl+v
  sleep 0.3
}
paste_into "$wa" "$copy_a" "$wb" "$editor_b"
paste_into "$wb" "$copy_b" "$wa" "$editor_a"
click "$wa" "$connect_a"
click "$wb" "$connect_b"

# Both links up: the share screen with its drop panel.
panel=$(await "$dir/a.out" '^area drop-panel ' 1800)
await "$dir/b.out" '^area Disconnect ' 1800 >/dev/null

# A file dragged from another X client onto a's drop panel.
head -c 300000 /dev/urandom >"$dir/photo.bin"
"$source" "$dir/photo.bin" &
src=$!
drag_onto "$panel"

# b shows the card; its save button opens the dialog, where a full path is typed.
save=$(await "$dir/b.out" '^area Save photo\.bin ' 1200)
kill "$src" 2>/dev/null || true
click "$wb" "$save"
dialog=$(xdotool search --sync --onlyvisible --name '^Save file$' | head -1)
sleep 0.5
for _ in $(seq 1 50); do
  xdotool windowfocus --sync "$dialog" 2>/dev/null && break
  sleep 0.1
done
xdotool key ctrl+a
xdotool type --delay 5 "$dir/saved.bin"
xdotool key Return
for _ in $(seq 1 300); do
  [ -s "$dir/saved.bin" ] && cmp -s "$dir/photo.bin" "$dir/saved.bin" && break
  sleep 0.1
done
cmp "$dir/photo.bin" "$dir/saved.bin" || fail "the saved file differs from the sent one"

# Closing both windows ends both processes, each with status 0.
"$closer" "$wa" || fail "window a could not be asked to close"
"$closer" "$wb" || fail "window b could not be asked to close"
for p in "${pids[@]}"; do
  for _ in $(seq 1 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$p" 2>/dev/null && fail "process $p did not exit after its window closed"
  wait "$p" || fail "process $p exited with status $?"
done
pids=()
echo "ok"
