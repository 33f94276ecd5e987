#!/usr/bin/env bash
# The interface layers (widgets, terminal, tui) and the direct feed's conversions (which the fuzz
# build links alone) never see Asio: preprocesses each of their sources with the layer's include
# path and fails if any Boost header is read.
#   tests/checks/interface_without_asio.sh CXX SOURCE_DIR
set -euo pipefail
cxx=$1
src=$2/src
status=0
for file in "$src"/widgets/*.cpp "$src"/terminal/*.cpp "$src"/tui/*.cpp "$src"/ibkr/conversions.cpp; do
  headers=$("$cxx" -std=c++20 -I"$src" -H -E "$file" 2>&1 >/dev/null | grep -E '^\.+ ' || true)
  if grep -q 'boost/' <<<"$headers"; then
    echo "${file#"$2"/} includes Boost:"
    grep 'boost/' <<<"$headers" | head -n 3
    status=1
  fi
done
[ $status -eq 0 ] && echo "widgets, terminal, tui and ibkr/conversions include no Boost header"
exit $status
