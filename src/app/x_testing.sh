# Shell helpers the window's X tests share (sourced, not run).

# The middle of an "area NAME X Y W H" line, as "X Y".
middle() { awk '{ printf "%d %d", $(NF-3) + $(NF-1) / 2, $(NF-2) + $NF / 2 }' <<<"$1"; }

# Drags what the drag source offers (its window, already started, sits at the screen's top right)
# onto the middle of the area line $1, moving the way a hand would so the target sees the enter,
# the motion and the drop.
drag_onto() {
  local px py
  xdotool search --sync --name '^drag source$' >/dev/null
  sleep 0.5
  xdotool mousemove 1050 150 mousedown 1
  for x in 1040 1000 900 800; do xdotool mousemove $x 200; sleep 0.1; done
  read -r px py <<<"$(middle "$1")"
  xdotool mousemove "$px" "$py"
  sleep 0.2
  xdotool mousemove $((px + 5)) $((py + 5))
  sleep 0.2
  xdotool mouseup 1
}
