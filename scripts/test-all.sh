#!/usr/bin/env bash
# Installs, builds and runs every test: the unit tests in the optimised and the sanitizer build, then
# every suite in scripts/tests.d (end-to-end, cross-built, fuzzing). Fails on the first failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
for preset in linux linux-asan; do
  echo "== build $preset"
  bash scripts/build.sh "$preset"
  echo "== test $preset"
  ctest --preset "$preset"
done
for suite in scripts/tests.d/*.sh; do
  [[ -e "$suite" ]] || continue
  echo "== suite $suite"
  bash "$suite"
done
echo "== all tests passed"
