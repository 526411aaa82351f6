"""The SoapySDR module "vexa" in a host without Qt (Python), against the
analyzer simulator: finding, probing, bit-exact samples in every format,
the commands each control call sends, and the faults a host must survive.
"""

import socket
import struct
import subprocess
import threading
import time
import unittest

import numpy as np
import SoapySDR
from SoapySDR import SOAPY_SDR_RX, SOAPY_SDR_CS16, SOAPY_SDR_CF32, SOAPY_SDR_CS8
from SoapySDR import SOAPY_SDR_TIMEOUT, SOAPY_SDR_OVERFLOW, SOAPY_SDR_STREAM_ERROR

from vexasim import Simulator

PACKET_SAMPLES = 1024
SEQUENCE_STEPS = 255
READ_TIMEOUT_US = 1000000
# Stream faults must be reported within this long.
FAULT_WAIT_S = 5
# The analyzer's silence that ends a stream or a command, in every front end.
SILENCE_LIMIT_S = 5
CLOSE_LIMIT_S = 1.0
# A bounded wait that must end, however loaded the machine.
HANG_LIMIT_S = 10
# The automatic reference level takes about a second a step.
AUTO_LEVEL_LIMIT_S = 20
# The simulator's --burst: one OOK packet a second, which rtl_433's flex
# decoder reads with this description.
BURST_DECODER = "n=burst,m=OOK_PWM,s=400,l=800,r=2000,bits=32"
BURST_DATA = '"data" : "b53c9a61"'
RTL_433_SECONDS = 6

LOG_LINES = []


def log_handler(level, message):
    LOG_LINES.append(message)


SoapySDR.registerLogHandler(log_handler)


