"""gr-osmosdr's rtl_tcp source against the console bridge: in its default
output (resampled, with each client's own digital gain) the bridge offers
a tuner's gain list, so the source reports a gain range; in zero insertion
there is no gain to set, and the source reports none.

Run by scripts/ci-soapy.sh with VEXA_SIMULATOR and VEXA_BRIDGE set.
"""

import os
import re
import subprocess
import sys
import tempfile
import time

import osmosdr

from vexasim import Simulator

BRIDGE = os.environ["VEXA_BRIDGE"]
START_TIMEOUT_S = 15
LISTENING = re.compile(r"Listening for RTL-TCP clients on 127\.0\.0\.1:(\d+)")


def gain_values(output_mode):
    """The ends of the gain range the source reports through a bridge in
    this mode, or None for an empty range."""
    simulator = Simulator()
    log = tempfile.TemporaryFile(mode="w+")
    bridge = subprocess.Popen(
        [BRIDGE, "--vexa", "127.0.0.1:%d" % simulator.port, "-p", "0",
         "--output", output_mode], stdout=subprocess.DEVNULL, stderr=log, text=True)
    try:
        deadline = time.monotonic() + START_TIMEOUT_S
        text = ""
        while "Vexa streaming active" not in text and time.monotonic() < deadline:
            if bridge.poll() is not None:
                break
            time.sleep(0.05)
            log.seek(0)
            text = log.read()
        match = LISTENING.search(text)
        if not match or "Vexa streaming active" not in text:
            raise RuntimeError("the bridge did not start:\n" + text)
        source = osmosdr.source("rtl_tcp=127.0.0.1:%s" % match.group(1))
        gains = source.get_gain_range()
        del source
        try:
            return (gains.start(), gains.stop())
        except (RuntimeError, IndexError, ValueError):
            # An empty range has no ends.
            return None
    finally:
        bridge.terminate()
        try:
            bridge.wait(timeout=5)
        except subprocess.TimeoutExpired:
            bridge.kill()
            bridge.wait()
        log.close()
        simulator.stop()


def main():
    failed = False
    resampled = gain_values("resampled")
    print("resampled: gain range %s" % (resampled,))
    if resampled is None or resampled[1] <= resampled[0]:
        print("FAIL: expected a gain range in the resampled output")
        failed = True
    zero = gain_values("zero-insertion")
    print("zero insertion: gain range %s" % (zero,))
    if zero not in (None, (0.0, 0.0)):
        print("FAIL: expected no gain range in zero insertion")
        failed = True
    print("FAIL" if failed else "OK")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
