#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into corpus/<target>/.

The seeds are small, meaningful inputs: well-formed traffic, the refusals
the connector must make, and absurd lengths and rates. libFuzzer mutates
them; the replay tests run each one under every build. Run again after
changing a seed; it rewrites the files it owns and leaves others alone.
"""

import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

BYTE_ORDER_MARK = 0x55AA
U32_MAX = 0xFFFFFFFF


def write(target, name, data):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as seed:
        seed.write(data)


# Control replies: status lines, the device-information line, list replies.
# The first byte picks the sequence state the replies answer (an index into
# CONTROL_STATES), the second is the segment size (0: as much as the receive
# buffer takes); each seed is written once for every state it is meant for.
CONTROL_STATES = ["newline", "stream_state", "device_info", "rbw_list", "rl_list", "ready",
                  "tuning"]


def control_seeds():
    device_info = b'"Vexa 6G","1.0","SN1234",a,b,c,d,e,0;\n'
    rbw_list = b'2,\n"400 kHz",400000,\n"1 MHz",1000000,\n0;\n'
    rl_list = b'3,\n"-20 dBm",-20,\n"-10 dBm",-10,\n"0 dBm",0,\n0;\n'
    startup = b"0;\n0;\n" + device_info + b"0;\n0;\n" + rbw_list + rl_list + b"0;\n0;\n"
    lists = ["rbw_list", "rl_list"]
    # name: (states, segment size, replies)
    seeds = {
        # From the first reply to the stream connection.
        "startup": (["newline"], 0, startup),
        "startup_segments_of_5": (["newline"], 5, startup),
        "status_codes": (["newline", "stream_state", "tuning"], 0,
                         b"0;\n  -7;\r\n3;\n0\n;\n+5;\n 1 2;\n"),
        # 40 bytes: the status cap splits it, the rest is a line of its own.
        "status_long": (["newline"], 0, b"0" * 38 + b";\n"),
        "device_info": (["device_info"], 0, device_info + b"0;\n"),
        "device_info_odd": (["device_info"], 0,
                            b'",x,"",a,b,c,d,e,-3;\n"a\x00b","1","s,n",a,b,c,d,e,0;\n'),
        "list_replies": (lists, 3, rbw_list + rl_list),
        "list_edges": (lists, 0,
                       b'-1,\n0,\n0;\n1,\n"",1e40,\n5;\n2147483647,\n"x",nan,\n"y",-0.5,\n'),
        "list_long_entry": (lists, 0, b'1,\n"' + b"w" * 70 + b'",1,\n0;\n'),
        # The first eight reply bytes feed the tuning formatter: the largest
        # frequency and float; the status lines after them answer the tuning
        # commands.
        "tuning_extremes": (["tuning"], 0, struct.pack("<If", U32_MAX, -3.4028234663852886e38)
                            + b"\n0;\n0;\n0;\n"),
        # Bounds: the largest list, one entry more, an absurd count.
        "list_largest": (lists, 0, b"1024,\n" + b'"1 Hz",1,\n' * 1024 + b"0;\n"),
        "list_over_bound": (lists, 0, b"1025,\n" + b'"1 Hz",1,\n' * 8 + b"0;\n"),
        "list_count_int_max": (lists, 0, b"2147483647,\n" + b'"1 Hz",1,\n' * 64),
        # A line that fills the receive buffer without a line feed, and one
        # just short of it that ends in time.
        "line_over_bound": (["newline", "ready"], 0, b"0" * (64 * 1024 + 100)),
        "line_over_bound_segments": (["newline", "ready"], 0xFF,
                                     b"0;\n" + b"x" * (64 * 1024 + 10)),
        "line_at_bound": (["device_info", "ready"], 0, b"x" * (64 * 1024 - 1) + b"\n0;\n"),
        # Stray lines of every length while no command is outstanding.
        "stray_lines": (["ready"], 7, b"0;\n" + b"y" * 5000 + b"\n\n;\n" + b"z" * 4095 + b"\n"),
    }
    for name, (states, segment, replies) in seeds.items():
        for state in states:
            label = name if len(states) == 1 else name + "_" + state
            write("control_reply", label, bytes([CONTROL_STATES.index(state), segment]) + replies)


def header(sample_count, sample_size=4, packet_type=1, context_size=52,
           byte_order=BYTE_ORDER_MARK, version=1):
    data = bytearray(32)
    struct.pack_into("<HHH", data, 0, byte_order, version, packet_type)
    struct.pack_into("<III", data, 16, context_size, sample_count, sample_size)
    return bytes(data)


def context(sample_rate, sample_format=2):
    data = bytearray(52)
    struct.pack_into("<H", data, 16, sample_format)
    struct.pack_into("<f", data, 24, sample_rate)
    return bytes(data)


def samples(count, first=0):
    return b"".join(struct.pack("<hh", (first + i) * 300 - 8000, 8000 - (first + i) * 300)
                    for i in range(count))


def iq_packet(count, rate, body=None):
    return header(count) + context(rate) + (samples(count) if body is None else body)


# Stream: the first byte is the segment size (0: all at once).
def stream_seeds():
    # 400 samples/s: 20 samples per block, so short inputs fill blocks.
    rate = 400.0
    seeds = {
        "iq_whole": b"\x00" + iq_packet(50, rate),
        "iq_segments_of_7": b"\x07" + iq_packet(30, rate),
        # Same rate continues the block; a new rate drops the partial block.
        "iq_rate_change": b"\x00" + iq_packet(15, rate) + iq_packet(15, rate)
        + iq_packet(12, 200.0),
        "skip_then_iq": b"\x00" + header(3, sample_size=2, packet_type=7, context_size=10)
        + b"\xEE" * 16 + iq_packet(20, rate),
        "skip_format": b"\x05" + header(4) + context(rate, sample_format=1) + b"\xEE" * 16
        + iq_packet(20, rate),
        "iq_fractional_rate": b"\x00" + iq_packet(10, 400.5) + iq_packet(10, 400.5),
        "wrong_byte_order": b"\x00" + header(1, byte_order=0xAA55),
        "wrong_version": b"\x00" + header(1, version=2),
        "wrong_context_size": b"\x00" + header(1, context_size=48),
        "wrong_sample_size": b"\x00" + header(1, sample_size=8) + context(rate),
        # Absurd lengths: the reader must neither hang nor read past its input.
        "iq_huge_count": b"\x00" + header(U32_MAX) + context(rate) + samples(25),
        "skip_huge_context": b"\x00" + header(0, packet_type=3, context_size=U32_MAX)
        + b"\xEE" * 40,
        "skip_format_huge": b"\x00" + header(U32_MAX, sample_size=U32_MAX)
        + context(rate, sample_format=9) + b"\xEE" * 40,
        "skip_huge_body": b"\x00" + header(U32_MAX, sample_size=U32_MAX, packet_type=3,
                                           context_size=U32_MAX) + b"\xEE" * 40,
    }
    # Absurd rates: none may reach an undefined conversion or a zero block.
    for label, bad_rate in [("nan", math.nan), ("inf", math.inf), ("negative", -400.0),
                            ("below_one_sample", 19.5), ("one_sample", 20.0),
                            ("int_limit", 2147483648.0), ("huge", 1e30)]:
        seeds["rate_" + label] = b"\x00" + iq_packet(4, bad_rate)
    for name, data in seeds.items():
        write("stream_reader", name, data)
    return seeds


# The SoapySDR module: the stream seeds as they are (a first byte below 0x80
# is the segment size), and control replies after 0x80, answering the
# module's start-up, a list query that gives up at once, a tuning command
# and the stream switched on.
def module_seeds(stream):
    device_info = b'"Vexa 6G","1.0","SN1234",a,b,c,d,e,0;\n'
    rbw_list = b'2,\n"400 kHz",400000,\n"1 MHz",1000000,\n0;\n'
    rl_list = b'3,\n"-20 dBm",-20,\n"-10 dBm",-10,\n"0 dBm",0,\n0;\n'
    before_lists = b"0;\n0;\n" + device_info + b"0;\n0;\n"
    # Longer than the client reads ahead (up to 256 bytes a read), so that
    # part of it is still to come when a query gives up at once.
    long_list = (b"20,\n" + b"".join(b'"%d dBm",%d,\n' % (level, level)
                                     for level in range(-95, 5, 5)) + b"0;\n")
    seeds = dict(("stream_" + name, data) for name, data in stream.items())
    seeds.update({
        "control_startup": b"\x80" + before_lists + rbw_list + rl_list + b"0;\n0;\n0;\n",
        "control_refused": b"\x80" + b"0;\n-3;\n",
        "control_device_info_refused": b"\x80" + b"0;\n0;\n" + device_info.replace(b",0;", b",5;"),
        "control_empty_lists": b"\x80" + before_lists + b"0,\n0;\n0,\n0;\n0;\n0;\n0;\n",
        "control_list_too_long": b"\x80" + before_lists + b"100000,\n",
        "control_list_malformed": b"\x80" + before_lists + b'1,\n"400 kHz",x,\n0;\n',
        "control_line_over_bound": b"\x80" + b"0" * 200 + b";\n",
        "control_cut_short": b"\x80" + before_lists + rbw_list[:20],
        # The query given no time after the start-up: its reply comes
        # after it gave up, before those of the commands that follow.
        "control_owed_list": b"\x80" + before_lists + rbw_list + rl_list + b"0;\n" + long_list
        + b"0;\n0;\n",
    })
    for name, data in seeds.items():
        write("module", name, data)


def rtl_command(code, parameter):
    return struct.pack(">BI", code, parameter)


# RTL-TCP client commands: 5-byte frames, a trailing partial frame.
def rtl_seeds():
    seeds = {
        "set_frequency": rtl_command(0x01, 100000000),
        "if_stage_gain": rtl_command(0x06, 0x0001FF9C),
        "unknown_codes": rtl_command(0x00, 0) + rtl_command(0x0E, 1) + rtl_command(0xFF, U32_MAX),
        "every_code": b"".join(rtl_command(code, U32_MAX) for code in range(0x01, 0x0E)),
        "partial_frame": rtl_command(0x02, 2048000) + b"\x01\x05\xF5",
        # A flood of one command between others: logged once and counted.
        "gain_flood": rtl_command(0x04, 496) * 300 + rtl_command(0x05, 0)
        + rtl_command(0x04, 496) * 3,
        "frequency_flood": rtl_command(0x01, 433920000) * 200 + rtl_command(0x01, 868000000),
    }
    for name, data in seeds.items():
        write("rtl_command", name, data)


if __name__ == "__main__":
    control_seeds()
    module_seeds(stream_seeds())
    rtl_seeds()
