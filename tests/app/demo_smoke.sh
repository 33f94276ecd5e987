#!/usr/bin/env bash
# Runs scripts/demo as a user would, in a tmux pane of a private tmux server: the ladder fills
# with prices, q and Ctrl+C end it with status 0 and the terminal restored, the simulator is gone
# afterwards, also when the viewer crashes; direct mode runs against the TWS simulator; --help
# passes through; without a terminal it refuses.
#   tests/app/demo_smoke.sh BUILD_DIR      (a Release build folder; the demo builds into it)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "$1")
export DEMO_BUILD_DIR=$build

work=$(mktemp -d -t tessary-demo-smoke.XXXXXX)
# A tmux server of our own per run: a server being killed cannot race with the next one.
runs=0
socket="tessary-demo-smoke-$$-0"
tmux_() { tmux -L "$socket" "$@"; }
finish() {
  for n in $(seq 0 "$runs"); do tmux -L "tessary-demo-smoke-$$-$n" kill-server 2>/dev/null || true; done
  pkill -f "^$build/(relay|tws)-sim" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "demo smoke: $*" >&2
  if [ -f "$work/pane" ]; then echo "--- last screen:" >&2; cat "$work/pane" >&2; fi
  exit 1
}

# Waits until the pane shows all the given texts (60 s at most).
shows() {
  for _ in $(seq 1 600); do
    tmux_ capture-pane -p -t demo >"$work/pane" 2>/dev/null || true
    local all=true
    for text in "$@"; do grep -qF -- "$text" "$work/pane" || all=false; done
    $all && return 0
    sleep 0.1
  done
  return 1
}

wait_file() {
  for _ in $(seq 1 300); do [ -f "$1" ] && return 0; sleep 0.1; done
  return 1
}

sim_running() { pgrep -f "^$build/(relay|tws)-sim" >/dev/null; }

# One demo run in a fresh pane: records the terminal modes before and after and the exit status.
start_demo() {
  rm -f "$work"/before "$work"/after "$work"/status
  cat >"$work/run.sh" <<EOF
export HOME=$work
cd $PWD
stty -a >$work/before
scripts/demo $* --log-file $work/viewer.log
echo \$? >$work/status.tmp; mv $work/status.tmp $work/status
stty -a >$work/after
exec sleep 600
EOF
  tmux_ kill-server 2>/dev/null || true
  runs=$((runs + 1))
  socket="tessary-demo-smoke-$$-$runs"
  tmux_ new-session -d -x 120 -y 40 -s demo "bash $work/run.sh"
}

check_clean_exit() {
  local what=$1 want=$2
  wait_file "$work/status" || fail "$what: the demo did not end"
  [ "$(cat "$work/status")" = "$want" ] || fail "$what: exit status $(cat "$work/status"), wanted $want"
  wait_file "$work/after" || fail "$what: no terminal modes after the run"
  if [ "$want" = 0 ]; then
    cmp -s "$work/before" "$work/after" || fail "$what: terminal modes not restored"
    [ "$(tmux_ display-message -p -t demo '#{alternate_on}')" = 0 ] ||
      fail "$what: still in the alternate screen"
  fi
  sleep 0.2
  ! sim_running || fail "$what: the relay simulator is still running"
}

pkill -f "^$build/relay-sim" 2>/dev/null || true

echo "demo smoke: scripts/demo, quit with q"
start_demo
# A ladder row: a size, the separator and an ask price with its two decimals.
shows "ABAT L2 | Depth: 15 | Spread: \$" " │ " " Vol: " || fail "the ladder did not fill"
grep -qE '│ [0-9]+\.[0-9]{2} ' "$work/pane" || fail "no ask price in the ladder"
tmux_ send-keys -t demo q
check_clean_exit "quit with q" 0

echo "demo smoke: scripts/demo MSFT --chart --luld-enabled, quit with Ctrl+C"
start_demo MSFT --chart --luld-enabled
shows "MSFT L2 | Depth: 15 | Spread: \$" " LULD: ▲" || fail "MSFT with bands did not fill"
tmux_ send-keys -t demo C-c
check_clean_exit "quit with Ctrl+C" 0

echo "demo smoke: the viewer crashing still stops the simulator"
start_demo
shows "ABAT L2 | Depth:" || fail "the ladder did not fill"
sim_running || fail "no relay simulator while the demo runs"
pkill -SEGV -f "^$build/tessary-tui" || fail "no viewer to crash"
check_clean_exit "viewer crash" 139

echo "demo smoke: scripts/demo --direct MSFT against the TWS simulator, quit with q"
start_demo --direct MSFT
shows "MSFT L2 | Depth: 15 | Spread: \$" " Vol: " || fail "the direct-mode ladder did not fill"
tmux_ send-keys -t demo q
check_clean_exit "direct mode, quit with q" 0

echo "demo smoke: --help passes through"
scripts/demo --help </dev/null >"$work/help" 2>&1 || fail "scripts/demo --help failed: $(cat "$work/help")"
grep -q -- "--luld-enabled" "$work/help" || fail "--help did not print the options"

echo "demo smoke: no terminal"
if scripts/demo </dev/null >"$work/noterm" 2>&1; then fail "ran without a terminal"; fi
grep -q "needs a terminal" "$work/noterm" || fail "no clear error without a terminal"
! sim_running || fail "a relay simulator was left running"

echo "demo smoke: passed"
