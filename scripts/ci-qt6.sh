#!/usr/bin/env bash
# Builds everything against Qt 6 and runs the whole test suite there; Qt 5
# stays the primary target (scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh qt6-base-dev qt6-base-dev-tools
BUILD=build-qt6
# A Debug build keeps the Q_ASSERT checks on.
cmake -S . -B "$BUILD" -DVEXA_QT_MAJOR=6 -DCMAKE_BUILD_TYPE=Debug
cmake --build "$BUILD" -j"$(nproc)"
QT_QPA_PLATFORM=offscreen ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"
