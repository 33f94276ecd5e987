#!/usr/bin/env bash
# Resident memory of the viewer over a long run against the simulator at a high rate:
#   bench/memory.sh [BUILD_DIR=build/bench] [MINUTES=10] [RATE=10000]
# Prints the viewer's VmRSS every 30 seconds.
set -uo pipefail
build=${1:-build/bench}
minutes=${2:-10}
rate=${3:-10000}
socket="tessary-memory-$$"
events=$(mktemp)
log=$(mktemp)
# The simulator dies with this script (PR_SET_PDEATHSIG), also when the script is killed.
setpriv --pdeathsig KILL "$build/relay-sim" --port 0 --rate "$rate" >"$events" &
sim=$!
trap 'tmux -L "$socket" kill-server 2>/dev/null; kill $sim 2>/dev/null; rm -f "$events" "$log"' EXIT
trap 'exit 1' INT TERM HUP
until grep -q '^listening ws' "$events"; do sleep 0.05; done
port=$(sed -n 's/^listening ws [^ ]*:\([0-9]*\)$/\1/p' "$events")
url="ws://127.0.0.1:$port"
tmux -L "$socket" new-session -d -x 160 -y 50 -s m "$build/tessary-tui ABAT --chart --luld-enabled \
  --log-file $log --remote $url/api/ws/l2 --luld-ws-url $url/api/ws/luld"
sleep 2
viewer=$(pgrep -n -f "$build/tessary-tui ABAT")
echo "viewer pid $viewer, simulator at $rate messages/s"
for i in $(seq 0 $((minutes * 2))); do
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$viewer/status")
  updates=$(tmux -L "$socket" capture-pane -p -t m | grep -o 'Updates: [0-9]*' | head -n 1)
  echo "t=$((i * 30))s rss=${rss} kB ${updates}"
  [ "$i" -lt $((minutes * 2)) ] && sleep 30
done
