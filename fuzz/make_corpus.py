#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<folder>/) from
real simulator traffic.

Runs the back-end simulator with a recording file and the front-end monitor
as its client, then cuts the recording into seeds:
- json_texts, for fuzz_json_reader and fuzz_packet_round_trip: one message
  of each kind the simulator sent (acknowledgements, events, AoA, CL AoA and
  HADM raw results, each kind of malformed raw result), the configuration
  file it wrote, and a few texts with the reader's corner cases;
- router_sessions, for fuzz_router and fuzz_fast_paths: sessions (first byte
  1 = capture saving on, 0 = off, then one message per line): a whole AoA,
  CL AoA and HADM measurement after their enable acknowledgements, the start
  of the mixed stream, the malformed messages, chunks before any enable
  acknowledgement, configuration files replaced between acknowledgements
  ("#config" lines), the CL AoA measurement with the antenna type that makes
  the branch read "antenna", the HADM raw results with four antenna paths
  (tone antenna configuration 7), and the AoA measurement in other layouts
  (some of which the typed readers decline);
- fuzz_utf8: texts at the edges of well-formed UTF-8 (the shortest and
  longest characters of each length, overlong forms, surrogates, code points
  above U+10FFFF, characters cut short), each read whole and in pieces of a
  few sizes (the first byte);
