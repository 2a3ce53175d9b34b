import assert from "node:assert/strict";
import { test } from "node:test";
import { ResearchCasesApi } from "../src/api/cases";
import { InvocationChannelsApi } from "../src/api/channels";
import { FakeService, outcome } from "./fake-service";
import { caseRecord } from "./fixtures/cases";
import { IDS } from "./fixtures/turn";

const CH = IDS.case;
const LEASE = IDS.run;
const TOKEN = "t".repeat(64);

const lease = { channel_id: CH, case_id: IDS.case, invocation_id: IDS.invocation, role: "owner", epoch: 2, lease_token: LEASE, lease_expires_at: "2026-12-13T13:00:00Z" };
const pending = {
  channel_id: CH, epoch: 2, message_id: IDS.task, message_type: "turn_request", sequence: 4, turn_token: TOKEN,
  request_kind: "responses_turn", protocol_version: "v3", payload_ciphertext_b64: "QTEAAA==", profile_id: "max-owner",
  profile_version: "2026.1", requested_model_identifier: "gpt-5.6-sol", model_assurance: "reference",
  provider_idempotency_key: "provider-idem-0001", max_output_tokens: 32000, timeout_seconds: 300,
};

test("channel claim and pending answers", async () => {
  const { max_output_tokens: _dropped, ...withoutMax } = pending;
  const rows: [string, "claim" | "pending", unknown, string][] = [
    ["no channel", "claim", { status: "none" }, "none"],
    ["a lease", "claim", lease, "value"],
    ["none with a channel id", "claim", { status: "none", channel_id: CH }, "0:CHANNEL_CLAIM_RESPONSE_INVALID"],
    ["a lease without its token", "claim", { ...lease, lease_token: undefined }, "0:CHANNEL_CLAIM_RESPONSE_INVALID"],
    ["nothing pending", "pending", { status: "none" }, "none"],
    ["a turn request", "pending", pending, "value"],
    ["an unlimited turn", "pending", { ...pending, max_output_tokens: null }, "value"],
    ["lacking max_output_tokens", "pending", withoutMax, "0:CHANNEL_PENDING_RESPONSE_INVALID"],
    ["an extra member", "pending", { ...pending, extra: 1 }, "0:CHANNEL_PENDING_RESPONSE_INVALID"],
  ];
  for (const [name, which, body, expected] of rows) {
    const service = new FakeService().on("POST", /claim$/, () => ({ body })).on("GET", /pending/, () => ({ body }));
    const api = new InvocationChannelsApi(service.client);
    const call = which === "claim" ? api.claimInvocationChannel("openai_api", "channel-claim-k") : api.invocationPendingMessage(CH, LEASE, 3);
    let got: string;
    try {
      const value = await call;
      got = value === null ? "none" : (assert.deepEqual(value, body), "value");
    } catch (e) {
      got = (e as Error).message;
    }
    assert.equal(got, expected, name);
  }
});

