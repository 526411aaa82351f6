#!/bin/sh
# Builds the window benchmark in Release and runs it under Xvfb when there
# is one (offscreen otherwise); arguments go to the driver (see --help).
# Figures only: the benchmark passes or fails nothing.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target bench-window -j2 >/dev/null
if command -v xvfb-run >/dev/null 2>&1 && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "$build/bench/window/bench-window" "$@"
fi
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} exec "$build/bench/window/bench-window" "$@"
