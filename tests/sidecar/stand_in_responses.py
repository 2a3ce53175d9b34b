#!/usr/bin/env python3
"""A local stand-in for the Responses API that the Codex CLI streams from.

Usage: stand_in_responses.py SCRIPT_JSON LOG_DIR
Prints the chosen port on stdout (one line), then serves until stdin closes or the
parent dies. SCRIPT_JSON is a list of answers, used one per POST /v1/responses in
order (the last one repeats):
  {"kind": "message", "text": "...", "input_tokens": N, "output_tokens": M,
   "reasoning": true}                       (reasoning: a reasoning item comes first)
  {"kind": "shell", "command": "touch /some/marker"}
  {"kind": "call", "name": "spawn_agent", "arguments": {...}}   (a function call)
  {"kind": "custom_call", "name": "apply_patch", "input": "..."} (a free-form tool call)
  {"kind": "web_search"}                    (a hosted web search call)
  {"kind": "fail", "message": "..."}       (a response.failed event)
  {"kind": "hang"}                          (headers sent, then silence)
Every request body is written to LOG_DIR/request-<n>.json.
"""
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

script = json.load(open(sys.argv[1]))
log_dir = sys.argv[2]
counter = {"n": 0}
lock = threading.Lock()


def sse(handler, event):
    data = json.dumps(event)
    handler.wfile.write(f"event: {event['type']}\ndata: {data}\n\n".encode())
    handler.wfile.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        # Model listings and other lookups: nothing to offer.
        body = b'{"models":[],"data":[]}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        with lock:
            n = counter["n"]
            counter["n"] += 1
        step = script[min(n, len(script) - 1)]
        try:
            body = json.loads(raw)
        except ValueError:
            body = {"unreadable": raw.decode("utf-8", "replace")}
        # Whole or not at all: a test may read the log while a request is arriving.
        path = os.path.join(log_dir, f"request-{n}.json")
        with open(path + ".tmp", "w") as f:
            json.dump({"path": self.path, "body": body}, f)
        os.replace(path + ".tmp", path)
        if not self.path.endswith("/responses"):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        rid = f"resp_{n}"
        sse(self, {"type": "response.created", "response": {"id": rid}})
        kind = step["kind"]
        if kind == "hang":
            time.sleep(3600)
            return
        if kind == "fail":
            sse(self, {"type": "response.failed",
                       "response": {"id": rid, "error": {"code": "server_error",
                                                         "message": step.get("message", "stand-in failure")}}})
            return
        if kind == "message":
            item = {"type": "message", "role": "assistant", "id": f"msg_{n}",
                    "content": [{"type": "output_text", "text": step["text"], "annotations": []}]}
        elif kind == "shell":
            item = {"type": "function_call", "id": f"fc_{n}", "call_id": f"call_{n}",
                    "name": step.get("tool", "exec_command"),
                    "arguments": json.dumps({"cmd": step["command"]})}
        elif kind == "call":
            item = {"type": "function_call", "id": f"fc_{n}", "call_id": f"call_{n}",
                    "name": step["name"], "arguments": json.dumps(step.get("arguments", {}))}
            if "namespace" in step:
                item["namespace"] = step["namespace"]
        elif kind == "custom_call":
            item = {"type": "custom_tool_call", "id": f"ctc_{n}", "call_id": f"call_{n}",
                    "name": step["name"], "input": step["input"]}
        elif kind == "web_search":
            item = {"type": "web_search_call", "id": f"ws_{n}", "status": "completed",
                    "action": {"type": "search", "query": step.get("query", "maltese vat")}}
        else:
            raise SystemExit(f"unknown step kind {kind}")
        index = 0
        if step.get("reasoning"):
            thought = {"type": "reasoning", "id": f"rs_{n}", "encrypted_content": "c3RhbmQtaW4=",
                       "summary": [{"type": "summary_text", "text": "**Weighing** the question"}]}
            sse(self, {"type": "response.output_item.added", "output_index": index, "item": thought})
            sse(self, {"type": "response.output_item.done", "output_index": index, "item": thought})
            index += 1
        sse(self, {"type": "response.output_item.added", "output_index": index, "item": item})
        sse(self, {"type": "response.output_item.done", "output_index": index, "item": item})
        usage = {"input_tokens": step.get("input_tokens", 100),
                 "input_tokens_details": {"cached_tokens": 0},
                 "output_tokens": step.get("output_tokens", 30),
                 "output_tokens_details": {"reasoning_tokens": 0},
                 "total_tokens": step.get("input_tokens", 100) + step.get("output_tokens", 30)}
        sse(self, {"type": "response.completed", "response": {"id": rid, "usage": usage}})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # The test owns this process through a pipe: end when it closes, never outlive it.
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
