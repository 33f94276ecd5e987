#!/usr/bin/env bash
# From process start to the first frame on the screen: starts tessary-tui in a tmux pane and
# polls the pane until the book block's title appears. The same is timed for a program that
# prints the title at once, so the tmux overhead can be taken off. Prints medians of N runs.
#   bench/startup.sh [BUILD_DIR=build/bench] [RUNS=20]
set -uo pipefail
build=${1:-build/bench}
runs=${2:-20}
socket="tessary-startup-$$"
log=$(mktemp)
trap 'tmux -L "$socket" kill-server 2>/dev/null; rm -f "$log"' EXIT
trap 'exit 1' INT TERM HUP

# Median start-to-title time in ms of the command $1 over $runs runs.
measure() {
  local times=() start end
  for _ in $(seq 1 "$runs"); do
    tmux -L "$socket" new-session -d -x 120 -y 40 -s s "sleep 60"
    start=$(date +%s%N)
    tmux -L "$socket" respawn-pane -k -t s "$1"
    until tmux -L "$socket" capture-pane -p -t s 2>/dev/null | grep -q 'ABAT L2 Book'; do :; done
    end=$(date +%s%N)
    times+=($(((end - start) / 1000000)))
    tmux -L "$socket" kill-server 2>/dev/null
    while tmux -L "$socket" has-session 2>/dev/null; do :; done
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$((runs / 2 + 1))p"
}

viewer=$(measure "$build/tessary-tui ABAT --log-file $log --remote ws://127.0.0.1:1/api/ws/l2 \
  --luld-ws-url ws://127.0.0.1:1/api/ws/luld")
baseline=$(measure "printf 'ABAT L2 Book'; sleep 60")
echo "process start to first frame (median of $runs): viewer ${viewer} ms, tmux baseline ${baseline} ms," \
     "difference $((viewer - baseline)) ms (goal <= 100 ms)"
