#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Extra package names may be given as arguments.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
    build-essential cmake pkg-config libliquid-dev libfftw3-dev
    qtbase5-dev qtbase5-dev-tools fonts-dejavu-core
    rtl-433
    libsoapysdr-dev soapysdr-tools python3-soapysdr python3-numpy
    "$@"
)
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
