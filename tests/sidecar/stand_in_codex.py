#!/usr/bin/python3
"""A stand-in for the Codex CLI, placed as "codex" beside a copy of the sidecar.

It reads its script from $CODEX_HOME/stand-in-cli.json:
  {"app_servers": [server, ...]}   one per start of "app-server" (the last repeats)
  server: {"turns": [turn, ...]}   one per turn/start (the last repeats)
  turn: {"reply": line, "events": [line, ...], "answer": text,
         "input_tokens": N, "output_tokens": M, "flood": true}
A line is a JSON value (sent compact) or a string (sent as it stands); "$ID" in it
becomes the turn/start request's id and "$TURN" the turn's id. Without "reply" the
turn/start is answered as the real CLI does; "events" come next, then (unless "answer"
is null) the answer: an agentMessage item, the thread's token usage and turn/completed.
With "flood" it stops reading its input after the events and sends server requests
without end instead, so that the client's answers to them fill the pipe.
"debug models --bundled" prints a small catalog; "login status" succeeds.
Every start is appended to $CODEX_HOME/stand-in-cli-starts.jsonl.
"""
import json
import os
import sys

home = os.environ.get("CODEX_HOME", ".")
with open(os.path.join(home, "stand-in-cli.json")) as f:
    script = json.load(f)

args = []
argv = sys.argv[1:]
settings = []
i = 0
while i < len(argv):
    if argv[i] == "-c" and i + 1 < len(argv):
        settings.append(argv[i + 1])
        i += 2
        continue
    args.append(argv[i])
    i += 1

starts_file = os.path.join(home, "stand-in-cli-starts.jsonl")
with open(starts_file, "a") as f:
    f.write(json.dumps({"args": args, "settings": settings}) + "\n")


def out(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


if args[:2] == ["debug", "models"]:
    out(json.dumps({"models": [{"slug": "gpt-5.6-sol", "tool_mode": "code_mode_only", "multi_agent_version": "v2",
                                "experimental_supported_tools": ["clock"]}]}))
    sys.exit(0)
if args[:1] == ["--version"]:
    out("codex-cli 0.169.0")
    sys.exit(0)
if args[:1] == ["login"]:
    sys.exit(0)
if args[:1] != ["app-server"]:
    sys.exit(2)

with open(starts_file) as f:
    server_index = sum(1 for line in f if json.loads(line)["args"][:1] == ["app-server"]) - 1
servers = script.get("app_servers", [{}])
server = servers[min(server_index, len(servers) - 1)]
turns = server.get("turns", [{}])
totals = {"input": 0, "output": 0}
turn_count = 0


def send(line, request_id, turn_id):
    text = line if isinstance(line, str) else json.dumps(line, separators=(",", ":"))
    out(text.replace("$ID", json.dumps(request_id)).replace("$TURN", turn_id))


for raw in sys.stdin:
    try:
        message = json.loads(raw)
    except ValueError:
        continue
    if not isinstance(message, dict) or "method" not in message or "id" not in message:
        continue  # notifications and the client's answers to our requests
    method, request_id = message["method"], message["id"]
    if method == "initialize":
        send({"id": request_id, "result": {"userAgent": "stand-in/0.169.0", "platformFamily": "unix"}}, request_id, "")
    elif method == "thread/start":
        send({"id": request_id, "result": {"thread": {"id": "thread-1"}, "model": message["params"].get("model")}},
             request_id, "")
        send({"method": "thread/started", "params": {"thread": {"id": "thread-1"}}}, request_id, "")
    elif method == "turn/start":
        turn = turns[min(turn_count, len(turns) - 1)]
        turn_count += 1
        turn_id = f"turn-{turn_count}"
        send(turn.get("reply", {"id": request_id, "result": {"turn": {"id": turn_id, "status": "inProgress"}}}),
             request_id, turn_id)
        for line in turn.get("events", []):
            send(line, request_id, turn_id)
        if turn.get("flood"):
            n = 0
            while True:
                n += 1
                send({"id": f"srv-{n}", "method": "item/somethingNew/request", "params": {}}, request_id, turn_id)
        if turn.get("answer", "") is None:
            continue
        totals["input"] += turn.get("input_tokens", 100)
        totals["output"] += turn.get("output_tokens", 10)
        send({"method": "item/completed", "params": {"threadId": "thread-1", "turnId": turn_id,
              "item": {"type": "agentMessage", "id": "msg", "text": turn.get("answer", "{\"answer\":\"x\"}")}}},
             request_id, turn_id)
        send({"method": "thread/tokenUsage/updated", "params": {"threadId": "thread-1", "turnId": turn_id,
              "tokenUsage": {"total": {"inputTokens": totals["input"], "outputTokens": totals["output"]}}}},
             request_id, turn_id)
        send({"method": "turn/completed", "params": {"threadId": "thread-1",
              "turn": {"id": turn_id, "status": "completed", "items": []}}}, request_id, turn_id)
    else:
        send({"id": request_id, "error": {"code": -32601, "message": "unknown method"}}, request_id, "")
