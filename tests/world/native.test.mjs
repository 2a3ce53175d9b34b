// The fake service against the native side's real keys: norva-command-host (build/dev)
// makes the device keys, the proof counter and the signatures, and opens the envelopes
// the fake seals; the fake accepts exactly what the native side signed. Runs inside
// the test world, whose headless session carries the keyring.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { existsSync } from "node:fs";
import { after, before, describe, it } from "node:test";

import { CommandHost, hostProgram } from "./command-host.mjs";
import { inWorld, signedInUser, world } from "./control.mjs";
import { asciiCanonicalJson, deviceProofMessage, sha256Hex, signedTurnResult } from "./service-crypto.mjs";
import { serviceOrigin } from "./world-config.mjs";

async function post(path, token, key, body, headers = {}) {
  const res = await fetch(serviceOrigin + path, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Idempotency-Key": key, "Content-Type": "application/json", ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: res.status, json: await res.json() };
}

describe("the fake service and the native side's keys", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let host;
  let token;
  const scope = crypto.randomBytes(32).toString("hex");

  before(async () => {
    assert.ok(existsSync(hostProgram), `${hostProgram} is missing: build it with cmake --build --preset dev`);
    await world.reset();
    ({ token } = await signedInUser());
    host = new CommandHost(hostProgram);
  });

  after(async () => {
    await host?.close();
  });

  // A device of the native side's keys under `scope`, enrolled, with an open execution
  // session; its first proof (the session open) carries counter 1.
  async function enrolledDevice(scope) {
    const keys = await host.ok("device_public_keys", { scope, createIfMissing: true });
    const enrolled = await post("/v1/devices/enroll", token, "desktop-enroll-" + scope, {
      label: "NORVA desktop",
      signing_public_key_b64: keys.signing_public_key_b64,
      encryption_public_key_b64: keys.encryption_public_key_b64,
    });
    assert.equal(enrolled.status, 200);
    const deviceId = enrolled.json.device_id;
    const sign = async (bytes) => host.ok("sign_with_device_key", { payloadB64: Buffer.from(bytes).toString("base64"), scope });
    const proof = async (purpose, record) => {
      const counter = await host.ok("next_proof_counter", { scope });
      const message = deviceProofMessage(deviceId, counter, purpose, sha256Hex(asciiCanonicalJson(record)));
      return { counter, signature_b64: await sign(message) };
    };
    const openKey = "session-open-" + crypto.randomUUID();
    const openRecord = { connector_kind: "openai_api", device_id: deviceId, idempotency_key: openKey, requested_model_identifier: "gpt-5.6-sol" };
    const openBody = {
      device_id: deviceId,
      connector_kind: "openai_api",
      requested_model_identifier: "gpt-5.6-sol",
      proof: await proof("execution-session-open", openRecord),
    };
    const opened = await post("/v1/execution-sessions", token, openKey, openBody);
    assert.equal(opened.status, 200, JSON.stringify(opened.json));
    return {
      deviceId,
      signingKeyId: enrolled.json.signing_key_id,
      sessionId: opened.json.execution_session_id,
      sign,
      proof,
      replayOpen: () => post("/v1/execution-sessions", token, openKey, openBody),
    };
  }

  it("accepts proofs, results and envelopes of the native keys and refuses replays and changes", async () => {
    const { deviceId, signingKeyId, sessionId, sign, proof, replayOpen } = await enrolledDevice(scope);
    // The same proof again is a replay, whatever else is right about it.
    assert.deepEqual(await replayOpen(), { status: 409, json: { error_code: "device_proof_counter_replayed" } });

    await world.queueTurn({ plaintext: JSON.stringify({ question: "VAT on exported services?", note: "ħ" }) });
    const claimKey = "claim-" + crypto.randomUUID();
    const claimed = await post("/v3/model-turns/claim", token, claimKey, {
      device_id: deviceId,
      execution_session_id: sessionId,
      connector_kind: "openai_api",
      proof: await proof("responses-turn:task-claim", {
        connector_kind: "openai_api",
        device_id: deviceId,
        execution_session_id: sessionId,
        idempotency_key: claimKey,
      }),
    });
    assert.equal(claimed.status, 200, JSON.stringify(claimed.json));
    const opened_text = await host.ok("open_task_envelope", { ciphertextB64: claimed.json.ciphertext_b64, scope });
    assert.deepEqual(JSON.parse(opened_text), { question: "VAT on exported services?", note: "ħ" });

    const taskId = claimed.json.task_id;
    const heartbeatKey = `${taskId}-heartbeat-1`;
    const heartbeat = await post(`/v3/model-turns/${taskId}/heartbeat`, token, heartbeatKey, {
      device_id: deviceId,
      attempt: 1,
      proof: await proof("responses-turn:task-heartbeat", { action: "heartbeat", attempt: 1, device_id: deviceId, idempotency_key: heartbeatKey, task_id: taskId }),
    });
    assert.equal(heartbeat.status, 200, JSON.stringify(heartbeat.json));

    const content = { status: "completed", model: null, output: [{ type: "message", text: "Zero-rated." }], usage: { input_tokens: 10, output_tokens: 2 } };
    const usage = { input_tokens: 10, output_tokens: 2, served_provider_model_revision: null, cost_known: false, estimated_customer_cost: null, currency: null };
    const result = await signedTurnResult({
      taskId,
      deviceId,
      signingKeyId,
      content,
      usage,
      sign,
    });
    const rows = [
      ["content changed after signing", { ...result, content: { ...content, status: "failed" } }, 403],
      ["the signed result", result, 200],
    ];
    for (const [name, body, status] of rows) {
      const r = await post(`/v3/model-turns/${taskId}/complete`, token, "complete-" + crypto.randomUUID(), body);
      assert.equal(r.status, status, `${name}: ${JSON.stringify(r.json)}`);
    }
    const state = await world.serviceState();
    assert.deepEqual(
      state.proofs.map((p) => p.counter),
      [1, 2, 3],
      "the native counter starts at 1 and every proof takes the next one",
    );
  });
  it("serves an invocation channel whose results the native key signs over the channel and sequence", async () => {
    const channelScope = crypto.randomBytes(32).toString("hex");
    const { deviceId, signingKeyId, sessionId, sign } = await enrolledDevice(channelScope);
    const bound = { "X-NORVA-Execution-Session": sessionId };
    const channelPost = (path, key, body) => post(path, token, key, body, bound);
    const pending = async (channel, lease, after) => {
      const res = await fetch(
        `${serviceOrigin}/v3/model-invocations/${channel}/pending?lease_token=${lease}&after_sequence=${after}`,
        { headers: { Authorization: `Bearer ${token}`, ...bound } },
      );
      return { status: res.status, json: await res.json() };
    };

    assert.deepEqual((await channelPost("/v3/model-invocations/claim", "channel-claim-" + crypto.randomUUID(), { connector_kind: "openai_api" })).json, {
      status: "none",
    });
    await world.queueChannel({ role: "owner", messages: [{ plaintext: '{"n":1}' }, { plaintext: '{"n":2}' }] });
    const lease = (await channelPost("/v3/model-invocations/claim", "channel-claim-" + crypto.randomUUID(), { connector_kind: "openai_api" })).json;
    const { channel_id: channel, lease_token: leaseToken } = lease;

    const first = (await pending(channel, leaseToken, 0)).json;
    assert.equal(first.sequence, 1);
    assert.equal(await host.ok("open_task_envelope", { ciphertextB64: first.payload_ciphertext_b64, scope: channelScope }), '{"n":1}');
    const q = `?lease_token=${leaseToken}`;
    assert.equal((await channelPost(`/v3/model-invocations/${channel}/turn-started${q}&turn_token=${first.turn_token}`, "channel-started-x", undefined)).status, 200);

    const content = { status: "completed", output: [], usage: { input_tokens: 1, output_tokens: 1 } };
    const usage = { input_tokens: 1, output_tokens: 1, served_provider_model_revision: null, cost_known: false, estimated_customer_cost: null, currency: null };
    const result = async (attemptSigned) => {
      const signed = await signedTurnResult({ taskId: channel, attempt: attemptSigned, deviceId, signingKeyId, content, usage, sign });
      const { task_id, protocol_version, completed_at, ...rest } = signed;
      return { ...rest, channel_id: channel, turn_token: first.turn_token, attempt: first.sequence };
    };
    const rows = [
      ["signed for another sequence", await result(2), q, 403],
      ["a wrong lease token", await result(1), `?lease_token=${crypto.randomUUID()}`, 409],
      ["the signed result", await result(1), q, 200],
    ];
    for (const [name, body, query, status] of rows) {
      const r = await channelPost(`/v3/model-invocations/${channel}/turn-result${query}`, "channel-result-" + crypto.randomUUID(), body);
      assert.equal(r.status, status, `${name}: ${JSON.stringify(r.json)}`);
    }
    assert.equal((await pending(channel, leaseToken, 1)).json.sequence, 2);
    assert.equal((await channelPost(`/v3/model-invocations/${channel}/release${q}`, "channel-release-x", undefined)).status, 200);
    assert.equal((await pending(channel, leaseToken, 1)).status, 409);
    // Without the session header the channel is not the caller's.
    const unbound = await post(`/v3/model-invocations/claim`, token, "channel-claim-" + crypto.randomUUID(), { connector_kind: "openai_api" });
    assert.equal(unbound.status, 410);
  });

  it("calls the provider by its real origin over HTTPS with the stored key", async () => {
    await host.ok("credential_set", { name: "openai-api-key", value: "sk-world-test" });
    const task = {
      system_contract: "You answer Maltese VAT questions.",
      payload: { question: "rate?" },
      response_schema_name: "vat_answer",
      response_schema: { type: "object", properties: { answer: { type: "string" } }, required: ["answer"] },
      max_output_tokens: 512,
      timeout_seconds: 30,
      decoding_parameters: { tools: "disabled" },
      idempotency_key: "turn-0001-idempotency",
    };
    const invocation = {
      task,
      requiredModelRevision: "gpt-5.6-sol",
      providerIdempotencyKey: "turn-0001-idempotency",
      timeoutSeconds: 30,
      maxOutputTokens: 512,
      protocolVersion: "v2",
      safetyIdentifier: "0123456789abcdef".repeat(4),
    };
    const rows = [
      ["the provider answers", null, (r) => assert.deepEqual(r.ok?.content, { answer: "fake provider reply" }, JSON.stringify(r))],
      ["the provider fails", { status: 500, json: { error: { message: "down" } } }, (r) => assert.match(String(r.err), /^connector_/)],
    ];
    for (const [name, scripted, check] of rows) {
      if (scripted) await world.script("provider", "POST /v1/chat/completions", scripted);
      check(await host.call("invoke_connector", { kind: "openai_api", invocation }));
      const call = (await world.log("provider")).at(-1);
      assert.equal(call.headers.authorization, "Bearer sk-world-test", name);
      assert.equal(call.headers["idempotency-key"], "turn-0001-idempotency", name);
    }
  });
});
