#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time on a copy of
# its seed corpus. Any crash, sanitizer report, leak or hang fails the run;
# the inputs that caused them are left in the build directory's artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang-14 libclang-rt-14-dev
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
TARGETS=(control_reply stream_reader rtl_command)

CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_FUZZ=ON
cmake --build "$BUILD" -j"$(nproc)" --target "${TARGETS[@]/#/fuzz_}"

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp
export QT_QPA_PLATFORM=offscreen
ARTIFACTS="$BUILD/fuzz/artifacts"
mkdir -p "$ARTIFACTS"
failed=()
for target in "${TARGETS[@]}"; do
    # The fuzzer adds what it finds to its working corpus; the seeds in the
    # repository stay as they are.
    work=$(mktemp -d)
    cp fuzz/corpus/"$target"/* "$work"/
    echo "--- fuzz_$target for ${SECONDS_PER_TARGET}s"
    # An input may make the reader allocate a sample block of some hundred
    # megabytes, which takes seconds under ASan on a busy machine; a real
    # hang still runs into the timeout.
    if ! "$BUILD/fuzz/fuzz_$target" "$work" -max_total_time="$SECONDS_PER_TARGET" \
        -rss_limit_mb=4096 -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$ARTIFACTS/${target}-"; then
        failed+=("$target")
    fi
    rm -rf "$work"
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "Fuzzing found problems in: ${failed[*]} (inputs in $ARTIFACTS)" >&2
    exit 1
fi
echo "Fuzzing found nothing in ${#TARGETS[@]} targets"
