#!/usr/bin/env bash
# scripts/setup against a scripted apt-get: a held lock is waited for (within WD_SETUP_LOCK_WAIT)
# and, when it is never released or apt-get fails otherwise (with an error line, with other lines
# only, or printing nothing), setup ends with one clear line.
# Nothing is installed: every command setup runs is a stand-in on PATH.
#
#   setup_lock_test.sh SETUP
set -euo pipefail
setup="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/bin"

# Every package is missing, the user is root, and there is no service manager to call.
printf '#!/bin/sh\nexit 1\n' >"$dir/bin/dpkg-query"
printf '#!/bin/sh\necho 0\n' >"$dir/bin/id"
printf '#!/bin/sh\nexit 0\n' >"$dir/bin/systemctl"
# apt-get -o DPkg::Lock::Timeout=N VERB ...: FAKE_UPDATE and FAKE_INSTALL say how each verb
# answers: "ok", "locked N" (held for the first N calls), "locked" (always), "broken" (fails with
# an "E:" line), "warns" (fails with lines but no "E:" one) or "silent" (fails printing nothing).
cat >"$dir/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
verb=$3
echo "$*" >>"$FAKE_DIR/calls"
calls=$(grep -c "^-o DPkg::Lock::Timeout=[1-9][0-9]* $verb " "$FAKE_DIR/calls")
if [ "$verb" = update ]; then read -r how n <<<"$FAKE_UPDATE"; else read -r how n <<<"$FAKE_INSTALL"; fi
case "$how" in
  ok) exit 0 ;;
  locked)
    if [ -z "$n" ] || [ "$calls" -le "$n" ]; then
      if [ "$verb" = update ]; then
        echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)"
      else
        echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?"
      fi
      exit 100
    fi
    exit 0 ;;
  broken) echo "Reading package lists..."; echo "E: Unable to locate package libfoo-dev"; exit 100 ;;
  warns)
    echo "Reading package lists..."
    echo "W: Some index files failed to download. They have been ignored, or old ones used instead."
    echo
    exit 1 ;;
  silent) exit 100 ;;
esac
FAKE
chmod +x "$dir/bin/"*

failed=0
# update | install | budget s | exit | stderr (regex; empty: nothing) | update calls | install calls
# (the counts are regular expressions too)
while IFS='|' read -r update install budget want_rc want_err want_updates want_installs; do
  rm -f "$dir/calls"
  touch "$dir/calls"
  rc=0
  FAKE_DIR="$dir" FAKE_UPDATE="$update" FAKE_INSTALL="$install" WD_SETUP_LOCK_WAIT="$budget" \
    PATH="$dir/bin:$PATH" bash "$setup" >"$dir/out" 2>"$dir/err" || rc=$?
  updates=$(grep -c ' update ' "$dir/calls" || true)
  installs=$(grep -c ' install ' "$dir/calls" || true)
  lines=$(wc -l <"$dir/err")
  what="update '$update', install '$install'"
  if [ "$rc" != "$want_rc" ]; then echo "FAIL: $what: exit $rc, want $want_rc"; failed=1; fi
  if [ -z "$want_err" ] && [ "$lines" != 0 ]; then echo "FAIL: $what: printed to stderr"; failed=1; fi
  if [ -n "$want_err" ] && { [ "$lines" != 1 ] || ! grep -qE "$want_err" "$dir/err"; }; then
    echo "FAIL: $what: stderr is not one line matching '$want_err'"; failed=1
  fi
  if ! [[ $updates =~ ^($want_updates)$ && $installs =~ ^($want_installs)$ ]]; then
    echo "FAIL: $what: apt-get update ran $updates times, install $installs; want $want_updates and $want_installs"
    failed=1
  fi
  [ "$failed" = 0 ] || { echo "--- stdout"; cat "$dir/out"; echo "--- stderr"; cat "$dir/err"; echo "--- apt-get calls"; cat "$dir/calls"; exit 1; }
done <<'CASES'
ok|ok|300|0||1|1
locked 2|ok|300|0||3|1
ok|locked 1|300|0||1|2
locked|ok|3|1|^setup: cannot install g\+\+ .*: the package manager is still locked by another process after 3 s|[23]|0
ok|broken|300|1|^setup: cannot install .*: apt-get install failed: E: Unable to locate package libfoo-dev$|1|1
ok|warns|300|1|^setup: cannot install .*: apt-get install failed: W: Some index files failed to download. They have been ignored, or old ones used instead.$|1|1
ok|silent|300|1|^setup: cannot install g\+\+ .*: apt-get install failed: exit status 100, nothing printed$|1|1
silent|ok|300|1|^setup: cannot install g\+\+ .*: apt-get update failed: exit status 100, nothing printed$|1|0
CASES
echo "setup waits for held locks and fails with one line"
