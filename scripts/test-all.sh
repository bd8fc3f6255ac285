#!/usr/bin/env bash
# Installs everything (scripts/setup.sh --all: the main job's packages and steps and the suites'),
# builds and runs every test: the unit tests in the optimised and the sanitizer build, then every
# suite in scripts/tests.d (end-to-end, cross-built, fuzzing). Fails on the first failure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh --all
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
