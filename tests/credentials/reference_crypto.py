#!/usr/bin/env python3
"""Independent reference for the device-key tests, on Python's `cryptography`.

Reads one JSON array of requests on standard input and writes one JSON array of
answers on standard output, in the same order. Byte values travel as standard Base64.

  {"op": "verify", "public_b64", "message_b64", "signature_b64"} -> {"ok": bool}
  {"op": "seal", "device_public_b64", "plaintext_b64",
   optional "ephemeral_private_b64", "nonce_b64", "aad_b64", "prefix_b64"}
      -> {"envelope_b64", "ephemeral_public_b64"}
  {"op": "seal_raw_ephemeral", "device_public_b64", "ephemeral_public_b64",
   "shared_b64", "plaintext_b64", "nonce_b64"} -> {"envelope_b64"}
      (for ephemeral keys no private key exists for: the caller supplies the secret)
"""
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.exceptions import InvalidSignature

CONTEXT = b"norva-task-envelope-v1"
RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text, validate=True)


def derive(shared, ephemeral_public, device_public):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None,
                info=CONTEXT + ephemeral_public + device_public).derive(shared)


def verify(req):
    key = Ed25519PublicKey.from_public_bytes(unb64(req["public_b64"]))
    try:
        key.verify(unb64(req["signature_b64"]), unb64(req["message_b64"]))
        return {"ok": True}
    except InvalidSignature:
        return {"ok": False}


def seal(req):
    device_public = unb64(req["device_public_b64"])
    if "ephemeral_private_b64" in req:
        ephemeral = X25519PrivateKey.from_private_bytes(unb64(req["ephemeral_private_b64"]))
    else:
        ephemeral = X25519PrivateKey.generate()
    ephemeral_public = ephemeral.public_key().public_bytes(*RAW)
    shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(device_public))
    key = derive(shared, ephemeral_public, device_public)
    nonce = unb64(req["nonce_b64"]) if "nonce_b64" in req else os.urandom(12)
    aad = unb64(req["aad_b64"]) if "aad_b64" in req else b"A1"
    prefix = unb64(req["prefix_b64"]) if "prefix_b64" in req else b"A1"
    sealed = AESGCM(key).encrypt(nonce, unb64(req["plaintext_b64"]), aad)
    return {"envelope_b64": b64(prefix + ephemeral_public + nonce + sealed),
            "ephemeral_public_b64": b64(ephemeral_public)}


def seal_raw_ephemeral(req):
    device_public = unb64(req["device_public_b64"])
    ephemeral_public = unb64(req["ephemeral_public_b64"])
    key = derive(unb64(req["shared_b64"]), ephemeral_public, device_public)
    nonce = unb64(req["nonce_b64"])
    sealed = AESGCM(key).encrypt(nonce, unb64(req["plaintext_b64"]), b"A1")
    return {"envelope_b64": b64(b"A1" + ephemeral_public + nonce + sealed)}


OPS = {"verify": verify, "seal": seal, "seal_raw_ephemeral": seal_raw_ephemeral}


def main():
    requests = json.load(sys.stdin)
    json.dump([OPS[r["op"]](r) for r in requests], sys.stdout)


if __name__ == "__main__":
    main()
