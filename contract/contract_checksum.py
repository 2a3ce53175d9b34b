#!/usr/bin/env python3
"""Computes and checks contract_checksum_sha256 of the desktop contract manifest.

The checksum is the lower-case SHA-256 of the document without that member, written
as compact JSON (no blanks, keys sorted, non-ASCII characters as themselves, UTF-8).
The file itself must be in its canonical form: two-space indentation, sorted keys,
no line feed at the end.

  contract_checksum.py --write [FILE]   recompute the checksum and rewrite the file
  contract_checksum.py --check [FILE]   exit 1 when the file or its checksum drifted
"""
import hashlib
import json
import pathlib
import sys

DEFAULT = pathlib.Path(__file__).resolve().parent / "desktop-contract-manifest.json"
MEMBER = "contract_checksum_sha256"


def reject_duplicates(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise ValueError("duplicate key")
    return dict(pairs)


def checksum(doc):
    rest = {k: v for k, v in doc.items() if k != MEMBER}
    compact = json.dumps(rest, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(compact.encode("utf-8")).hexdigest()


def canonical(doc):
    return json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False)


def main(argv):
    if len(argv) not in (2, 3) or argv[1] not in ("--write", "--check"):
        print(__doc__, file=sys.stderr)
        return 2
    path = pathlib.Path(argv[2]) if len(argv) == 3 else DEFAULT
    text = path.read_bytes().decode("utf-8")
    doc = json.loads(text, object_pairs_hook=reject_duplicates)
    if not isinstance(doc, dict):
        print(f"{path}: the manifest must be one JSON object", file=sys.stderr)
        return 1
    expected = checksum(doc)
    if argv[1] == "--write":
        doc[MEMBER] = expected
        path.write_bytes(canonical(doc).encode("utf-8"))
        print(expected)
        return 0
    ok = True
    if doc.get(MEMBER) != expected:
        print(f"{path}: {MEMBER} is {doc.get(MEMBER)!r}, the content gives {expected}", file=sys.stderr)
        ok = False
    if text != canonical(doc):
        print(f"{path}: not in canonical form (2-space indent, sorted keys, no final line feed)", file=sys.stderr)
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
