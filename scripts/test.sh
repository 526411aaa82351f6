#!/usr/bin/env bash
# Sets up (dependencies, build) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh locales
# A locale with a decimal comma lets the tests show that commands to the
# analyzer keep their decimal point whatever the desktop's language.
if ! locale -a | grep -qix 'de_DE\.utf-\?8'; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO localedef -i de_DE -c -f UTF-8 de_DE.UTF-8
fi
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j"$(nproc)"
QT_QPA_PLATFORM=offscreen ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"