def sequence(first, count):
    """The simulator's deterministic samples first .. first + count - 1 as
    16-bit I and Q values (see tools/vexa-simulator/samplesequence.h)."""
    k = np.arange(first, first + count, dtype=np.uint64) % (SEQUENCE_STEPS * SEQUENCE_STEPS)
    hi_i = 1 + k % SEQUENCE_STEPS
    hi_q = 1 + (k // SEQUENCE_STEPS) % SEQUENCE_STEPS
    lo_i = (k * 37) % 256
    lo_q = (k * 91 + 11) % 256
    i = ((hi_i << np.uint64(8)) | lo_i).astype(np.uint16).view(np.int16)
    q = ((hi_q << np.uint64(8)) | lo_q).astype(np.uint16).view(np.int16)
    out = np.empty(2 * count, dtype=np.int16)
    out[0::2] = i
    out[1::2] = q
    return out


def index_of(i_value, q_value):
    """The sequence index (modulo the period) of a sample's high bytes."""
    hi_i = (int(i_value) >> 8) & 0xFF
    hi_q = (int(q_value) >> 8) & 0xFF
    return (hi_q - 1) * SEQUENCE_STEPS + (hi_i - 1)


def read_samples(device, stream, buffer, count, timeout_s=5):
    """Reads count samples into buffer; returns the result codes seen."""
    got = 0
    codes = []
    deadline = time.monotonic() + timeout_s
    while got < count and time.monotonic() < deadline:
        result = device.readStream(stream, [buffer[2 * got:]], count - got,
                                   timeoutUs=READ_TIMEOUT_US)
        if result.ret > 0:
            got += result.ret
        else:
            codes.append(result.ret)
            if result.ret == SOAPY_SDR_STREAM_ERROR:
                break
    return got, codes


class SplitSampleAnalyzer:
    """A scripted analyzer whose one I/Q packet of two samples arrives with
    a pause in the middle of the first sample."""

    SAMPLES = struct.pack("<4h", 1000, -2000, 3000, -4000)

    # Tries for a control port whose successor is free for the stream.
    PORT_ATTEMPTS = 20

    def __init__(self):
        for _ in range(self.PORT_ATTEMPTS):
            self.control = socket.create_server(("127.0.0.1", 0))
            self.port = self.control.getsockname()[1]
            try:
                self.stream = socket.create_server(("127.0.0.1", self.port + 1))
                break
            except OSError:
                self.control.close()
        else:
            raise OSError("no free pair of ports for the scripted analyzer")
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        # Finding connects once, opening once more.
        while True:
            try:
                connection, _ = self.control.accept()
            except OSError:
                return
            with connection:
                self.answer(connection)

    def answer(self, connection):
        for line in connection.makefile("rb"):
            command = line.strip()
            if command == b"DEV_INFO?;":
                reply = b'"Split","1","SN1","B",0,0,0,0,0;\n'
            elif command.endswith(b"LIST?;"):
                reply = b'1,\n"400 kHz",400000,\n0;\n'
            else:
                reply = b"0;\n"
            connection.sendall(reply)
            if command == b"STREAM_STATE ON;":
                threading.Thread(target=self.send_packet, daemon=True).start()

    def send_packet(self):
        sender, _ = self.stream.accept()
        header = struct.pack("<HHH10xIII4x", 0x55AA, 1, 1, 52, 2, 4)
        context = struct.pack("<16xH6xf24x", 2, 400000.0)
        packet = header + context + self.SAMPLES
        cut = len(header) + len(context) + 2
        sender.sendall(packet[:cut])
        time.sleep(0.3)
        sender.sendall(packet[cut:])
        # Held open until the module closes it, so that no fault interferes.
        sender.recv(1)
        sender.close()

    def close(self):
        self.control.close()
        self.stream.close()


class ModuleTest(unittest.TestCase):
    def start(self, *options):
        simulator = Simulator(*options)
        self.addCleanup(simulator.stop)
        return simulator

    def open(self, simulator):
        device = SoapySDR.Device(simulator.args())
        self.addCleanup(device.close)
        return device

    def stream(self, device, fmt):
        stream = device.setupStream(SOAPY_SDR_RX, fmt, [0])
        self.addCleanup(device.closeStream, stream)
        self.assertEqual(device.activateStream(stream), 0)
        return stream

    def read_fresh_stream(self, device, fmt, dtype, count):
        """The first count samples of a new stream in format fmt; every
        stream connection starts the simulator's sequence again at 0."""
        stream = device.setupStream(SOAPY_SDR_RX, fmt, [0])
        self.assertEqual(device.activateStream(stream), 0)
        buffer = np.zeros(2 * count, dtype=dtype)
        got, codes = read_samples(device, stream, buffer, count)
        device.deactivateStream(stream)
        device.closeStream(stream)
        self.assertEqual((got, codes), (count, []))
        return buffer

    def test_find(self):
        simulator = self.start("--model", "Vexa 6G", "--serial", "SN42")
        found = SoapySDR.Device.enumerate(simulator.args())
        self.assertEqual(len(found), 1)
        self.assertEqual(found[0]["label"], "Belmor Vexa Vexa 6G SN42")
        started = time.monotonic()
        self.assertEqual(len(SoapySDR.Device.enumerate({"driver": "vexa"})), 0)
        self.assertLess(time.monotonic() - started, 0.5)

    def test_probe(self):
        simulator = self.start()
        probe = subprocess.run(
            ["SoapySDRUtil", "--probe=driver=vexa,addr=127.0.0.1,port=%d" % simulator.port],
            capture_output=True, text=True, timeout=30, check=True).stdout
        for line in ["Channels: 1 Rx, 0 Tx", "Stream formats: CS16, CF32, CS8",
                     "Native format: CS16 [full-scale=32768]",
                     "Sample rates: [0.001563, 10] MSps", "key=attenuation",
                     "key=reference_level", "ATT gain range: [-50, 0, 10] dB",
                     "RF freq range: [0, 4294.97] MHz"]:
            self.assertIn(line, probe)

    def test_unreachable(self):
        # A port that was free a moment ago: nothing listens there. The
        # simulator's stream port takes a connection and drops it at once.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            free = probe.getsockname()[1]
        simulator = self.start()
        cases = [(free, "Cannot reach the Vexa analyzer at 127.0.0.1:%d: Connection refused; is "
                        "the analyzer on, and is this its control port?"),
                 (simulator.port + 1, "Vexa analyzer at 127.0.0.1:%d, command \"REMOTE_NEWLINE "
                                      "LF;\": the connection was closed at once; another program "
                                      "may be using the analyzer (or this is its stream port, not "
                                      "its control port)")]
        for port, text in cases:
            with self.subTest(port=port):
                with self.assertRaises(RuntimeError) as raised:
                    SoapySDR.Device({"driver": "vexa", "addr": "127.0.0.1", "port": str(port)})
                self.assertEqual(str(raised.exception), text % port)

    def test_samples_bit_exact(self):
        simulator = self.start("--mode", "sequence", "--packet-samples", str(PACKET_SAMPLES))
        device = self.open(simulator)
        # Past the sequence's period, so that the whole table is read.
        count = 70000
        expected = sequence(0, count)
        formats = [(SOAPY_SDR_CS16, np.int16, expected),
                   (SOAPY_SDR_CF32, np.float32, expected.astype(np.float32) / 32768),
                   (SOAPY_SDR_CS8, np.int8, (expected >> 8).astype(np.int8))]
        for fmt, dtype, wanted in formats:
            with self.subTest(format=fmt):
                buffer = self.read_fresh_stream(device, fmt, dtype, count)
                np.testing.assert_array_equal(buffer, wanted)
        self.assertEqual(device.getSampleRate(SOAPY_SDR_RX, 0), 400000)

    def test_reported_rate(self):
        # This analyzer streams at 250 kS/s whatever its bandwidth (400 kHz):
        # while a stream is open the rate its packets report is the rate,
        # and without one the bandwidth chosen is the best guess.
        simulator = self.start("--rate", "250000")
        device = self.open(simulator)
        self.assertEqual(device.getSampleRate(SOAPY_SDR_RX, 0), 400000)
        stream = self.stream(device, SOAPY_SDR_CS16)
        buffer = np.zeros(2 * PACKET_SAMPLES, dtype=np.int16)
        self.assertEqual(read_samples(device, stream, buffer, PACKET_SAMPLES),
                         (PACKET_SAMPLES, []))
        self.assertEqual(device.getSampleRate(SOAPY_SDR_RX, 0), 250000)
        device.deactivateStream(stream)
        self.assertEqual(device.getSampleRate(SOAPY_SDR_RX, 0), 400000)

    def test_commands(self):
        simulator = self.start()
        device = self.open(simulator)
        device.setFrequency(SOAPY_SDR_RX, 0, 433.92e6)
        del LOG_LINES[:]
        # A rate the analyzer does not list is streamed at the next one up
        # and resampled; one too slow to resample from there is answered
        # with the next one up and a warning that names the listed ones.
        device.setSampleRate(SOAPY_SDR_RX, 0, 300000)
        self.assertEqual(device.getSampleRate(SOAPY_SDR_RX, 0), 300000)
        self.assertEqual(LOG_LINES, [])
        device.setSampleRate(SOAPY_SDR_RX, 0, 1000)
        self.assertEqual(device.getSampleRate(SOAPY_SDR_RX, 0), 100000)
        self.assertIn("Vexa streams at 100000 samples/s, not the 1000 asked for; the "
                      "analyzer's rates are 100000, 200000, 400000, 1000000, 2500000, 5000000, "
                      "10000000", LOG_LINES)
        device.setSampleRate(SOAPY_SDR_RX, 0, 5e6)
        device.setSampleRate(SOAPY_SDR_RX, 0, 200000)
        device.writeSetting("attenuation", "20")
        device.writeSetting("reference_level", "-30")
        device.setGain(SOAPY_SDR_RX, 0, 20)
        self.assertEqual(device.readSetting("attenuation"), "30")
        self.assertEqual(device.getGain(SOAPY_SDR_RX, 0, "ATT"), -30)
        self.assertEqual(device.getFrequency(SOAPY_SDR_RX, 0), 433.92e6)
        commands = simulator.commands()
        opened = commands.index("RL_LIST?;")
        self.assertEqual(commands[opened + 1:], [
            "IQSTREAM_RBW 400000;", "IQSTREAM_FCENT 100000000;",
            "IQSTREAM_FCENT 433920000;", "IQSTREAM_RBW 400000;", "IQSTREAM_RBW 100000;",
            "IQSTREAM_RBW 5000000;", "IQSTREAM_RBW 200000;",
            "IQSTREAM_ATT 20.000000;", "IQSTREAM_RL -30.000000;",
            "IQSTREAM_ATT 30.000000;"])

    def test_sample_split_across_segments(self):
        analyzer = SplitSampleAnalyzer()
        self.addCleanup(analyzer.close)
        device = SoapySDR.Device({"driver": "vexa", "addr": "127.0.0.1",
                                  "port": str(analyzer.port)})
        self.addCleanup(device.close)
        stream = self.stream(device, SOAPY_SDR_CS16)
        buffer = np.zeros(4, dtype=np.int16)
        # Half a sample is no sample: the read waits for the rest.
        results = []
        while sum(r for r in results if r > 0) < 2 and len(results) < 10:
            results.append(device.readStream(stream, [buffer[2 * sum(
                r for r in results if r > 0):]], 2, timeoutUs=READ_TIMEOUT_US).ret)
        self.assertNotIn(0, results)
        self.assertEqual(buffer.tobytes(), SplitSampleAnalyzer.SAMPLES)

    def test_refused_command_keeps_streaming(self):
        # The analyzer refuses the 13th command: the first after the stream
        # started (two to find it, nine to open it, one to stream).
        simulator = self.start("--mode", "sequence", "--fail-command", "13", "--fail-code", "2")
        device = self.open(simulator)
        stream = self.stream(device, SOAPY_SDR_CS16)
        buffer = np.zeros(2 * PACKET_SAMPLES, dtype=np.int16)
        with self.assertRaises(RuntimeError) as raised:
            device.writeSetting("attenuation", "40")
        self.assertEqual(simulator.commands()[12], "IQSTREAM_ATT 40.000000;")
        self.assertIn("IQSTREAM_ATT 40.000000;", str(raised.exception))
        self.assertIn("code 2", str(raised.exception))
        self.assertEqual(read_samples(device, stream, buffer, PACKET_SAMPLES),
                         (PACKET_SAMPLES, []))

    def test_reply_timeout(self):
        simulator = self.start("--reply-delay", str(SILENCE_LIMIT_S * 1000 + 1000))
        started = time.monotonic()
        with self.assertRaises(RuntimeError) as raised:
            SoapySDR.Device(simulator.args())
        # Finding gives up after a second, opening after five: bounded, no hang.
        self.assertLess(time.monotonic() - started, SILENCE_LIMIT_S + HANG_LIMIT_S)
        self.assertIn("127.0.0.1:%d, command \"REMOTE_NEWLINE LF;\": no reply within 5 s"
                      % simulator.port, str(raised.exception))

    def test_late_reply_not_taken_for_the_next(self):
        # Closing the stream waits half a second for the analyzer's reply;
        # a slower reply comes after that and must not answer the next
        # command, which the analyzer refuses (the 14th: two to find, nine
        # to open, the stream on and off).
        simulator = self.start("--reply-delay", "700", "--fail-command", "14")
        device = self.open(simulator)
        stream = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, [0])
        self.addCleanup(device.closeStream, stream)
        self.assertEqual(device.activateStream(stream), 0)
        del LOG_LINES[:]
        device.deactivateStream(stream)
        self.assertIn("Stopping the Vexa stream: Vexa analyzer at 127.0.0.1:%d, command "
                      "\"STREAM_STATE OFF;\": no reply within 500 ms" % simulator.port, LOG_LINES)
        with self.assertRaises(RuntimeError) as raised:
            device.setFrequency(SOAPY_SDR_RX, 0, 433.92e6)
        self.assertIn("command \"IQSTREAM_FCENT 433920000;\": refused with code 3",
                      str(raised.exception))
        self.assertEqual(simulator.commands()[12:], ["STREAM_STATE OFF;",
                                                     "IQSTREAM_FCENT 433920000;"])

    def test_refused_settings(self):
        # What the bridge refuses, the module refuses before the analyzer
        # sees it, and names what it would take.
        simulator = self.start()
        device = self.open(simulator)
        sent = len(simulator.commands())
        refusals = [
            (lambda: device.writeSetting("attenuation", "15"),
             "Vexa attenuation 15 dB is not offered; the analyzer takes 0, 10, 20, 30, 40 or "
             "50 dB"),
            (lambda: device.setFrequency(SOAPY_SDR_RX, 0, 5.8e9),
             "Vexa centre frequency 5800000000 Hz is out of range; the analyzer tunes from 0 "
             "to 4294967295 Hz"),
            (lambda: device.writeSetting("reference_level", "-35"),
             "Vexa reference level -35 dBm is not on the analyzer's list: 0, -10, -20, -30, "
             "-40 dBm"),
            (lambda: device.setupStream(SOAPY_SDR_RX, "CU8", [0]),
             "the Vexa analyzer offers CS16, CF32 and CS8, not CU8"),
        ]
        for call, text in refusals:
            with self.subTest(text=text):
                with self.assertRaises(Exception) as raised:
                    call()
                self.assertEqual(str(raised.exception), text)
        time.sleep(0.2)
        self.assertEqual(len(simulator.commands()), sent)

    def test_read_timeout(self):
        # One packet every ten seconds.
        simulator = self.start("--rate", "100", "--packet-samples", "1000")
        device = self.open(simulator)
        stream = self.stream(device, SOAPY_SDR_CS16)
        buffer = np.zeros(2 * PACKET_SAMPLES, dtype=np.int16)
        device.readStream(stream, [buffer], PACKET_SAMPLES, timeoutUs=READ_TIMEOUT_US)
        started = time.monotonic()
        result = device.readStream(stream, [buffer], PACKET_SAMPLES, timeoutUs=200000)
        waited = time.monotonic() - started
        self.assertEqual(result.ret, SOAPY_SDR_TIMEOUT)
        self.assertGreater(waited, 0.15)
        self.assertLess(waited, HANG_LIMIT_S)

    def test_read_after_deactivate(self):
        # A host that reads on after deactivating waits its timeout for
        # nothing, rather than spinning on errors; activated again, the
        # stream starts anew.
        simulator = self.start("--mode", "sequence", "--packet-samples", str(PACKET_SAMPLES))
        device = self.open(simulator)
        stream = self.stream(device, SOAPY_SDR_CS16)
        buffer = np.zeros(2 * PACKET_SAMPLES, dtype=np.int16)
        self.assertEqual(read_samples(device, stream, buffer, PACKET_SAMPLES),
                         (PACKET_SAMPLES, []))
        device.deactivateStream(stream)
        for timeout_us, least_s in ((200000, 0.15), (0, 0)):
            with self.subTest(timeout_us=timeout_us):
                started = time.monotonic()
                result = device.readStream(stream, [buffer], PACKET_SAMPLES, timeoutUs=timeout_us)
                waited = time.monotonic() - started
                self.assertEqual(result.ret, SOAPY_SDR_TIMEOUT)
                self.assertGreaterEqual(waited, least_s)
                self.assertLess(waited, HANG_LIMIT_S)
        self.assertEqual(device.activateStream(stream), 0)
        self.assertEqual(read_samples(device, stream, buffer, PACKET_SAMPLES),
                         (PACKET_SAMPLES, []))
        np.testing.assert_array_equal(buffer, sequence(0, PACKET_SAMPLES))

    def test_stalled_stream(self):
        # One packet every ten seconds: after five without one the stream
        # ends with one error that names the address and what was awaited.
        simulator = self.start("--rate", "100", "--packet-samples", "1000")
        device = self.open(simulator)
        stream = self.stream(device, SOAPY_SDR_CS16)
        buffer = np.zeros(2 * PACKET_SAMPLES, dtype=np.int16)
        del LOG_LINES[:]
        started = time.monotonic()
        results = []
        while time.monotonic() - started < SILENCE_LIMIT_S + HANG_LIMIT_S:
            results.append(device.readStream(stream, [buffer], PACKET_SAMPLES,
                                             timeoutUs=READ_TIMEOUT_US).ret)
            if results[-1] == SOAPY_SDR_STREAM_ERROR:
                break
        self.assertEqual(results[-1], SOAPY_SDR_STREAM_ERROR, results)
        self.assertGreater(time.monotonic() - started, SILENCE_LIMIT_S - 1)
        self.assertEqual(device.readStream(stream, [buffer], PACKET_SAMPLES,
                                           timeoutUs=READ_TIMEOUT_US).ret, SOAPY_SDR_STREAM_ERROR)
        stalled = [line for line in LOG_LINES if "no I/Q packet" in line]
        self.assertEqual(stalled, ["Vexa stream from 127.0.0.1:%d: no I/Q packet within 5 s "
                                   "while streaming; the analyzer stopped sending"
                                   % (simulator.port + 1)])

    def test_foreign_packets_skipped(self):
        # Every I/Q packet followed by one of another type and one in
        # another sample format: the host gets the I/Q samples alone.
        simulator = self.start("--mode", "sequence", "--interleave",
                               "--packet-samples", str(PACKET_SAMPLES))
        device = self.open(simulator)
        count = 10 * PACKET_SAMPLES
        buffer = self.read_fresh_stream(device, SOAPY_SDR_CS16, np.int16, count)
        np.testing.assert_array_equal(buffer, sequence(0, count))

    def test_overflow(self):
        simulator = self.start("--mode", "sequence", "--fast",
                               "--packet-samples", str(PACKET_SAMPLES))
        device = self.open(simulator)
        stream = self.stream(device, SOAPY_SDR_CS16)
        # The host falls behind: far more than a second of samples arrives.
        self.assertTrue(simulator.wait_for_log("stream connection from"))
        time.sleep(1.5)
        chunk = 4096
        buffer = np.zeros(2 * chunk, dtype=np.int16)
        before_gap = 0
        while True:
            result = device.readStream(stream, [buffer], chunk, timeoutUs=READ_TIMEOUT_US)
            if result.ret == SOAPY_SDR_OVERFLOW:
                break
            self.assertGreater(result.ret, 0)
            before_gap += result.ret
            last = buffer[2 * result.ret - 2:2 * result.ret]
        # At most a second at the stream's rate was kept, up to the gap.
        self.assertLessEqual(before_gap, 400000)
        self.assertEqual(before_gap % PACKET_SAMPLES, 0)
        np.testing.assert_array_equal(last, sequence(before_gap - 1, 1))
        result = device.readStream(stream, [buffer], chunk, timeoutUs=READ_TIMEOUT_US)
        self.assertGreater(result.ret, 0)
        # After the gap a whole packet starts, later in the sequence, and the
        # samples run on from there unchanged.
        period = SEQUENCE_STEPS * SEQUENCE_STEPS
        after = index_of(buffer[0], buffer[1])
        resumed = next(k for k in range(before_gap + PACKET_SAMPLES,
                                        before_gap + PACKET_SAMPLES * (period + 1),
                                        PACKET_SAMPLES) if k % period == after)
        np.testing.assert_array_equal(buffer[:2 * result.ret], sequence(resumed, result.ret))

    def test_stream_faults(self):
        faults = [(("--close-stream-after", "300"), "connection closed by the analyzer while "
                   "streaming; another program may have taken the analyzer"),
                  (("--header-version", "2"), "unknown header version 2"),
                  (("--context-size", "48"), "incompatible context size 48"),
                  (("--sample-size", "8"), "incompatible sample size 8"),
                  (("--swap-byte-order",), "unsupported byte order aa55")]
        for options, cause in faults:
            with self.subTest(fault=options[0]):
                simulator = self.start(*options)
                device = self.open(simulator)
                stream = self.stream(device, SOAPY_SDR_CF32)
                buffer = np.zeros(2 * PACKET_SAMPLES, dtype=np.float32)
                del LOG_LINES[:]
                deadline = time.monotonic() + FAULT_WAIT_S
                result = None
                while time.monotonic() < deadline:
                    result = device.readStream(stream, [buffer], PACKET_SAMPLES,
                                               timeoutUs=READ_TIMEOUT_US).ret
                    if result == SOAPY_SDR_STREAM_ERROR:
                        break
                self.assertEqual(result, SOAPY_SDR_STREAM_ERROR)
                self.assertTrue(any(cause in line for line in LOG_LINES), LOG_LINES)
                # It stays failed, at once.
                result = device.readStream(stream, [buffer], PACKET_SAMPLES,
                                           timeoutUs=READ_TIMEOUT_US).ret
                self.assertEqual(result, SOAPY_SDR_STREAM_ERROR)

    def read_for(self, device, stream, seconds, dtype=np.int16):
        """Reads for about this long; returns the samples of the last tenth."""
        buffer = np.zeros(2 * 40000, dtype=dtype)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            got, codes = read_samples(device, stream, buffer, len(buffer) // 2)
            self.assertNotIn(SOAPY_SDR_STREAM_ERROR, codes)
        return buffer[:2 * got]

    def test_digital_gain(self):
        simulator = self.start("--mode", "sequence", "--packet-samples", str(PACKET_SAMPLES))
        device = self.open(simulator)
        self.assertEqual(tuple(device.listGains(SOAPY_SDR_RX, 0)), ("ATT", "DIGITAL"))
        self.assertTrue(device.hasGainMode(SOAPY_SDR_RX, 0))
        self.assertFalse(device.getGainMode(SOAPY_SDR_RX, 0))
        range_ = device.getGainRange(SOAPY_SDR_RX, 0)
        self.assertEqual((range_.minimum(), range_.maximum()), (0, 110))
        # Twice the amplitude: most of the sequence's values saturate.
        double_db = 20 * np.log10(2)
        device.setGain(SOAPY_SDR_RX, 0, "DIGITAL", double_db)
        self.assertAlmostEqual(device.getGain(SOAPY_SDR_RX, 0, "DIGITAL"), double_db, places=3)
        count = 70000
        doubled = sequence(0, count).astype(np.float64) * 2
        formats = [(SOAPY_SDR_CS16, np.int16, np.clip(doubled, -32768, 32767), 1),
                   (SOAPY_SDR_CF32, np.float32, doubled / 32768, 1e-5),
                   (SOAPY_SDR_CS8, np.int8, np.clip(np.floor(doubled / 256), -128, 127), 1)]
        for fmt, dtype, wanted, tolerance in formats:
            with self.subTest(format=fmt):
                buffer = self.read_fresh_stream(device, fmt, dtype, count)
                self.assertLessEqual(np.max(np.abs(buffer.astype(np.float64) - wanted)), tolerance)
                # Saturated, never wrapped round.
                self.assertEqual(np.sign(buffer[wanted > 0.5]).min(), 1)
        # Back to 0 dB: exactly as sent again. The overall gain takes the
        # attenuation first.
        device.setGain(SOAPY_SDR_RX, 0, 60)
        self.assertEqual(device.getGain(SOAPY_SDR_RX, 0, "ATT"), 0)
        self.assertAlmostEqual(device.getGain(SOAPY_SDR_RX, 0, "DIGITAL"), 10, places=3)
        self.assertAlmostEqual(device.getGain(SOAPY_SDR_RX, 0), 60, places=3)
        device.setGain(SOAPY_SDR_RX, 0, "DIGITAL", 0)
        stream = self.stream(device, SOAPY_SDR_CS16)
        buffer = np.zeros(2 * PACKET_SAMPLES, dtype=np.int16)
        self.assertEqual(read_samples(device, stream, buffer, PACKET_SAMPLES),
                         (PACKET_SAMPLES, []))
        np.testing.assert_array_equal(buffer, sequence(0, PACKET_SAMPLES))
        self.assertEqual(simulator.commands()[-2:], ["IQSTREAM_ATT 0.000000;", "STREAM_STATE ON;"])

    def test_automatic_gain(self):
        # The scene's carriers peak some 16 dB below full scale; the gain
        # brings them to a few dB below it and holds them there.
        simulator = self.start()
        device = self.open(simulator)
        device.setGainMode(SOAPY_SDR_RX, 0, True)
        self.assertTrue(device.getGainMode(SOAPY_SDR_RX, 0))
        stream = self.stream(device, SOAPY_SDR_CS16)
        before = self.read_for(device, stream, 0.2)
        after = self.read_for(device, stream, 4)
        peak_before = 20 * np.log10(np.abs(before.astype(np.float64)).max() / 32768)
        peak_after = 20 * np.log10(np.abs(after.astype(np.float64)).max() / 32768)
        self.assertLess(peak_before, -12)
        self.assertGreater(peak_after, -11)
        self.assertLess(peak_after, -2)
        self.assertGreater(device.getGain(SOAPY_SDR_RX, 0, "DIGITAL"), 5)
        # Manual again keeps the gain in force.
        gain = device.getGain(SOAPY_SDR_RX, 0, "DIGITAL")
        device.setGainMode(SOAPY_SDR_RX, 0, False)
        self.assertEqual(device.getGain(SOAPY_SDR_RX, 0, "DIGITAL"), gain)

    def test_automatic_reference_level(self):
        # At -40 dBm the scene's carriers clip; the automatic level steps up
        # one listed level a second until they fit.
        simulator = self.start()
        device = self.open(simulator)
        device.writeSetting("reference_level", "-40")
        stream = self.stream(device, SOAPY_SDR_CS16)
        clipped = self.read_for(device, stream, 0.5)
        self.assertGreater(np.mean(np.abs(clipped) >= 32512), 0.001)
        device.writeSetting("reference_level", "auto")
        self.assertEqual(device.readSetting("reference_level"), "auto")
        deadline = time.monotonic() + AUTO_LEVEL_LIMIT_S
        while "IQSTREAM_RL -10.000000;" not in simulator.commands():
            self.assertLess(time.monotonic(), deadline)
            self.read_for(device, stream, 0.2)
        fitted = self.read_for(device, stream, 1.5)
        self.assertEqual(np.count_nonzero(np.abs(fitted) >= 32512), 0)
        levels = [c for c in simulator.commands() if c.startswith("IQSTREAM_RL ")]
        self.assertEqual(levels, ["IQSTREAM_RL -40.000000;", "IQSTREAM_RL -30.000000;",
                                  "IQSTREAM_RL -20.000000;", "IQSTREAM_RL -10.000000;"])
        # A level of the host's own ends the automatic one.
        device.writeSetting("reference_level", "-20")
        self.assertEqual(device.readSetting("reference_level"), "-20")
        self.read_for(device, stream, 1.5)
        self.assertEqual(simulator.commands()[-1], "IQSTREAM_RL -20.000000;")

    def spectrum(self, device, stream, count):
        """The power (dB relative to full scale) of a tone in each bin of
        count fresh CF32 samples, from -rate/2 up."""
        self.read_for(device, stream, 0.2, np.float32)
        buffer = np.zeros(2 * count, dtype=np.float32)
        self.assertEqual(read_samples(device, stream, buffer, count), (count, []))
        samples = buffer[0::2] + 1j * buffer[1::2]
        # Blackman-Harris: its side lobes lie 92 dB down.
        phase = 2 * np.pi * np.arange(count) / count
        window = (0.35875 - 0.48829 * np.cos(phase) + 0.14128 * np.cos(2 * phase)
                  - 0.01168 * np.cos(3 * phase))
        amplitude = np.abs(np.fft.fftshift(np.fft.fft(samples * window))) / window.sum()
        return 20 * np.log10(np.maximum(amplitude, 1e-12))

    def test_resampled_rate(self):
        # rtl_433's 250 kS/s, which the analyzer does not list: streamed at
        # 400 kS/s and resampled. A -20 dBFS tone stays at its frequency and
        # level with no image, and one beyond the band does not fold in (the
        # resampler stops it by 70 dB).
        tone_hz = 100.43e6
        simulator = self.start("--tone-offset", "430000")
        device = self.open(simulator)
        ranges = device.getSampleRateRange(SOAPY_SDR_RX, 0)
        self.assertEqual([(r.minimum(), r.maximum()) for r in ranges], [(1563, 10e6)])
        rate = 250000
        device.setSampleRate(SOAPY_SDR_RX, 0, rate)
        self.assertEqual(device.getSampleRate(SOAPY_SDR_RX, 0), rate)
        self.assertEqual(simulator.commands()[-1], "IQSTREAM_RBW 400000;")
        device.setFrequency(SOAPY_SDR_RX, 0, tone_hz - 30000)
        stream = self.stream(device, SOAPY_SDR_CF32)
        # Resampled from the very first read on (unresampled, the tone
        # would show at 48 kHz).
        # A read returns what has arrived, maybe a packet's worth: gather a
        # few.
        first = np.zeros(2 * 16384, dtype=np.float32)
        got = 0
        for _ in range(50):
            if got > 1000:
                break
            ret = device.readStream(stream, [first[2 * got:]], 16384 - got,
                                    timeoutUs=READ_TIMEOUT_US).ret
            self.assertGreater(ret, 0)
            got += ret
        self.assertGreater(got, 1000)
        head = (first[0:2 * got:2] + 1j * first[1:2 * got:2])[200:]
        peak = np.argmax(np.abs(np.fft.fft(head * np.hanning(len(head)))))
        self.assertAlmostEqual(np.fft.fftfreq(len(head), 1 / rate)[peak], 30000, delta=1000)
        # 5 Hz bins, so that every frequency below falls on one.
        count = rate // 5
        bin_of = lambda hz: count // 2 + int(round(hz / 5))
        for offset, alias in ((30000, None), (-160000, 90000)):
            with self.subTest(offset=offset):
                device.setFrequency(SOAPY_SDR_RX, 0, tone_hz - offset)
                power = self.spectrum(device, stream, count)
                self.assertEqual(device.getSampleRate(SOAPY_SDR_RX, 0), rate)
                if alias is None:
                    self.assertEqual(int(np.argmax(power)), bin_of(offset))
                    self.assertAlmostEqual(power[bin_of(offset)], -20, delta=0.2)
                    # No image, and away from the tone's own main lobe no
                    # spur above the scene's noise.
                    self.assertLess(power[bin_of(-offset) - 4:bin_of(-offset) + 5].max(), -80)
                    rest = np.delete(power, range(bin_of(offset) - 8, bin_of(offset) + 9))
                    self.assertLess(rest.max(), -75, "largest spur at bin %d" % rest.argmax())
                else:
                    self.assertLess(power[bin_of(alias) - 4:bin_of(alias) + 5].max(), -85)

    def test_rtl_433_decodes_bursts(self):
        # rtl_433 with all its own defaults (250 kS/s, which the analyzer
        # does not list, and automatic gain), at full scale with no burst
        # lost to clipping, and 30 and 40 dB below it, where only the
        # digital gain lifts the packet to a level its detector takes.
        for level in (0, -30, -40):
            with self.subTest(level=level):
                simulator = self.start("--burst=%d" % level)
                run = subprocess.run(
                    ["rtl_433", "-d", "driver=vexa,addr=127.0.0.1,port=%d" % simulator.port,
                     "-f", "433.92M", "-R", "0", "-X", BURST_DECODER,
                     "-F", "json", "-T", str(RTL_433_SECONDS)],
                    capture_output=True, text=True, timeout=RTL_433_SECONDS + HANG_LIMIT_S)
                self.assertIn("Tuner set to automatic gain", run.stderr)
                self.assertIn("Sample rate set to 250000 S/s", run.stderr)
                # A packet a second; the first and last second may miss one.
                decoded = run.stdout.count(BURST_DATA)
                print("%d dBFS: %d bursts decoded in %d s" % (level, decoded, RTL_433_SECONDS))
                self.assertGreaterEqual(decoded, RTL_433_SECONDS - 2,
                                        run.stdout + run.stderr[-2000:])

    def test_close(self):
        simulator = self.start()
        device = SoapySDR.Device(simulator.args())
        stream = device.setupStream(SOAPY_SDR_RX, SOAPY_SDR_CS16, [0])
        device.activateStream(stream)
        self.assertTrue(simulator.wait_for_log("stream connection from"))
        started = time.monotonic()
        device.closeStream(stream)
        device.close()
        self.assertLess(time.monotonic() - started, CLOSE_LIMIT_S)
        self.assertIn("STREAM_STATE OFF;", simulator.commands())
        self.assertTrue(simulator.wait_for_log("control connection closed"))


if __name__ == "__main__":
    unittest.main()
