#!/bin/sh
# Builds the throughput benchmark in Release and runs it; arguments go to the
# driver (see --help). Figures only: the benchmark passes or fails nothing.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench-throughput -j"$(nproc)" >/dev/null
exec "$build/bench/throughput/bench-throughput" "$@"
