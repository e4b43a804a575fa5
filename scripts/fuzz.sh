#!/usr/bin/env bash
# Fuzzes the five file loaders (weights, checkpoint, vocabulary, tokenizer, token cache) with libFuzzer
# under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   bash scripts/fuzz.sh            # about a minute per loader (what CI runs)
#   bash scripts/fuzz.sh 3600       # an hour per loader; any number of seconds
#   FUZZ_TARGETS="checkpoint" bash scripts/fuzz.sh 600   # some loaders only
#
# Each loader starts from a seed corpus of small valid files that the engine itself writes
# (build/fuzz/seeds) plus what earlier runs kept (build/fuzz/corpus). Every file in
# tests/fuzz/regressions/<loader>/ (inputs that once crashed a loader) is run first. A
# crash stops the script with the input saved under build/fuzz/crashes/<loader>/: fix the
# loader and add that file to tests/fuzz/regressions/<loader>/.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${1:-60}
JOBS=${JOBS:-2}
TARGETS=${FUZZ_TARGETS:-weights checkpoint vocabulary tokenizer token_cache}
BUILD=${FUZZ_BUILD:-build/fuzz}
# The targets work in a private directory of their own: every path they get is absolute.
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac

if ! command -v clang++ >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang >/dev/null
  else
    echo "clang++ missing: install the Debian package clang" >&2
    exit 1
  fi
fi

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release \
  -DZAZEDURU_BUILD_PYTHON=OFF -DZAZEDURU_BUILD_TESTS=OFF -DZAZEDURU_NATIVE_PACKAGE=OFF -DZAZEDURU_BUILD_FUZZERS=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_make_seeds fuzz_weights fuzz_checkpoint fuzz_vocabulary fuzz_tokenizer fuzz_token_cache

rm -rf "$BUILD/seeds"
"$BUILD/fuzz_make_seeds" "$BUILD/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for loader in $TARGETS; do
  target="$BUILD/fuzz_$loader"
  mkdir -p "$BUILD/corpus/$loader" "$BUILD/crashes/$loader"
  regressions=("$PWD"/tests/fuzz/regressions/"$loader"/*)
  if [ -e "${regressions[0]}" ]; then
    "$target" "${regressions[@]}" >"$BUILD/regressions-$loader.log" 2>&1 || {
      echo "fuzz $loader: a regression input fails again, see $BUILD/regressions-$loader.log" >&2
      exit 1
    }
  fi
  log="$BUILD/fuzz-$loader.log"
  if "$target" "$BUILD/corpus/$loader" "$BUILD/seeds/$loader" -max_total_time="$SECONDS_PER_TARGET" \
      -timeout="${FUZZ_TIMEOUT:-60}" -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$BUILD/crashes/$loader/" \
      >"$log" 2>&1; then
    result=ok
  else
    result=CRASH
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "fuzz $loader: ${runs:-?} executions in ${SECONDS_PER_TARGET} s: $result"
  if [ "$result" != ok ]; then
    grep -m 20 -E "ERROR|SUMMARY|runtime error|artifact" "$log" >&2 || tail -20 "$log" >&2
  fi
done
exit $status