test("channel requests: paths, queries, bodies, keys and the session header", async () => {
  const service = new FakeService()
    .on("POST", /^\/v3\/model-invocations\//, () => ({ body: { ok: true } }))
    .on("POST", /^\/v3\/model-invocations\/claim$/, () => ({ body: { status: "none" } }))
    .on("GET", /^\/v3\/model-invocations\//, () => ({ body: { status: "none" } }));
  const api = new InvocationChannelsApi(service.client);
  const odd = "lease/token &=?";
  const result = { channel_id: CH, turn_token: TOKEN, attempt: 4 } as never;
  const calls: [string, () => Promise<unknown>, string, string, string | undefined, unknown][] = [
    ["claim", () => api.claimInvocationChannel("codex_subscription", "channel-claim-k"), "POST", "/v3/model-invocations/claim", "channel-claim-k", { connector_kind: "codex_subscription" }],
    ["pending", () => api.invocationPendingMessage(CH, odd, 0), "GET", `/v3/model-invocations/${CH}/pending?lease_token=lease%2Ftoken%20%26%3D%3F&after_sequence=0`, undefined, undefined],
    ["turn started", () => api.markInvocationTurnStarted(CH, LEASE, TOKEN, "channel-started-k"), "POST", `/v3/model-invocations/${CH}/turn-started?turn_token=${TOKEN}&lease_token=${LEASE}`, "channel-started-k", undefined],
    ["turn result", () => api.submitInvocationTurnResult(CH, LEASE, result, "channel-result-k"), "POST", `/v3/model-invocations/${CH}/turn-result?lease_token=${LEASE}`, "channel-result-k", result],
    ["failure", () => api.submitInvocationFailure(CH, LEASE, TOKEN, "connector_aborted", "channel-failure-k"), "POST", `/v3/model-invocations/${CH}/failure?lease_token=${LEASE}`, "channel-failure-k", { channel_id: CH, failure_code: "connector_aborted", turn_token: TOKEN }],
    ["heartbeat", () => api.heartbeatInvocationChannel(CH, LEASE, "channel-heartbeat-k"), "POST", `/v3/model-invocations/${CH}/heartbeat?lease_token=${LEASE}`, "channel-heartbeat-k", undefined],
    ["release", () => api.releaseInvocationChannel(CH, LEASE, "channel-release-k"), "POST", `/v3/model-invocations/${CH}/release?lease_token=${LEASE}`, "channel-release-k", undefined],
  ];
  for (const attached of [IDS.session, null]) {
    service.client.setExecutionSession(attached);
    for (const [name, call, method, path, key, body] of calls) {
      await call();
      const req = service.last();
      assert.equal(req.method, method, name);
      assert.equal(req.path, path, name);
      assert.equal(req.headers["idempotency-key"], key, name);
      assert.deepEqual(req.body, body, name);
      assert.equal(req.headers["content-type"], body === undefined ? undefined : "application/json", name);
      assert.equal(req.headers["x-norva-execution-session"], attached ?? undefined, `${name} with session ${attached}`);
      assert.equal((req.body as { proof?: unknown } | undefined)?.proof, undefined, `${name}: no device proof`);
    }
  }
  // The same turn result sent again carries the same key.
  await api.submitInvocationTurnResult(CH, LEASE, result, "channel-result-k");
  assert.equal(service.last().headers["idempotency-key"], "channel-result-k");
});

test("research case requests: bodies, headers and the session rule", async () => {
  const service = new FakeService().on("POST", /^\/v3\/vat-research-cases/, () => ({ body: caseRecord() })).on("GET", /^\/v3\/vat-research-cases/, () => ({ body: caseRecord() }));
  const api = new ResearchCasesApi(service.client);
  const C = IDS.case;
  const sum = "e".repeat(64);
  type Row = [string, () => Promise<unknown>, string, string, unknown, boolean, boolean];
  // [name, call, method, path, body, requires a session, sends the session header]
  const rows: Row[] = [
    ["create", () => api.createMaxOwnerCase("Is a yacht charter exempt?", "agentic-case-k"), "POST", "/v3/vat-research-cases", { contract_version: "max-owner-memo-question-v2", question: "Is a yacht charter exempt?", answer_language: "en", as_of_date: null }, true, true],
    ["read", () => api.maxOwnerCase(C), "GET", `/v3/vat-research-cases/${C}`, undefined, false, true],
    ["message", () => api.submitMaxOwnerIntakeMessage(C, "It is a bareboat charter.", "max-owner-message-k"), "POST", `/v3/vat-research-cases/${C}/messages`, { contract_version: "max-owner-intake-message-v2", text: "It is a bareboat charter." }, true, true],
    ["confirm", () => api.confirmMaxOwnerUnderstanding(C, sum, "max-owner-confirm-k"), "POST", `/v3/vat-research-cases/${C}/confirm`, { contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: sum }, true, true],
    ["cancel", () => api.cancelMaxOwnerCase(C, "agentic-cancel-k"), "POST", `/v3/vat-research-cases/${C}/cancel`, undefined, false, false],
    ["rendering receipt", () => api.recordMaxOwnerRenderingReceipt(C, sum, "rendering-receipt-k", new Date(Date.UTC(2026, 11, 13, 12, 5, 6, 7))), "POST", `/v3/vat-research-cases/${C}/rendering-receipt`, { contract_version: "max-owner-memo-rendering-receipt-v2", final_content_sha256: sum, client_rendered_at: "2026-12-13T12:05:06.007Z" }, false, true],
  ];
  for (const [name, call, method, path, body, required, header] of rows) {
    service.client.setExecutionSession(IDS.session);
    assert.deepEqual(await call(), caseRecord(), name);
    const req = service.last();
    assert.equal(req.method, method, name);
    assert.equal(req.path, path, name);
    assert.deepEqual(req.body, body, name);
    assert.equal(req.headers["x-norva-execution-session"], header ? IDS.session : undefined, `${name}: session header`);
    assert.equal(req.headers["x-norva-desktop-transport"], name === "confirm" ? "customer-invocation-channel-v1" : undefined, name);

    service.client.setExecutionSession(null);
    const before = service.requests.length;
    const result = await outcome(call());
    assert.equal(result, required ? "0:CUSTOMER_EXECUTION_SESSION_REQUIRED" : "resolved", `${name} without a session`);
    assert.equal(service.requests.length, before + (required ? 0 : 1), name);
    if (!required) assert.equal(service.last().headers["x-norva-execution-session"], undefined);
  }
});

test("research case body checks refuse before sending", async () => {
  const service = new FakeService().on("POST", /./, () => ({ body: caseRecord() }));
  service.client.setExecutionSession(IDS.session);
  const api = new ResearchCasesApi(service.client);
  const rows: [string, () => Promise<unknown>, string][] = [
    ["question of 20,000", () => api.createMaxOwnerCase("q".repeat(20_000), "k"), "resolved"],
    ["question of 20,001", () => api.createMaxOwnerCase("q".repeat(20_001), "k"), "0:MAX_OWNER_CASE_REQUEST_INVALID"],
    ["empty question", () => api.createMaxOwnerCase("", "k"), "0:MAX_OWNER_CASE_REQUEST_INVALID"],
    ["empty message", () => api.submitMaxOwnerIntakeMessage(IDS.case, "", "k"), "0:MAX_OWNER_INTAKE_MESSAGE_REQUEST_INVALID"],
    ["checksum in upper case", () => api.confirmMaxOwnerUnderstanding(IDS.case, "E".repeat(64), "k"), "0:MAX_OWNER_INTAKE_CONFIRMATION_REQUEST_INVALID"],
    ["short checksum", () => api.confirmMaxOwnerUnderstanding(IDS.case, "e".repeat(63), "k"), "0:MAX_OWNER_INTAKE_CONFIRMATION_REQUEST_INVALID"],
    ["receipt checksum in upper case", () => api.recordMaxOwnerRenderingReceipt(IDS.case, "E".repeat(64), "k", null), "0:MAX_OWNER_RENDERING_RECEIPT_INVALID"],
    ["receipt at an invalid time", () => api.recordMaxOwnerRenderingReceipt(IDS.case, "e".repeat(64), "k", new Date(Number.NaN)), "0:MAX_OWNER_RENDERING_RECEIPT_INVALID"],
  ];
  for (const [name, call, expected] of rows) {
    const before = service.requests.length;
    assert.equal(await outcome(call()), expected, name);
    assert.equal(service.requests.length, before + (expected === "resolved" ? 1 : 0), `${name}: sent`);
  }
});

test("case record checks", async () => {
  const rows: [string, (r: Record<string, any>) => void, string][] = [
    ["as sent", () => {}, "resolved"],
    ["completed with an answer", (r) => Object.assign(r, { status: "completed", completed_at: "2026-12-13T12:30:00Z", answer: { summary: "Exempt." } }), "resolved"],
    ["an extra member", (r) => (r.extra = 1), "0:MAX_OWNER_CASE_RESPONSE_INVALID"],
    ["intake lacking confirmed_at", (r) => delete r.intake.confirmed_at, "0:MAX_OWNER_CASE_RESPONSE_INVALID"],
    ["an unknown status", (r) => (r.status = "paused"), "0:MAX_OWNER_CASE_RESPONSE_INVALID"],
    ["answer an array", (r) => (r.answer = []), "0:MAX_OWNER_CASE_RESPONSE_INVALID"],
    ["message of an unknown author", (r) => (r.intake.messages[0].author = "system"), "0:MAX_OWNER_CASE_RESPONSE_INVALID"],
  ];
  for (const [name, edit, expected] of rows) {
    const record = caseRecord();
    edit(record);
    const service = new FakeService().on("GET", /./, () => ({ body: record }));
    assert.equal(await outcome(new ResearchCasesApi(service.client).maxOwnerCase(IDS.case)), expected, name);
  }
});
