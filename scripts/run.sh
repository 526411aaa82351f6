#!/usr/bin/env bash
# Sets up (dependencies, build) and runs the bridge's window together with the
# analyzer simulator, so the bridge can be tried without an analyzer.
# Closing the window stops the simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=${BUILD_DIR:-build}
SIM_PORT=${VEXA_SIMULATOR_PORT:-55555}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j"$(nproc)" --target vexa-rtltcp-connector vexa-simulator

"$BUILD/tools/vexa-simulator/vexa-simulator" --address 127.0.0.1 --port "$SIM_PORT" --mode scene &
SIM_PID=$!
stop_simulator() {
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
}
trap stop_simulator EXIT
trap 'exit 130' INT TERM

# A simulator that cannot listen (the port is taken) exits at once.
sleep 0.5
if ! kill -0 "$SIM_PID" 2>/dev/null; then
    echo "The simulator did not start; is port $SIM_PORT in use? Set VEXA_SIMULATOR_PORT." >&2
    exit 1
fi

# The window remembers its settings; here it keeps them apart from the
# user's own, in the build folder, and opens pointed at the simulator.
DEMO_CONFIG="$PWD/$BUILD/demo-settings"
SETTINGS="$DEMO_CONFIG/Belmor/vexa-rtltcp-connector.conf"
mkdir -p "$(dirname "$SETTINGS")"
touch "$SETTINGS"
awk '/^\[/ { skip = ($0 == "[vexa]") } !skip' "$SETTINGS" > "$SETTINGS.new"
printf '[vexa]\naddress=127.0.0.1\nport=%s\n' "$SIM_PORT" >> "$SETTINGS.new"
mv "$SETTINGS.new" "$SETTINGS"

cat <<EOF

The analyzer simulator listens on 127.0.0.1, control port $SIM_PORT; it prints
every command the bridge sends. Its scene: an FM station with a 1 kHz tone at
99.9 MHz and an unmodulated carrier at 100.08 MHz, 400000 samples/s.

In the bridge's window (it opens pointed at the simulator; its settings for
this demo are kept in $DEMO_CONFIG):
  1. Press "Start!" and wait for "Running: Vexa streaming active.".
  2. Point an SDR program at the bridge: rtl_tcp at 127.0.0.1:1234. In the
     default output mode, "Resampled to the client's rate", any rate the
     program asks for works, the band is clean and its gain control works:
       rtl_433 -d rtl_tcp:127.0.0.1:1234 -s 1024k -f 100M
     Only with "Zero insertion" chosen under RTL-TCP Clients set its sample
     rate to 2.4 MS/s (each analyzer sample is followed by five zero samples):
       rtl_433 -d rtl_tcp:127.0.0.1:1234 -s 2400k -f 100M
     Tuning the SDR program retunes the simulated analyzer; the attenuation
     and reference level in the window change the carriers' level.

Closing the window stops the simulator.

EOF
XDG_CONFIG_HOME="$DEMO_CONFIG" "$BUILD/src/app/vexa-rtltcp-connector"
