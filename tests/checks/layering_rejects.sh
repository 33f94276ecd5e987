#!/usr/bin/env bash
# The layering check over a planted tree (tests/checks/fixtures/layering) with the real rules:
# each forbidden include, a use of another layer's detail/ and a file no layer owns must fail the
# check with the lines of expected.txt, naming file, line and rule, and the allowed includes
# beside them must pass.
#   tests/checks/layering_rejects.sh LAYERS_TXT FIXTURE_DIR
set -uo pipefail
check=$(dirname "$(realpath "$0")")/layering.sh
rules=$(realpath "$1")
cd "$2" || exit 2
out=$("$check" "$rules" src 2>&1)
status=$?
if [ "$status" -ne 1 ]; then
  printf 'layering check over the planted tree: exit status %s, not 1; it said:\n%s\n' "$status" "$out"
  exit 1
fi
if ! diff <(cat expected.txt) <(printf '%s\n' "$out"); then
  echo "layering check over the planted tree: not the expected lines (< expected, > got)"
  exit 1
fi
echo "layering check rejects every planted include, naming file, line and rule"
