import assert from "node:assert/strict";
import { test } from "node:test";
import { isExecutionSessionReplacementAllowed } from "../src/api/errors";
import { DevicesApi } from "../src/api/devices";
import { ModelTurnsApi } from "../src/api/model-turns";
import { ContractValidationError } from "../src/contract";
import { DeviceRegistrations } from "../src/registration/registration";
import { FakeService, outcome } from "./fake-service";
import { baseClaim, IDS } from "./fixtures/turn";

const V7 = "018f3c1e-7b2a-7c3d-9e4f-0a1b2c3d4e5f";
const enrolled = { device_id: IDS.device, signing_key_id: IDS.signingKey, encryption_key_id: IDS.tenant };
const KEYS = ["U0lHTi1LRVktMzItQllURVMtLS0tLS0tLS0tLS0tLS0tLS0=", "RU5DLUtFWS0zMi1CWVRFUy0tLS0tLS0tLS0tLS0tLS0tLS0="] as const;

test("enrolment: request and response checks", async () => {
  const rows: [string, unknown, string][] = [
    ["the three ids", enrolled, "resolved"],
    ["ids in upper case", { ...enrolled, device_id: IDS.device.toUpperCase() }, "resolved"],
    ["a fourth member", { ...enrolled, label: "x" }, "0:DEVICE_ENROLLMENT_RESPONSE_INVALID"],
    ["an id that is not a UUID", { ...enrolled, signing_key_id: "key-1" }, "0:DEVICE_ENROLLMENT_RESPONSE_INVALID"],
    ["a version-7 device id", { ...enrolled, device_id: V7 }, "0:DEVICE_ENROLLMENT_RESPONSE_INVALID"],
    ["a version-7 key id", { ...enrolled, encryption_key_id: V7 }, "0:DEVICE_ENROLLMENT_RESPONSE_INVALID"],
    ["a missing id", { device_id: IDS.device, signing_key_id: IDS.signingKey }, "0:DEVICE_ENROLLMENT_RESPONSE_INVALID"],
  ];
  for (const [name, answer, expected] of rows) {
    const service = new FakeService().on("POST", /^\/v1\/devices\/enroll$/, () => ({ body: answer }));
    service.client.setExecutionSession(IDS.session);
    const api = new DevicesApi(service.client);
    assert.equal(await outcome(api.enrollDevice("NORVA desktop", KEYS[0], KEYS[1], "desktop-enroll-" + "a".repeat(64))), expected, name);
    const req = service.last();
    assert.deepEqual(req.body, { label: "NORVA desktop", signing_public_key_b64: KEYS[0], encryption_public_key_b64: KEYS[1] }, name);
    assert.equal(req.headers["idempotency-key"], "desktop-enroll-" + "a".repeat(64));
    assert.equal(req.headers.authorization, "Bearer token-1");
    assert.equal(req.headers["content-type"], "application/json");
    assert.equal(req.headers["x-norva-execution-session"], undefined, "never the session header");
  }
});

test("a version-7 enrolment is refused before anything is stored", async () => {
  const service = new FakeService().on("POST", /^\/v1\/devices\/enroll$/, () => ({ body: { ...enrolled, device_id: V7 } }));
  const items = new Map<string, string>();
  const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), removeItem: (k: string) => void items.delete(k) };
  const shell = { setDeviceScope() {}, devicePublicKeys: async () => ({ signing_public_key_b64: KEYS[0], encryption_public_key_b64: KEYS[1] }) };
  const registrations = new DeviceRegistrations(storage, shell, { serviceOrigin: service.client.origin, supabaseUrl: "https://auth.norva.test" }, new DevicesApi(service.client));
  assert.equal(await outcome(registrations.enrollThisDevice(IDS.user)), "0:DEVICE_ENROLLMENT_RESPONSE_INVALID");
  assert.equal(items.size, 0);
  assert.equal(registrations.current, null);
});

