#!/usr/bin/env python3
"""Writes typed_canonical.json: values of the typed canonical encoding with their token
text and SHA-256, computed here independently of both programs that read the file.

Run: python3 tests/vectors/typed_canonical_generate.py > tests/vectors/typed_canonical.json

With --encode it reads a JSON array of values on standard input and prints a JSON array
with the encoding text of each (the web UI's randomized test compares against it).

Each value is kept in the file exactly as written below, so number spellings such as
1.0, 1e0 and -0 reach the readers unchanged."""
import hashlib
import json
import math
import struct
import sys

VALUES = [
    '{}', '[]', '""', 'null', 'true', 'false',
    '1', '1.0', '1e0', '0.5', '-1', '0.1', '-0', '0', '-0.0', '0.0',
    '9007199254740991', '-9007199254740991', '9007199254740991.5e-1', '1.5e-300', '-2.5e-308', '5e-324',
    '4503599627370495.5', '123456789', '18446744073709551615e-10',
    '"\u00e9"', '"A"', '"\\u0041"', '"\\"\\\\/\\n\\u0000"', '"\U0001f600"', '"\u20ac \\t"',
    '{"b": [1, true], "a": null}', '{"a": null, "b": [1.0, true]}',
    '{"a": 1, "ab": 2, "B": 3, "\u00e9": 4}', '{"\u00e9": 4, "ab": 2, "a": 1, "B": 3}',
    '{"": "", "a": {}, "aa": []}', '[[], [[]], {"x": [null, false, "x"]}]',
    '{"output": [{"type": "message", "content": [{"type": "output_text", "text": "18%"}]}], '
    '"usage": {"input_tokens": 321, "output_tokens": 45}, "model": "gpt-5.6-sol", "status": "completed"}',
]


def encode(v):
    if v is None:
        return "n"
    if v is True:
        return "t"
    if v is False:
        return "f"
    if isinstance(v, (int, float)):
        d = float(v)
        if not math.isfinite(d) or (d == math.trunc(d) and abs(d) > 9007199254740991):
            raise ValueError("refused number")
        if d == 0:
            d = 0.0
        return "d" + struct.pack(">d", d).hex()
    if isinstance(v, str):
        b = v.encode("utf-8")
        return "s%d:%s" % (len(b), b.hex())
    if isinstance(v, list):
        return "a%d:" % len(v) + "".join(encode(x) for x in v)
    if isinstance(v, dict):
        keys = sorted(v.keys(), key=lambda k: k.encode("utf-8"))
        return "o%d:" % len(v) + "".join(encode(k) + encode(v[k]) for k in keys)
    raise TypeError(type(v))


def main():
    lines = []
    for text in VALUES:
        token = encode(json.loads(text))
        digest = hashlib.sha256(token.encode("ascii")).hexdigest()
        lines.append('  {"value": %s, "text": %s, "sha256": "%s"}' % (text, json.dumps(token), digest))
    print("[\n" + ",\n".join(lines) + "\n]")


if __name__ == "__main__":
    if sys.argv[1:] == ["--encode"]:
        print(json.dumps([encode(value) for value in json.load(sys.stdin)]))
    else:
        main()
