#!/usr/bin/env bash
# Fuzzes the patch engine with libFuzzer. Builds the fuzz targets with clang, coverage-guided and
# under the address and undefined-behaviour sanitizers (in build/fuzz); makes their seed corpora
# with the project's own builders in a temporary folder; runs each target for FUZZ_SECONDS (60) and
# fails on any finding. A finding is kept in build/fuzz/findings/TARGET/ to be replayed with
#   build/fuzz/fuzz-targets/fuzz_TARGET build/fuzz/findings/TARGET/crash-...
# A longer run: FUZZ_SECONDS=600 bash scripts/tests.d/fuzz.sh (FUZZ_TARGETS="patch_run" for one).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

seconds="${FUZZ_SECONDS:-60}"
targets="${FUZZ_TARGETS:-objects_list get_name record_reader patch_run masters backup_manifest openmw_config wine_registry steam_libraries}"
build=build/fuzz
# -fsanitize=function is left out: clang 14 cannot compile coroutines with it and coverage
# instrumentation together ("Cannot represent a difference across sections").
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=all -fno-omit-frame-pointer"

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMEND_FUZZ=ON -DQUILLMEND_SANITIZE=OFF -DQUILLMEND_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" --target fuzz_all -j "$(nproc)"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/fuzz-targets/fuzz_seeds" "$work/seeds"

status=0
for target in $targets; do
  exe="$build/fuzz-targets/fuzz_$target"
  if [[ ! -x "$exe" ]]; then
    echo "fuzz: $target: error: $exe was not built" >&2
    status=1
    continue
  fi
  mkdir -p "$work/corpus/$target" "$work/findings/$target"
  log="$work/$target.log"
  # New inputs go to the first folder; the seeds are only read. The run's temporary folders go
  # under $work, which is removed at the end.
  if TMPDIR="$work" "$exe" -max_total_time="$seconds" -timeout=20 -dict="$work/seeds/plugin.dict" \
      -print_final_stats=1 -artifact_prefix="$work/findings/$target/" \
      "$work/corpus/$target" "$work/seeds/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    done_line=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
    corpus=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$done_line")
    echo "fuzz: $target: $runs executions in ${seconds} s, cov $cov, ft $ft, corpus $corpus inputs, no finding"
  else
    status=1
    echo "fuzz: $target: FINDING"
    grep -E 'fuzz check failed|ERROR|SUMMARY|^ +#[0-9]+ ' "$log" | head -40 || tail -40 "$log"
    mkdir -p "$build/findings/$target"
    cp "$work/findings/$target/"* "$build/findings/$target/" 2>/dev/null || true
    echo "fuzz: $target: the input is kept in $build/findings/$target/"
  fi
done
exit "$status"
