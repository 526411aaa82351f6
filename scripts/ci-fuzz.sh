#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time on a copy of
# its seed corpus (FUZZ_SECONDS each, 60 by default; e.g.
# `FUZZ_SECONDS=600 bash scripts/ci-fuzz.sh` for a longer search). Any crash,
# sanitizer report, leak or hang fails the run; the inputs that caused them
# are left in the build directory's artifacts. The end of the output gives
# each target's inputs run and inputs per second.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang-14 libclang-rt-14-dev
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
TARGETS=(control_reply stream_reader rtl_command module)

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_FUZZ=ON
cmake --build "$BUILD" -j"$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
export QT_QPA_PLATFORM=offscreen
ARTIFACTS="$BUILD/fuzz/artifacts"
LOGS="$BUILD/fuzz/logs"
mkdir -p "$ARTIFACTS" "$LOGS"
failed=()
for target in "${TARGETS[@]}"; do
    # The fuzzer adds what it finds to its working corpus; the seeds in the
    # repository stay as they are.
    work=$(mktemp -d)
    cp fuzz/corpus/"$target"/* "$work"/
    echo "--- fuzz_$target for ${SECONDS_PER_TARGET}s"
    # A dictionary of the protocol's words, where the target has one.
    dict=()
    if [ -f fuzz/"$target".dict ]; then dict=(-dict=fuzz/"$target".dict); fi
    # An input may make the reader allocate a sample block of some hundred
    # megabytes, which takes seconds under ASan on a busy machine; a real
    # hang still runs into the timeout.
    if ! "$BUILD/fuzz/fuzz_$target" "$work" -max_total_time="$SECONDS_PER_TARGET" \
        -rss_limit_mb=4096 -timeout=30 -print_final_stats=1 "${dict[@]}" \
        -artifact_prefix="$ARTIFACTS/${target}-" 2>&1 | tee "$LOGS/$target.log"; then
        failed+=("$target")
    fi
    rm -rf "$work"
done

# libFuzzer ends with "Done <inputs> runs in <seconds> second(s)".
echo
printf '%-20s %10s %8s %10s\n' Target Inputs Seconds Inputs/s
for target in "${TARGETS[@]}"; do
    awk -v target="fuzz_$target" '
        /^Done [0-9]+ runs in [0-9]+ second/ { runs = $2; secs = $5 }
        END {
            if (secs > 0) printf "%-20s %10d %8d %10d\n", target, runs, secs, runs / secs
            else printf "%-20s %10s %8s %10s\n", target, "-", "-", "-"
        }' "$LOGS/$target.log"
done
echo
if [ ${#failed[@]} -gt 0 ]; then
    echo "Fuzzing found problems in: ${failed[*]} (inputs in $ARTIFACTS)" >&2
    exit 1
fi
echo "Fuzzing found nothing in ${#TARGETS[@]} targets"
