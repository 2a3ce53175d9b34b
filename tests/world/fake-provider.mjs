// The fake model provider for the native HTTPS paths: chat completions, the model
// lookup and the responses endpoint, answering with well-formed replies unless a test
// scripts another answer. It records the key and idempotency header of every call.
import crypto from "node:crypto";

import { Fake, FakeError } from "./fake-http.mjs";

export function createFakeProvider({ apiKey = null } = {}) {
  // The native side calls it; no page origin reaches it.
  const fake = new Fake("provider", { appOrigin: null });
  fake.state = { calls: 0 };

  function bearer(req) {
    const header = req.headers.authorization ?? "";
    if (!header.startsWith("Bearer ") || (apiKey !== null && header.slice(7) !== apiKey))
      throw new FakeError(401, "invalid_api_key");
  }

  fake.route("GET", "/v1/models/:model", ({ req, params }) => {
    bearer(req);
    return { json: { id: params.model, object: "model", created: 1767225600, owned_by: "openai" } };
  });

  fake.route("POST", "/v1/chat/completions", ({ req, body }) => {
    bearer(req);
    fake.state.calls++;
    const content = JSON.stringify({ answer: "fake provider reply" });
    return {
      json: {
        id: `chatcmpl-${crypto.randomUUID()}`,
        object: "chat.completion",
        created: Math.floor(Date.now() / 1000),
        model: body?.model ?? "unknown",
        choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }],
        usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 },
      },
    };
  });

  fake.route("POST", "/v1/responses", ({ req, body }) => {
    bearer(req);
    fake.state.calls++;
    return {
      json: {
        id: `resp_${crypto.randomUUID().replaceAll("-", "")}`,
        object: "response",
        created_at: Math.floor(Date.now() / 1000),
        status: "completed",
        model: body?.model ?? "unknown",
        output: [
          {
            type: "message",
            id: `msg_${crypto.randomUUID().replaceAll("-", "")}`,
            status: "completed",
            role: "assistant",
            content: [{ type: "output_text", text: "fake provider reply", annotations: [] }],
          },
        ],
        usage: { input_tokens: 12, output_tokens: 7, total_tokens: 19 },
      },
    };
  });

  return fake;
}
