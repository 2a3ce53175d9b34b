#!/usr/bin/env python3
"""Recomputes a capability receipt file without the program's code.

Usage: capability_receipt_reference.py RECEIPT.json
Prints one JSON object: the payload digest recomputed from the file's members, whether
the file is exactly the pretty form of its members, and the receipt_id parts.
"""
import hashlib
import json
import sys

with open(sys.argv[1], "rb") as f:
    raw = f.read()
receipt = json.loads(raw.decode("utf-8"))
pretty = json.dumps(receipt, indent=2, ensure_ascii=False, sort_keys=True).encode("utf-8")
payload = dict(receipt)
payload.pop("receipt_payload_sha256")
payload.pop("receipt_id")
text = json.dumps(payload, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
millis, kind_and_prefix = receipt["receipt_id"].split("-", 1)
kind, prefix = kind_and_prefix.rsplit("-", 1)
print(json.dumps({
    "payload_sha256": hashlib.sha256(text).hexdigest(),
    "file_is_pretty_form": raw == pretty,
    "keys_in_file_order": list(json.loads(raw.decode("utf-8"), object_pairs_hook=lambda p: [k for k, _ in p])),
    "id_millis": millis,
    "id_kind": kind,
    "id_prefix": prefix,
}))
