#!/usr/bin/env python3
"""An independent typed canonical encoder for the web UI's randomized test.

Reads a JSON array of values on standard input and prints a JSON array with the
encoding text of each value.
"""
import json
import struct
import sys


def encode(value):
    if value is None:
        return "n"
    if value is True:
        return "t"
    if value is False:
        return "f"
    if isinstance(value, (int, float)):
        number = float(value)
        if number == 0:
            number = 0.0
        return "d" + struct.pack(">d", number).hex()
    if isinstance(value, str):
        data = value.encode("utf-8")
        return "s%d:%s" % (len(data), data.hex())
    if isinstance(value, list):
        return "a%d:" % len(value) + "".join(encode(item) for item in value)
    members = sorted(value.items(), key=lambda member: member[0].encode("utf-8"))
    return "o%d:" % len(members) + "".join(encode(key) + encode(item) for key, item in members)


print(json.dumps([encode(value) for value in json.load(sys.stdin)]))