- fuzz_frame_reader: server frames (no simulator needed): messages, control
  frames and every protocol fault of the frame reader's unit tests, each
  whole and cut into reads of a few sizes (the input's first bytes).
The router targets' fixed configuration (fuzz/simulator_configuration.hpp) is
the one the simulator writes, with the save flags as the first byte asks.

Usage: fuzz/make_corpus.py [--build DIR] [--frames-only]
  (DIR holds tools/, default build/; --frames-only writes fuzz_frame_reader's
  and fuzz_utf8's seeds alone)
"""
import argparse
import json
import os
import re
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

CORNER_CASES = [
    b'[NaN, Infinity, -Infinity, -0.0, 1E2, 1.50, 5e-324, 1.7976931348623157e308]',
    b'[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, '
    b'123456789012345678901234567890]',
    b'{"a": 1, "b": 2, "a": 3}',
    b'"\\u00e9\\ud83d\\ude00\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u007f"',
    '{"caf\u00e9": "\u20ac \U0001F600"}'.encode("utf-8"),
    b'[[[[[[[[[[{}]]]]]]]]]]',
    b' true ',
    b'null',
]


def record(build, folder):
    """Runs the simulator for two rounds of every kind and returns (messages, configuration)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    tools = os.path.join(build, "tools")
    recording = os.path.join(folder, "recording.txt")
    configuration = os.path.join(folder, "configuration.json")
    simulator = subprocess.Popen([
        os.path.join(tools, "backend_simulator"), "--port", str(port), "--rate", "0", "--rounds", "2",
        "--duration", "0", "--devices", "2", "--features", "aoa,cl_aoa,hadm", "--malformed-rate", "0.15",
        "--seed", "7", "--record", recording, "--write-config", configuration, "--save-raw", "no"],
        stdout=subprocess.DEVNULL)
    subprocess.run([os.path.join(tools, "frontend_monitor"), "--port", str(port), "--timeout", "20", "--quiet"],
                   stdout=subprocess.DEVNULL, check=False)
    simulator.wait(timeout=20)
    with open(recording, encoding="utf-8") as f:
        messages = f.read().splitlines()
    with open(configuration, encoding="utf-8") as f:
        return messages, f.read()


def command_of(message):
    try:
        document = json.loads(message)
        return document["message"]["command"]
    except (ValueError, KeyError, TypeError):
        return None


def write(corpus, name, data):
    folder = os.path.join(HERE, "corpus", corpus)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data.encode("utf-8") if isinstance(data, str) else data)


def server_frame(first, payload):
    """One frame as a server sends it: first byte as given, shortest length, no mask."""
    if isinstance(payload, str):
        payload = payload.encode("utf-8")
    size = len(payload)
    if size < 126:
        length = bytes([size])
    elif size <= 0xFFFF:
        length = bytes([126]) + size.to_bytes(2, "big")
    else:
        length = bytes([127]) + size.to_bytes(8, "big")
    return bytes([first]) + length + payload


# Server byte streams: the frame reader's unit-test table, and what lies
# between the reader and Beast (close codes, texts cut between frames).
FRAME_STREAMS = {
    "messages": server_frame(0x81, "") + server_frame(0x81, "h\u00e9llo \u20ac") + server_frame(0x82, b"\x01\xff")
                + server_frame(0x81, "x" * 300) + server_frame(0x88, b"\x03\xe8bye"),
    "fragments_and_ping": server_frame(0x01, "frag") + server_frame(0x89, "ping") + server_frame(0x00, "m" * 200)
                          + server_frame(0x00, b"\xe2\x82") + server_frame(0x80, b"\xac") + server_frame(0x8A, ""),
    "text_cut_by_an_empty_last_frame": server_frame(0x01, b"ok \xe2\x82") + server_frame(0x80, b""),
    "close_without_code": server_frame(0x81, "last") + server_frame(0x88, b""),
    "close_1014": server_frame(0x88, b"\x03\xf6"),
    "close_5000": server_frame(0x88, b"\x13\x88"),
    "reserved_bits": server_frame(0xC1, "x"),
    "masked": b"\x81\x81\x00\x00\x00\x00x",
    "length_not_shortest_16": b"\x81\x7e\x00\x7d" + b"x" * 125,
    "length_not_shortest_64": b"\x81\x7f\x00\x00\x00\x00\x00\x00\xff\xff",
    "length_top_bit": b"\x81\x7f\x80\x00\x00\x00\x00\x01\x00\x00",
    "unknown_opcode": server_frame(0x83, "x"),
    "fragmented_ping": server_frame(0x09, "x"),
    "long_ping": server_frame(0x89, "p" * 126),
    "continuation_first": server_frame(0x80, "x"),
    "new_message_inside_one": server_frame(0x01, "a") + server_frame(0x81, "b"),
    "close_of_one_byte": server_frame(0x88, b"\x03"),
    "close_code_not_sendable": server_frame(0x88, b"\x03\xed"),
    "close_reason_not_utf8": server_frame(0x88, b"\x03\xe8\xc3\x28"),
    "text_not_utf8": server_frame(0x81, "ok") + server_frame(0x81, b"\xc3\x28"),
    "text_ends_inside_a_character": server_frame(0x81, b"\xe2\x82"),
    "message_too_big": server_frame(0x81, "x" * 4097),
    "fragments_too_big": server_frame(0x01, "x" * 3000) + server_frame(0x80, "x" * 1097),
}

# Read sizes put before a stream (the first byte counts them): one read, then a few cuts.
FRAME_CUTS = {"whole": b"\x00", "bytes": b"\x01\x00", "threes": b"\x01\x02", "seven_then_one": b"\x02\x06\x00"}


def with_four_paths(text):
    """An HADM raw result of one antenna path with three more of other values."""
    def four(m):
        i, q = m.group(1), m.group(2)
        return ('"ant0Sample": {"i": %s, "q": %s}, "ant1Sample": {"i": %s, "q": %s}, '
                '"ant2Sample": {"i": %s.5, "q": %s}, "ant3Sample": {"i": %s, "q": %s}' % (i, q, q, i, i, q, i, i))
    text = re.sub(r'"ant0Sample": \{"i": (-?\d+), "q": (-?\d+)\}', four, text)
    return text.replace('"numAntennaPaths": 1', '"numAntennaPaths": 4')


def other_layout(text, k):
    """The same raw result in another layout: members around the envelope's,
    every other one compact, every third one with two payload members
    swapped (which the typed readers decline)."""
    text = text.replace('{"identifier"', '{"type": "RTLS_RESPONSE", "identifier"', 1)
    text = text[:-2] + ', "seq": %d}, "last": true}' % k
    if k % 3 == 2:
        text = re.sub(r'"offset": ([^,]+), "channel": ([^,]+),', r'"channel": \2, "offset": \1,', text, count=1)
    if k % 2:
        text = text.replace(', ', ',').replace(': ', ':')
    return text


def write_frame_seeds():
    for name, stream in FRAME_STREAMS.items():
        for cut, prefix in FRAME_CUTS.items():
            write("fuzz_frame_reader", "%s_%s" % (name, cut), prefix + stream)


UTF8_TEXTS = {
    "ascii": b"plain text, nothing else " * 4,
    "every_length": "a \u00e9 \u20ac \U0001F600 \u0080 \u07ff \u0800 \uffff \U00010000 \U0010FFFF".encode(),
    "overlong": b"ok \xc0\xaf \xe0\x80\xaf \xf0\x80\x80\xaf",
    "surrogate": b"ok \xed\xa0\x80 \xed\xbf\xbf",
    "above_10ffff": b"ok \xf4\x90\x80\x80 \xf5\x80\x80\x80",
    "cut_short": "long run of ascii before a cut character \u20ac".encode()[:-1],
    "lone_continuation": b"ok \x80 ok",
    "mixed_long": ("\u00e9t\u00e9 \u2603 \U0001F600 " * 40).encode(),
}
UTF8_PIECES = {"pieces_of_256": b"\xff", "bytes": b"\x00", "threes": b"\x02", "thirty_twos": b"\x1f"}


def write_utf8_seeds():
    for name, text in UTF8_TEXTS.items():
        for cut, first in UTF8_PIECES.items():
            write("fuzz_utf8", "%s_%s" % (name, cut), first + text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
    parser.add_argument("--frames-only", action="store_true")
    args = parser.parse_args()
    write_frame_seeds()
    write_utf8_seeds()
    if args.frames_only:
        return
    with tempfile.TemporaryDirectory() as folder:
        messages, configuration = record(args.build, folder)
    if not messages:
        sys.exit("make_corpus: the simulator sent nothing")

    # One of each kind; messages that are not one valid raw result count as their own kinds.
    by_kind = {}
    for message in messages:
        kind = command_of(message)
        if kind is None or (("RESULT_RAW" in kind) and '"payload": {"' not in message):
            if message in by_kind.values():
                continue
            kind = "malformed_%d" % len([k for k in by_kind if k.startswith("malformed")])
        by_kind.setdefault(kind, message)
    for kind, message in by_kind.items():
        write("json_texts", "traffic_%s.json" % kind.lower(), message)
    write("json_texts", "configuration.json", configuration)
    for i, text in enumerate(CORNER_CASES):
        write("json_texts", "corner_%02d.json" % i, text)

    acks = [m for m in messages if command_of(m) in ("RTLS_CMD_AOA_ENABLE", "RTLS_CMD_CL_AOA_ENABLE",
                                                      "RTLS_CMD_HADM_ENABLE")]

    def key_of(message, handle_key):
        try:
            document = json.loads(message)
            return document["identifier"], document["message"]["payload"][handle_key]
        except (ValueError, KeyError, TypeError):
            return None

    def one_measurement(command, handle_key):
        chunks = [m for m in messages if command_of(m) == command and key_of(m, handle_key)]
        key = key_of(chunks[0], handle_key)
        return [m for m in chunks if key_of(m, handle_key) == key][:20]

    aoa = one_measurement("RTLS_CMD_AOA_RESULT_RAW", "connHandle")
    cl_aoa = one_measurement("RTLS_CMD_CL_AOA_RESULT_RAW", "syncHandle")
    hadm = [m for m in messages if command_of(m) == "RTLS_CMD_HADM_RESULT_RAW" and '"payload": {"' in m][:8]
    malformed = [m for k, m in by_kind.items() if k.startswith("malformed")]
    other_configuration = configuration.replace('"aoa_sampling_control": 1', '"aoa_sampling_control": 0')
    sessions = {
        "aoa_saving": ["1"] + acks + aoa,
        "cl_aoa": ["0"] + acks + cl_aoa,
        "hadm_saving": ["1"] + acks + hadm,
        "stream_start": ["0"] + messages[:45],
        "malformed": ["0"] + acks + malformed + aoa[:2],
        "before_enable": ["0"] + aoa[:10] + hadm[:2],
        "configuration_replaced": ["1"] + acks + aoa[:10] + ["#config " + other_configuration] + acks[:1] + aoa[10:]
                                  + ["#config {\"aoa_parameters\": 5}", acks[0], "#config not json"] + acks,
    }
    triangular = configuration.replace('"cl_aoa_ant_type": "linear_4"', '"cl_aoa_ant_type": "lumarq_aoa_triangular_ant"')
    sessions["cl_aoa_triangular"] = ["0", "#config " + triangular] + acks + cl_aoa
    four_paths = configuration.replace('"toneAntennaConfigId": 0', '"toneAntennaConfigId": 7')
    sessions["hadm_four_paths"] = ["0", "#config " + four_paths] + acks + [with_four_paths(m) for m in hadm]
    sessions["other_layouts"] = ["1"] + acks + [other_layout(m, k) for k, m in enumerate(aoa)]
    for name, lines in sessions.items():
        write("router_sessions", name + ".txt", lines[0] + "\n".join(lines[1:]))


if __name__ == "__main__":
    main()
