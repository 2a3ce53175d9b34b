#!/usr/bin/env python3
"""A loopback HTTPS server for connector tests.

At start it makes a throw-away CA and a server certificate for 127.0.0.1/localhost
(written to <dir>/ca.pem, the CA only), listens on 127.0.0.1 on a free port and prints
that port on its first output line. Each request is appended to <dir>/requests.jsonl
(method, target, header lines in order, body in Base64). The answer follows
<dir>/plan.json, read again for every request:

  status           int, default 200
  reason           text, default "OK"
  headers          [[name, value], ...] sent after the status line
  body             text, or body_b64 (bytes), or fill: {"size": n, "prefix": text}
                   (prefix padded with blanks to n bytes)
  content_length   "auto" (default), an int to declare (it may lie), or null (none;
                   the connection close ends the body)
  stall_before_head / stall_after_head / stall_after_bytes: seconds to sleep at that
                   point (stall_after_bytes sleeps after the first 16 body bytes)
  hold             a file name: the answer waits until <dir>/<name> exists (at most
                   120 s), so a test holds requests and lets them go together
  models_route     {"suffix": text}: a GET of "/v1/models/<segment>" is answered 200
                   with a model entry whose id is the percent-decoded segment followed
                   by the suffix; every other request follows the rest of the plan
"""
import base64
import datetime
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress


def make_certificates(folder):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "norva test CA")])
    ca = (x509.CertificateBuilder()
          .subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                       crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .sign(ca_key, hashes.SHA256()))
    pem = lambda c: c.public_bytes(serialization.Encoding.PEM)
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(pem(ca))
    with open(os.path.join(folder, "server.pem"), "wb") as f:
        f.write(pem(cert))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


FOLDER = sys.argv[1]
LOG_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        entry = {"method": self.command, "target": self.path, "version": self.request_version,
                 "headers": [[k, v] for k, v in self.headers.raw_items()],
                 "body_b64": base64.b64encode(body).decode()}
        with LOG_LOCK, open(os.path.join(FOLDER, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")
        try:
            with open(os.path.join(FOLDER, "plan.json")) as f:
                plan = json.load(f)
        except (OSError, ValueError):
            plan = {"status": 500, "body": "no plan"}

        route = plan.get("models_route")
        if route is not None and self.command == "GET" and self.path.startswith("/v1/models/"):
            segment = urllib.parse.unquote_to_bytes(self.path[len("/v1/models/"):]).decode("utf-8")
            entry = {"id": segment + route.get("suffix", ""), "object": "model", "created": 1767225600,
                     "owned_by": "openai"}
            plan = {"status": 200, "headers": [["Content-Type", "application/json"]], "body": json.dumps(entry)}

        if "body_b64" in plan:
            data = base64.b64decode(plan["body_b64"])
        elif "fill" in plan:
            prefix = plan["fill"].get("prefix", "").encode()
            data = prefix + b" " * (plan["fill"]["size"] - len(prefix))
        else:
            data = plan.get("body", "").encode()

        hold = plan.get("hold")
        if hold:
            gate = os.path.join(FOLDER, hold)
            deadline = time.monotonic() + 120
            while not os.path.exists(gate) and time.monotonic() < deadline:
                time.sleep(0.01)
        time.sleep(plan.get("stall_before_head", 0))
        head = "HTTP/1.1 %d %s\r\n" % (plan.get("status", 200), plan.get("reason", "OK"))
        for name, value in plan.get("headers", []):
            head += "%s: %s\r\n" % (name, value)
        declared = plan.get("content_length", "auto")
        if declared == "auto":
            head += "Content-Length: %d\r\n" % len(data)
        elif declared is not None:
            head += "Content-Length: %d\r\n" % declared
        head += "Connection: close\r\n\r\n"
        self.close_connection = True
        try:
            self.wfile.write(head.encode())
            self.wfile.flush()
            time.sleep(plan.get("stall_after_head", 0))
            if plan.get("stall_after_bytes"):
                self.wfile.write(data[:16])
                self.wfile.flush()
                time.sleep(plan["stall_after_bytes"])
                data = data[16:]
            self.wfile.write(data)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    do_POST = handle_any
    do_GET = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    make_certificates(FOLDER)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(FOLDER, "server.pem"))
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