test("session open: proofs verify, a retry keeps its key and takes a new counter", async () => {
  const service = new FakeService();
  let fail = true;
  const answers: string[] = [];
  service.on("POST", /^\/v1\/execution-sessions$/, (req) => {
    answers.push(req.headers["idempotency-key"]!);
    if (fail) {
      fail = false;
      return { status: 503, body: { error_code: "UNAVAILABLE" } };
    }
    return { body: { execution_session_id: IDS.session, requested_model_identifier: "gpt-5.6-sol", model_assurance: "reference", catalogue_version: "norva-model-catalogue-1.3" } };
  });
  service.client.setExecutionSession(IDS.session);
  const api = new DevicesApi(service.client);
  const open = () => api.openExecutionSession(IDS.device, "openai_api", "gpt-5.6-sol", "session-open-k1");
  assert.equal(await outcome(open()), "503:UNAVAILABLE");
  const session = await open();
  assert.equal(session.execution_session_id, IDS.session);
  assert.deepEqual(answers, ["session-open-k1", "session-open-k1"]);
  const [first, second] = service.requests;
  assert.deepEqual(Object.keys(second!.body), ["device_id", "connector_kind", "requested_model_identifier", "proof"]);
  assert.ok(second!.body.proof.counter > first!.body.proof.counter);
  for (const req of [first!, second!]) {
    assert.equal(req.headers["x-norva-execution-session"], undefined);
    await service.verifyProof(req, IDS.device, "execution-session-open", { connector_kind: "openai_api", device_id: IDS.device, requested_model_identifier: "gpt-5.6-sol" });
  }
  await assert.rejects(service.verifyProof(first!, IDS.device, "execution-session-open", { connector_kind: "openai_api", device_id: IDS.device, requested_model_identifier: "gpt-5.6-sol" }), /did not rise/);

  const bad: [string, unknown][] = [
    ["another assurance", { execution_session_id: IDS.session, requested_model_identifier: "gpt-5.6-sol", model_assurance: "qualified", catalogue_version: "c" }],
    ["a model with a space", { execution_session_id: IDS.session, requested_model_identifier: "gpt 5.6", model_assurance: "reference", catalogue_version: "c" }],
    ["an extra member", { execution_session_id: IDS.session, requested_model_identifier: "gpt-5.6-sol", model_assurance: "reference", catalogue_version: "c", x: 1 }],
  ];
  for (const [name, body] of bad) {
    service.on("POST", /^\/v1\/execution-sessions$/, () => ({ body }));
    assert.equal(await outcome(open()), "0:EXECUTION_SESSION_RESPONSE_INVALID", name);
  }
});

test("revokes carry their proof in the body and no session header", async () => {
  const service = new FakeService()
    .on("POST", /^\/v1\/devices\/[^/]+\/revoke$/, () => ({ body: { revoked: true } }))
    .on("POST", /^\/v1\/execution-sessions\/[^/]+\/revoke$/, () => ({ status: 410, body: { error_code: "EXECUTION_SESSION_REPLACEMENT_ALLOWED" } }));
  service.client.setExecutionSession(IDS.session);
  const api = new DevicesApi(service.client);
  await api.revokeDevice(IDS.device, "Lost laptop", "device-revoke-k");
  const device = service.last();
  assert.equal(device.path, `/v1/devices/${IDS.device}/revoke`);
  assert.deepEqual(Object.keys(device.body), ["reason", "proof"]);
  assert.equal(device.headers["x-norva-execution-session"], undefined);
  await service.verifyProof(device, IDS.device, "device-revoke", { device_id: IDS.device, reason: "Lost laptop" });

  const error = await api.revokeExecutionSession(IDS.device, IDS.session, "session-revoke-k").catch((e) => e);
  assert.ok(isExecutionSessionReplacementAllowed(error));
  const session = service.last();
  assert.equal(session.path, `/v1/execution-sessions/${IDS.session}/revoke`);
  assert.deepEqual(Object.keys(session.body), ["device_id", "proof"]);
  assert.equal(session.headers["x-norva-execution-session"], undefined);
  assert.equal(session.headers["idempotency-key"], "session-revoke-k");
  await service.verifyProof(session, IDS.device, "execution-session-revoke", { device_id: IDS.device, execution_session_id: IDS.session });
});

