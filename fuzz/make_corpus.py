#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/).

The seeds are back-end traffic of the kind the simulator sends: enable
acknowledgements, complete AoA (624 samples, 20 chunks) and CL AoA (180
samples, 6 chunks) measurements, a complete two-sided HADM procedure, a
configuration file, and a few texts with the reader's corner cases.
Deterministic: running it again gives the same files.
Usage: fuzz/make_corpus.py
"""
import json
import math
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20240307)


def envelope(command, identifier, payload):
    return json.dumps({"type": "RTLS_RESPONSE", "identifier": identifier,
                       "message": {"originator": "Nwp", "command": command, "payload": payload}},
                      separators=(",", ":"))


def enable_ack(command):
    return json.dumps({"type": "RTLS_RESPONSE", "identifier": "01:AB:23:CD:45:EF",
                       "message": {"originator": "Nwp", "command": command, "payload": {"status": "RTLS_SUCCESS"}}},
                      separators=(",", ":"))


def iq_samples(count):
    return [{"i": rng.randint(-128, 127), "q": rng.randint(-128, 127)} for _ in range(count)]


def aoa_chunks(command, handle_key, handle, identifier, total, channel):
    chunks = []
    for offset in range(0, total, 32):
        payload = {handle_key: handle, "rssi": -55 - rng.randint(0, 10), "antenna": 1 + offset // 32 % 2,
                   "channel": channel, "offset": offset, "samplesLength": total,
                   "samples": iq_samples(min(32, total - offset))}
        chunks.append(envelope(command, identifier, payload))
    return chunks


def hadm_tone(index, role):
    freq = 2402 + index
    rtt = 20 + rng.randint(0, 6) + (0.5 if role == "HADM_REFLECTOR" else 0)
    return {"freq": freq, "status": "PACKET_CORRECTLY_RECEIVED" if index % 17 else "ONE_OR_MORE_BIT_ERROR",
            "pkRssi": -60 - rng.randint(0, 15), "pkRttTicks": rtt,
            "dcOffset": {"i": rng.randint(-20, 20), "q": rng.randint(-20, 20)},
            "ant0Sample": {"i": round(rng.uniform(-1, 1), 4), "q": round(rng.uniform(-1, 1), 4)}}


def hadm_procedure(identifier, total=80, per_message=40):
    messages = []
    for role in ("HADM_INITIATOR", "HADM_REFLECTOR"):
        for offset in range(0, total, per_message):
            payload = {"connHandle": 0, "offset": offset, "samplesLength": total, "role": role,
                       "numAntennaPaths": 1,
                       "samples": [hadm_tone(offset + k, role) for k in range(min(per_message, total - offset))]}
            messages.append(envelope("RTLS_CMD_HADM_RESULT_RAW", identifier, payload))
    return messages


CONFIGURATION = json.dumps({
    "aoa_parameters": {"aoa_raw_analyze_algo": "music", "aoa_algo_search_speed": 2,
                       "aoa_ant_type": "lumarq_aoa_triangular_ant", "aoa_save_raw_data": "yes",
                       "aoa_orvix": {"aoa_sampling_control": 33, "aoa_slot_durations": 2, "aoa_sample_rate": 4}},
    "cl_aoa_parameters": {"cl_aoa_raw_analyze_algo": "mvdr", "cl_aoa_algo_search_speed": 1.5,
                          "cl_aoa_ant_type": "linear_ant", "cl_aoa_save_raw_data": "No",
                          "cl_aoa_config": {"cl_aoa_sampling_control": 0, "cl_aoa_slot_durations": 2,
                                            "cl_aoa_sample_rate": 4}},
    "hadm_parameters": {"hadm_config": {"toneAntennaConfigId": 0}, "hadm_raw_analyze_algo": "vennic",
                        "hadm_save_raw_data": "yes"},
    "unused_section": {"ports": [1, 2, 3]}})

AOA_ID = "01:AB:23:CD:45:EF"
CL_ID = "80:6F:B0:EE:B1:22"
HADM_ID = "A4:C1:38:0D:11:F0"

aoa = aoa_chunks("RTLS_CMD_AOA_RESULT_RAW", "connHandle", 0, AOA_ID, 624, 37)
cl_aoa = aoa_chunks("RTLS_CMD_CL_AOA_RESULT_RAW", "syncHandle", 3, CL_ID, 180, 12)
hadm = hadm_procedure(HADM_ID)
acks = [enable_ack(c) for c in ("RTLS_CMD_AOA_ENABLE", "RTLS_CMD_CL_AOA_ENABLE", "RTLS_CMD_HADM_ENABLE")]
other = [json.dumps({"type": "RTLS_EVENT", "message": {"originator": "Nwp", "command": "RTLS_EVT_CONN_INFO",
                                                       "payload": {"connHandle": 0, "rssi": -61, "channel": 12}}}),
         "", "not json at all", '{"identifier":"x","message":{"payload":{}},"kind":"RESULT_RAW"}']
corner = ['[NaN, Infinity, -Infinity, -0.0, 1E2, 1.50, 5e-324, 1.7976931348623157e308]',
          '[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809, 123456789012345678901234567890]',
          '{"a": 1, "b": 2, "a": 3}', '"\\u00e9\\ud83d\\ude00\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\\u007f"',
          '{"caf\xc3\xa9": "\xe2\x82\xac \xf0\x9f\x98\x80"}', '[[[[[[[[[[{}]]]]]]]]]]', ' true ', 'null']


def write(target, name, text):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(text.encode("utf-8") if isinstance(text, str) else text)


for target in ("fuzz_json_reader", "fuzz_packet_round_trip"):
    for i, text in enumerate([aoa[0], aoa[-1], cl_aoa[0], hadm[0], hadm[-1], acks[0], other[0], CONFIGURATION]):
        write(target, "traffic_%02d.json" % i, text)
    for i, text in enumerate(corner):
        write(target, "corner_%02d.json" % i, text.encode("latin-1"))

# Router sessions: first byte 1 = capture saving on, 0 = off; one message per line.
sessions = {
    "aoa_saving": ["1", acks[0]] + aoa,
    "cl_aoa_out_of_order": ["0", acks[1]] + cl_aoa[3:] + cl_aoa[:3],
    "hadm_procedure": ["1", acks[2]] + hadm,
    "mixed": ["0"] + acks + aoa[:5] + hadm[:2] + cl_aoa + hadm[2:] + aoa[5:] + other,
    "before_enable": ["0"] + aoa + cl_aoa[:2] + hadm[:1],
    "configuration_replaced": ["1", acks[0], "#config " + CONFIGURATION.replace("33", "1"), acks[0]] + aoa[:10]
                              + ["#config {\"aoa_parameters\": 5}", acks[0], "#config not json", acks[2]] + aoa[10:],
}
for name, lines in sessions.items():
    write("fuzz_router", name + ".txt", lines[0] + "\n".join(lines[1:]))
