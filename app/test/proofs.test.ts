import assert from "node:assert/strict";
import { test } from "node:test";
import { asciiCanonicalJson } from "../src/encoding/canonical";
import {
  buildDeviceProof,
  bytesToBase64,
  claimProofBody,
  deviceProofMessage,
  deviceRevokeProofBody,
  resultSignatureMessage,
  sessionOpenProofBody,
  sessionRevokeProofBody,
  turnActionProofBody,
  turnActionProofBodySha256,
  usageRecord,
} from "../src/proofs/device-proof";

const D = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const T = "0b9e8d7c-6b5a-4c3d-9e2f-1a0b9c8d7e6f";
const S = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
const text = (bytes: Uint8Array) => Buffer.from(bytes).toString("latin1");

test("proof body records of the eight request kinds", () => {
  const cases: [string, Record<string, unknown>, string][] = [
    [
      "session open",
      sessionOpenProofBody({ requested_model_identifier: "gpt-5.6-sol", idempotency_key: "session-open-k", device_id: D, connector_kind: "openai_api" }),
      `{"connector_kind":"openai_api","device_id":"${D}","idempotency_key":"session-open-k","requested_model_identifier":"gpt-5.6-sol"}`,
    ],
    [
      "session revoke",
      sessionRevokeProofBody({ idempotency_key: "k", execution_session_id: S, device_id: D }),
      `{"device_id":"${D}","execution_session_id":"${S}","idempotency_key":"k"}`,
    ],
    [
      "device revoke",
      deviceRevokeProofBody({ reason: "Gerät verloren", idempotency_key: "k", device_id: D }),
      `{"device_id":"${D}","idempotency_key":"k","reason":"Ger\\u00e4t verloren"}`,
    ],
    [
      "claim",
      claimProofBody({ idempotency_key: "claim-k", execution_session_id: S, device_id: D, connector_kind: "codex_subscription" }),
      `{"connector_kind":"codex_subscription","device_id":"${D}","execution_session_id":"${S}","idempotency_key":"claim-k"}`,
    ],
    [
      "heartbeat drops failure members",
      turnActionProofBody({ action: "heartbeat", attempt: 1, device_id: D, idempotency_key: "h", task_id: T, failure_code: "x", provider_call_conclusively_absent: true }),
      `{"action":"heartbeat","attempt":1,"device_id":"${D}","idempotency_key":"h","task_id":"${T}"}`,
    ],
    [
      "provider started",
      turnActionProofBody({ action: "provider-started", attempt: 2, device_id: D, idempotency_key: "p", task_id: T }),
      `{"action":"provider-started","attempt":2,"device_id":"${D}","idempotency_key":"p","task_id":"${T}"}`,
    ],
    [
      "fail keeps a false absence",
      turnActionProofBody({ action: "fail", attempt: 3, device_id: D, idempotency_key: "f", task_id: T, failure_code: "connector_aborted", provider_call_conclusively_absent: false }),
      `{"action":"fail","attempt":3,"device_id":"${D}","failure_code":"connector_aborted","idempotency_key":"f","provider_call_conclusively_absent":false,"task_id":"${T}"}`,
    ],
    [
      "delivery status",
      turnActionProofBody({ action: "delivery-status", attempt: 1, device_id: D, idempotency_key: "d", task_id: T }),
      `{"action":"delivery-status","attempt":1,"device_id":"${D}","idempotency_key":"d","task_id":"${T}"}`,
    ],
  ];
  for (const [name, record, expected] of cases) assert.equal(asciiCanonicalJson(record), expected, name);
});

test("device proof message", async () => {
  const b = "ab".repeat(32);
  assert.equal(
    text(deviceProofMessage(D, 7, "responses-turn:task-heartbeat", b)),
    `norva-device-proof-v1\n${D}\n7\nresponses-turn:task-heartbeat\n${b}`,
  );
  for (const bad of [0, -1, 0.5, Number.NaN]) {
    assert.throws(() => deviceProofMessage(D, bad, "p", b), { message: "device proof counter must be >= 1" }, String(bad));
  }
  const checksum = await turnActionProofBodySha256({ action: "heartbeat", attempt: 1, device_id: D, idempotency_key: "h", task_id: T });
  assert.match(checksum, /^[0-9a-f]{64}$/);
});

test("a proof spends a counter and signs exactly the message", async () => {
  const signed: Uint8Array[] = [];
  const signer = {
    nextProofCounter: async () => 4,
    signWithDeviceKey: async (bytes: Uint8Array) => {
      signed.push(bytes);
      return "c2lnbmF0dXJl";
    },
  };
  const proof = await buildDeviceProof(signer, D, "device-revoke", "00".repeat(32));
  assert.deepEqual(proof, { counter: 4, signature_b64: "c2lnbmF0dXJl" });
  assert.equal(text(signed[0]!), `norva-device-proof-v1\n${D}\n4\ndevice-revoke\n${"00".repeat(32)}`);

  let signCalls = 0;
  const zero = { nextProofCounter: async () => 0, signWithDeviceKey: async () => (signCalls++, "x") };
  await assert.rejects(buildDeviceProof(zero, D, "p", "b"), { message: "device proof counter must be >= 1" });
  assert.equal(signCalls, 0);
});

test("result signature message", () => {
  const r = "1".repeat(64);
  const u = "2".repeat(64);
  const none = resultSignatureMessage(T, 3, r, u, "gpt-5.6-sol", null, "reference", "v3");
  assert.equal(text(none), `norva-task-result-v3\n${T}\n3\n${r}\n${u}\ngpt-5.6-sol\n\u0000none\nreference\nv3`);
  const named = resultSignatureMessage(T, 1, r, u, "gpt-6-astra", "gpt-6-astra-2026-01-01", "experimental", "v3");
  assert.equal(text(named), `norva-task-result-v3\n${T}\n1\n${r}\n${u}\ngpt-6-astra\n\u0001gpt-6-astra-2026-01-01\nexperimental\nv3`);
});

test("usage record", () => {
  const cases: [string, Parameters<typeof usageRecord>[0], ReturnType<typeof usageRecord>][] = [
    [
      "absent cost members",
      { input_tokens: 5, output_tokens: 6 },
      { input_tokens: 5, output_tokens: 6, served_provider_model_revision: null, cost_known: false, estimated_customer_cost: null, currency: null },
    ],
    [
      "known cost",
      { input_tokens: 1, output_tokens: 2, cost_known: true, estimated_customer_cost: 0.25, currency: "EUR" },
      { input_tokens: 1, output_tokens: 2, served_provider_model_revision: null, cost_known: true, estimated_customer_cost: 0.25, currency: "EUR" },
    ],
    [
      "cost_known null is false",
      { input_tokens: 1, output_tokens: 2, cost_known: null, served_provider_model_revision: "r1" },
      { input_tokens: 1, output_tokens: 2, served_provider_model_revision: "r1", cost_known: false, estimated_customer_cost: null, currency: null },
    ],
  ];
  for (const [name, reply, expected] of cases) assert.deepEqual(usageRecord(reply), expected, name);
});

test("base64", () => {
  const cases: [number[], string][] = [
    [[], ""],
    [[0], "AA=="],
    [[0xff, 0xfe], "//4="],
    [[1, 2, 3], "AQID"],
  ];
  for (const [bytes, expected] of cases) assert.equal(bytesToBase64(new Uint8Array(bytes)), expected);
  const big = new Uint8Array(200000).map((_, i) => i & 255);
  assert.equal(bytesToBase64(big), Buffer.from(big).toString("base64"));
});
