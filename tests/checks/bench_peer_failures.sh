#!/usr/bin/env bash
# Each benchmark that starts a simulator, with the simulator missing and with one that ends
# before it is ready (leaving a process of its group behind): the benchmark prints why on one
# line and exits 1, no abort, and nothing it started is left running.
#   tests/checks/bench_peer_failures.sh BUILD_DIR
set -uo pipefail
build=$(realpath -m "$1")
work=$(mktemp -d -t tessary-bench-peers.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "bench peers: $*" >&2
  failures=$((failures + 1))
}

# A process that ended, or is only a zombie waiting for its parent, is gone.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# benchmark, the simulator it starts, its arguments for a short run
cases=(
  "ws_pipeline_bench relay-sim --rounds 1 --messages 1000"
  "latency_bench relay-sim 1 1000"
  "tws_bench tws-sim"
)

for entry in "${cases[@]}"; do
  read -r bench peer args <<<"$entry"
  for how in missing ends-early; do
    dir="$work/$bench-$how"
    mkdir -p "$dir"
    if [ "$how" = missing ]; then
      expected="$bench: cannot start $dir/$peer: No such file or directory"
    else
      # Ends without a word, leaving a sleep in its process group.
      printf '#!/bin/sh\nsleep 300 >/dev/null 2>&1 &\necho $! >"%s/left.pid"\n' "$dir" >"$dir/$peer"
      chmod +x "$dir/$peer"
      expected="$bench: $dir/$peer ended before it reported its port"
    fi
    # shellcheck disable=SC2086  # the arguments are words
    TESSARY_PEER_DIR=$dir timeout 60 "$build/$bench" $args >"$dir/out" 2>"$dir/err"
    status=$?
    [ "$status" -eq 1 ] || fail "$bench, simulator $how: exit status $status, not 1"
    grep -qxF "$expected" "$dir/err" ||
      fail "$bench, simulator $how: no line '$expected' in: $(cat "$dir/err")"
    if [ -f "$dir/left.pid" ]; then
      left=$(cat "$dir/left.pid")
      for _ in $(seq 100); do alive "$left" || break; sleep 0.05; done
      if alive "$left"; then
        fail "$bench, simulator $how: process $left of the simulator's group left running"
        kill "$left" 2>/dev/null
      fi
    fi
  done
done

[ "$failures" -eq 0 ] || exit 1
echo "bench peers: every benchmark said why and exited 1"
