#!/usr/bin/env bash
# Runs a window test under a virtual display of its own:
#   under_xvfb.sh WxHxD SCRIPT ARGS...
# Without xvfb-run, or without xdotool that the window tests drive the windows with, the test
# cannot run here: it says why and ends with status 77, which CTest reports as skipped.
set -euo pipefail
screen="$1"
shift
for tool in xvfb-run Xvfb xdotool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIPPED: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done
exec xvfb-run -a -s "-screen 0 $screen" bash "$@"