test("claiming a turn", async () => {
  const claim = baseClaim();
  const rows: [string, unknown, string][] = [
    ["no task", { task_id: null }, "none"],
    ["a v3 turn", claim, "turn"],
    ["no task with a status", { task_id: null, status: "none" }, "0:CLAIM_RESPONSE_INVALID"],
    ["a v2 turn", { ...claim, protocol_version: "v2" }, "0:CLAIM_RESPONSE_INVALID"],
    ["attempt 1001", { ...claim, attempt: 1001 }, "0:CLAIM_RESPONSE_INVALID"],
    ["a fractional time-out", { ...claim, timeout_seconds: 600.5 }, "0:CLAIM_RESPONSE_INVALID"],
    ["an extra member", { ...claim, lease: 1 }, "0:CLAIM_RESPONSE_INVALID"],
    ["an empty object", {}, "0:CLAIM_RESPONSE_INVALID"],
  ];
  for (const [name, body, expected] of rows) {
    const service = new FakeService().on("POST", /^\/v3\/model-turns\/claim$/, () => ({ body }));
    service.client.setExecutionSession(IDS.session);
    const api = new ModelTurnsApi(service.client);
    let got: string;
    try {
      const turn = await api.claimTurn(IDS.device, IDS.session, "codex_subscription", "claim-k1");
      got = turn === null ? "none" : (assert.deepEqual(turn, claim), "turn");
    } catch (e) {
      got = (e as Error).message;
    }
    assert.equal(got, expected, name);
    const req = service.last();
    assert.deepEqual(Object.keys(req.body), ["device_id", "execution_session_id", "connector_kind", "proof"]);
    assert.equal(req.headers["x-norva-execution-session"], undefined, "the session is named in the body");
    await service.verifyProof(req, IDS.device, "responses-turn:task-claim", { connector_kind: "codex_subscription", device_id: IDS.device, execution_session_id: IDS.session });
  }
});

test("turn actions: paths, bodies and proofs", async () => {
  const service = new FakeService().on("POST", /^\/v3\/model-turns\/[^/]+\/(heartbeat|provider-started|fail|complete)$/, () => ({ body: { ok: true } }));
  const api = new ModelTurnsApi(service.client);
  const T = IDS.task;
  const rows: [string, () => Promise<void>, string, string, Record<string, unknown>, Record<string, unknown> | null][] = [
    ["heartbeat", () => api.heartbeatTurn(T, IDS.device, 2, `${T}-heartbeat-1`), "heartbeat", `${T}-heartbeat-1`, { device_id: IDS.device, attempt: 2 }, { action: "heartbeat" }],
    ["provider started", () => api.markTurnProviderStarted(T, IDS.device, 2, "provider-started-k"), "provider-started", "provider-started-k", { device_id: IDS.device, attempt: 2 }, { action: "provider-started" }],
    ["fail", () => api.failTurn(T, IDS.device, 2, "connector_aborted", false, "fail-k"), "fail", "fail-k", { device_id: IDS.device, attempt: 2, failure_code: "connector_aborted", provider_call_conclusively_absent: false }, { action: "fail", failure_code: "connector_aborted", provider_call_conclusively_absent: false }],
  ];
  const purposes: Record<string, string> = { heartbeat: "responses-turn:task-heartbeat", "provider-started": "responses-turn:task-provider-started", fail: "responses-turn:task-fail" };
  for (const [name, call, action, key, body, record] of rows) {
    await call();
    const req = service.last();
    assert.equal(req.path, `/v3/model-turns/${T}/${action}`, name);
    assert.equal(req.headers["idempotency-key"], key, name);
    const { proof, ...rest } = req.body;
    assert.deepEqual(rest, body, name);
    assert.ok(proof, name);
    await service.verifyProof(req, IDS.device, purposes[action]!, { ...record, attempt: 2, device_id: IDS.device, task_id: T });
  }
});

