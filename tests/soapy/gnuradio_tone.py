"""End to end through GNU Radio: a flowgraph with GNU Radio's Soapy source
opens the simulator through the "vexa" module and must see the simulator's
unmodulated carrier (100.08 MHz) at its offset from the centre frequency.

Run by scripts/ci-soapy.sh with SOAPY_SDR_PLUGIN_PATH and VEXA_SIMULATOR set.
"""

import sys

import numpy as np
from gnuradio import blocks, gr, soapy

from vexasim import Simulator

SAMPLE_RATE = 400000
CENTRE_HZ = 100e6
CARRIER_HZ = 100.08e6
FFT_SIZE = 8192
SAMPLES = 16 * FFT_SIZE
# A bin is 49 Hz wide; allow a couple for the window's spread.
TOLERANCE_HZ = 200
# The carrier must stand this far above the median of the spectrum.
MIN_PEAK_DB = 30


def main():
    simulator = Simulator()
    try:
        flowgraph = gr.top_block()
        device = "driver=vexa,addr=127.0.0.1,port=%d" % simulator.port
        source = soapy.source(device, "fc32", 1, "", "", [""], [""])
        source.set_sample_rate(0, SAMPLE_RATE)
        source.set_frequency(0, CENTRE_HZ)
        head = blocks.head(gr.sizeof_gr_complex, SAMPLES)
        sink = blocks.vector_sink_c()
        flowgraph.connect(source, head, sink)
        flowgraph.run()
        samples = np.array(sink.data(), dtype=np.complex64)
    finally:
        simulator.stop()

    if len(samples) != SAMPLES:
        print("FAIL: received %d samples, not %d" % (len(samples), SAMPLES))
        return 1
    # The last stretch, after the analyzer has settled on the frequency.
    window = np.hanning(FFT_SIZE)
    spectrum = np.abs(np.fft.fftshift(np.fft.fft(samples[-FFT_SIZE:] * window))) ** 2
    frequencies = np.fft.fftshift(np.fft.fftfreq(FFT_SIZE, 1.0 / SAMPLE_RATE))
    peak = int(np.argmax(spectrum))
    offset = frequencies[peak]
    above = 10 * np.log10(spectrum[peak] / np.median(spectrum))
    print("carrier at %+.0f Hz, %.1f dB above the median" % (offset, above))
    if abs(offset - (CARRIER_HZ - CENTRE_HZ)) > TOLERANCE_HZ or above < MIN_PEAK_DB:
        print("FAIL: expected the carrier at %+.0f Hz" % (CARRIER_HZ - CENTRE_HZ))
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
