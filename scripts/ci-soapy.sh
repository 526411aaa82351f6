#!/usr/bin/env bash
# The SoapySDR module end to end: SoapySDRUtil finds and probes the
# simulator through the built module, a GNU Radio flowgraph with its
# Soapy source receives the simulator's carrier at its offset, and
# gr-osmosdr's rtl_tcp source finds a gain range on the console bridge in
# its default output and none in zero insertion. GNU Radio is a large
# install, so it is set up here rather than in scripts/deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh gnuradio libgnuradio-soapy3.10.5 gr-osmosdr
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j"$(nproc)" --target vexaSupport vexa-simulator vexa-rtltcp-bridge

module=$(ls "$BUILD"/src/soapy/libvexaSupport.so)
export SOAPY_SDR_PLUGIN_PATH=$(cd "$(dirname "$module")" && pwd)
# Only the module just built, not an installed copy.
SOAPY_SDR_ROOT=$(mktemp -d)
export SOAPY_SDR_ROOT
export VEXA_SIMULATOR=$PWD/$BUILD/tools/vexa-simulator/vexa-simulator
export VEXA_BRIDGE=$PWD/$BUILD/src/bridge/vexa-rtltcp-bridge
trap 'rm -rf "$SOAPY_SDR_ROOT"' EXIT

echo "--- SoapySDRUtil against the simulator"
log=$(mktemp)
"$VEXA_SIMULATOR" --port 0 --log-file "$log" >/dev/null 2>&1 &
simulator=$!
trap 'kill $simulator 2>/dev/null || true; rm -rf "$SOAPY_SDR_ROOT" "$log"' EXIT
port=""
for _ in $(seq 100); do
    port=$(sed -n 's/.*control port \([0-9]*\).*/\1/p' "$log" | head -1)
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { echo "FAIL: the simulator did not start" >&2; exit 1; }
found=$(SoapySDRUtil --find="driver=vexa,addr=127.0.0.1,port=$port")
echo "$found"
grep -q "label = Belmor Vexa " <<<"$found" || { echo "FAIL: the analyzer was not found" >&2; exit 1; }
probe=$(SoapySDRUtil --probe="driver=vexa,addr=127.0.0.1,port=$port")
echo "$probe"
grep -q "Stream formats: CS16, CF32, CS8" <<<"$probe" \
    || { echo "FAIL: the probe does not list the stream formats" >&2; exit 1; }
kill $simulator
wait $simulator 2>/dev/null || true

echo "--- GNU Radio's Soapy source"
(cd tests/soapy && PYTHONDONTWRITEBYTECODE=1 timeout 120 /usr/bin/python3 gnuradio_tone.py)

echo "--- gr-osmosdr's rtl_tcp source on the bridge"
(cd tests/soapy && PYTHONDONTWRITEBYTECODE=1 timeout 120 /usr/bin/python3 osmosdr_gain_range.py)