function signedResult(): Record<string, unknown> {
  return {
    task_id: IDS.task,
    attempt: 1,
    device_id: IDS.device,
    content: { status: "completed", output: [], usage: { input_tokens: 1, output_tokens: 1 } },
    usage: { input_tokens: 1, output_tokens: 1, served_provider_model_revision: null, cost_known: false, estimated_customer_cost: null, currency: null },
    requested_model_identifier: "gpt-5.6-sol",
    provider_reported_model_identifier: null,
    model_assurance: "reference",
    protocol_version: "v3",
    signature: "c2ln",
    signing_key_id: IDS.signingKey,
    completed_at: "2026-12-13T12:00:00.000Z",
  };
}

test("completing a turn: checked before sending, no proof", async () => {
  const service = new FakeService().on("POST", /\/complete$/, () => ({ body: { accepted: true } }));
  const api = new ModelTurnsApi(service.client);
  await api.completeTurn(signedResult() as never, "complete-k");
  assert.equal(service.last().path, `/v3/model-turns/${IDS.task}/complete`);
  assert.deepEqual(service.last().body, signedResult());
  assert.equal(service.last().headers["idempotency-key"], "complete-k");
  const rows: [string, Record<string, unknown>][] = [
    ["protocol v2", { ...signedResult(), protocol_version: "v2" }],
    ["an extra member", { ...signedResult(), proof: {} }],
    ["content an array", { ...signedResult(), content: [] }],
  ];
  for (const [name, result] of rows) {
    const before = service.requests.length;
    assert.equal(await outcome(api.completeTurn(result as never, "complete-k")), "0:TURN_RESULT_INVALID", name);
    assert.equal(service.requests.length, before, `${name}: nothing sent`);
  }
});

test("delivery status and its binding", async () => {
  const sum = "c".repeat(64);
  const base = { task_id: IDS.task, device_id: IDS.device, execution_session_id: IDS.session, attempt: 3, state: "leased", disposition: "pending", reason: "delivery_open", response_checksum_sha256: null };
  const rows: [string, Record<string, unknown>, string][] = [
    ["pending", {}, "resolved"],
    ["recorded", { state: "completed_pending_validation", disposition: "recorded", reason: "response_recorded", response_checksum_sha256: sum }, "resolved"],
    ["closed", { state: "expired", disposition: "closed", reason: "task_deadline_exceeded" }, "resolved"],
    ["recorded without a checksum", { disposition: "recorded", reason: "response_recorded" }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["pending with a checksum", { response_checksum_sha256: sum }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["pending, reason response_recorded", { reason: "response_recorded" }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["closed, reason delivery_open", { disposition: "closed" }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["another attempt", { attempt: 2 }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["another task", { task_id: IDS.case }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["another device", { device_id: IDS.case }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["another session", { execution_session_id: IDS.case }, "0:DELIVERY_STATUS_BINDING_INVALID"],
    ["an unknown state", { state: "lost" }, "BACKEND_CONTRACT_INVALID"],
    ["an extra member", { note: "x" }, "BACKEND_CONTRACT_INVALID"],
  ];
  for (const [name, change, expected] of rows) {
    const service = new FakeService().on("POST", /\/delivery-status$/, () => ({ body: { ...base, ...change } }));
    const api = new ModelTurnsApi(service.client);
    const call = api.customerDeliveryStatus(IDS.task, IDS.device, 3, IDS.session, "delivery-status-k");
    if (expected === "BACKEND_CONTRACT_INVALID") {
      await assert.rejects(call, (e: unknown) => e instanceof ContractValidationError && e.contractName === "CustomerDeliveryStatus", name);
    } else {
      assert.equal(await outcome(call), expected, name);
    }
    const req = service.last();
    assert.deepEqual(Object.keys(req.body), ["device_id", "attempt", "proof"], name);
    await service.verifyProof(req, IDS.device, "responses-turn:task-delivery-status", { action: "delivery-status", attempt: 3, device_id: IDS.device, task_id: IDS.task });
  }
});
