#!/usr/bin/env bash
# Checks that ARCHITECTURE.md's layer table names every include between folders of the shipped code:
# for each include of a header in another folder, the row of the including folder (the first name
# in backticks in its second column) must list that folder in its last column. Tests and the
# folders that are never shipped (testing/, bench/, fuzz/, hardening/) may include anything.
# usage: scripts/check_architecture.sh   (exit 1 and one line per missing arrow when it is not true)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The folder a path belongs to, as the table names it.
folder_of() {
  awk '{
    n = split($0, p, "/")
    if (p[1] == "lib" && n == 2) { f = p[2]; sub(/\.(h|cpp)$/, "", f); sub(/_(linux|win32|test)$/, "", f); print "lib/" f }
    else if (p[1] == "lib" || (p[1] == "cli" && n > 2 && p[2] == "builders")) print p[1] "/" p[2] "/"
    else if (p[1] == "engine" && (p[2] == "app_abi.h" || p[2] == "codec.h")) print $0
    else print p[1] "/"
  }'
}

arrows="$(mktemp)"
trap 'rm -f "$arrows"' EXIT
git ls-files '*.cpp' '*.h' | grep -Ev '(^|/)(testing|bench|fuzz|hardening)/|_test\.cpp$' | while read -r source; do
  from="$(folder_of <<<"$source")"
  { grep -oE '^#include "[a-z_]+/[a-z_/]+\.h"' "$source" || true; } | sed -E 's/^#include "(.*)"/\1/' | while read -r header; do
    to="$(folder_of <<<"$header")"
    [[ $to == "$from" || ($from == engine/ && $to == engine/*) ]] || echo "$from $to $source"
  done
done | sort -u -k1,2 > "$arrows"

status=0
while read -r from to source; do
  row="$(awk -F'|' -v from="\`$from\`" 'index($3, from) == 2 || index($3, from) == 1 { print $4 }' ARCHITECTURE.md)"
  if [[ -z $row ]]; then
    echo "ARCHITECTURE.md: no row for $from (included from $source)"
    status=1
  elif [[ $row != *"\`$to\`"* && ! ($to == engine/* && $row == *"\`engine/\`"*) ]]; then
    echo "ARCHITECTURE.md: $from stands on $to ($source), which its row does not name"
    status=1
  fi
done < "$arrows"
exit $status
