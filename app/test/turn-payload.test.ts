import assert from "node:assert/strict";
import { test } from "node:test";
import type { ClaimedCustomerTurn } from "../src/api/records";
import { checkTurnPayload, ConnectorError, TURN_PAYLOAD_LIMIT, type SessionBinding } from "../src/connectors/checks";
import { baseBinding, baseClaim, baseTurn, IDS } from "./fixtures/turn";

type Obj = Record<string, any>;
type Edit = (turn: Obj, claim: Obj, binding: Obj) => void;

const OTHER = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
const reviewerTool = { type: "function", name: "commission_reviewer", description: "", parameters: {}, strict: true };

async function check(turn: Obj | string, claim: Obj, binding: Obj) {
  const text = typeof turn === "string" ? turn : JSON.stringify(turn);
  return checkTurnPayload(text, claim as ClaimedCustomerTurn, binding as SessionBinding);
}

async function expectCode(promise: Promise<unknown>, code: string | null, name: string) {
  if (code === null) {
    await assert.doesNotReject(promise, name);
    return;
  }
  await assert.rejects(promise, (e: unknown) => e instanceof ConnectorError && e.code === code, name);
}

test("turn payload checks, one broken rule per row", async () => {
  const rows: [string, Edit, string | null][] = [
    ["base turn", () => {}, null],
    ["subscription session", (_t, _c, b) => (b.connectorKind = "codex_subscription"), null],
    ["preparer turn", (t) => { t.role = t.body.metadata.norva_role = "preparer"; t.body.reasoning.effort = "medium"; t.body.tools = [t.body.tools[0]]; }, null],
    ["reviewer turn", (t) => { t.role = t.body.metadata.norva_role = "reviewer"; t.body.reasoning.effort = "xhigh"; t.body.tools = []; }, null],
    ["owner intake without tools", (t) => { t.phase = "intake"; t.run_id = null; t.body.tools = []; }, null],
    ["extra member", (t) => (t.extra = 1), "connector_turn_contract_invalid"],
    ["missing body", (t) => delete t.body, "connector_turn_contract_invalid"],
    ["fake connector session", (_t, _c, b) => (b.connectorKind = "fake_local"), "connector_turn_session_binding_mismatch"],
    ["claim of another request kind", (_t, c) => (c.request_kind = "structured_role"), "connector_turn_session_binding_mismatch"],
    ["claim of protocol v2", (_t, c) => (c.protocol_version = "v2"), "connector_turn_session_binding_mismatch"],
    ["another user", (t) => (t.user_id = OTHER), "connector_turn_session_binding_mismatch"],
    ["user id in upper case", (t) => (t.user_id = IDS.user.toUpperCase()), "connector_turn_session_binding_mismatch"],
    ["another device", (t) => (t.device_id = OTHER), "connector_turn_session_binding_mismatch"],
    ["another session", (t) => (t.execution_session_id = OTHER), "connector_turn_session_binding_mismatch"],
    ["turn names another model", (t) => (t.requested_model_identifier = "gpt-6-astra"), "connector_turn_session_binding_mismatch"],
    ["body names another model", (t) => (t.body.model = "gpt-6-astra"), "connector_turn_session_binding_mismatch"],
    ["claim names another model", (_t, c) => (c.requested_model_identifier = "gpt-6-astra"), "connector_turn_session_binding_mismatch"],
    ["claim requires a dated revision", (_t, c) => (c.required_provider_model_revision = "gpt-5.6-sol-2026-01-15"), "connector_turn_session_binding_mismatch"],
    ["claim of another assurance", (_t, c) => (c.model_assurance = "experimental"), "connector_turn_session_binding_mismatch"],
    ["another profile", (t) => (t.profile_id = "max-reviewer"), "connector_turn_session_binding_mismatch"],
    ["another profile version", (_t, c) => (c.profile_version = "2026.2"), "connector_turn_session_binding_mismatch"],
    ["claim without a provider key", (_t, c) => (c.provider_idempotency_key = null), "connector_turn_session_binding_mismatch"],
    ["another provider key", (t) => (t.idempotency_key = "provider-idem-0002"), "connector_turn_session_binding_mismatch"],
    ["another time-out", (t) => (t.timeout_seconds = 299.5), "connector_turn_envelope_mismatch"],
    ["another output ceiling", (_t, c) => (c.max_output_tokens = 16000), "connector_turn_envelope_mismatch"],
    ["metadata of another invocation", (t) => (t.body.metadata.norva_invocation_id = OTHER), "connector_turn_role_binding_mismatch"],
    ["metadata of another role", (t) => (t.body.metadata.norva_role = "reviewer"), "connector_turn_role_binding_mismatch"],
    ["owner at medium effort", (t) => (t.body.reasoning.effort = "medium"), "connector_turn_role_binding_mismatch"],
    ["intake by a preparer", (t) => { t.phase = "intake"; t.run_id = null; t.body.tools = []; t.role = t.body.metadata.norva_role = "preparer"; t.body.reasoning.effort = "medium"; }, "connector_turn_role_binding_mismatch"],
    ["intake with a run", (t) => { t.phase = "intake"; t.body.tools = []; }, "connector_turn_role_binding_mismatch"],
    ["intake with tools", (t) => { t.phase = "intake"; t.run_id = null; }, "connector_turn_role_binding_mismatch"],
    ["research without a run", (t) => (t.run_id = null), "connector_turn_role_binding_mismatch"],
    ["preparer commissions a reviewer", (t) => { t.role = t.body.metadata.norva_role = "preparer"; t.body.reasoning.effort = "medium"; t.body.tools = [reviewerTool]; }, "connector_turn_role_binding_mismatch"],
    ["changed instructions", (t) => (t.body.instructions += " "), "connector_turn_prompt_mismatch"],
    ["checksum of other instructions", (t) => (t.prompt_checksum_sha256 = "0".repeat(64)), "connector_turn_prompt_mismatch"],
    // Two rules broken at once: the earlier step decides.
    ["contract and session", (t) => { t.extra = 1; t.user_id = OTHER; }, "connector_turn_contract_invalid"],
    ["session and envelope", (t) => { t.device_id = OTHER; t.timeout_seconds = 1; }, "connector_turn_session_binding_mismatch"],
    ["envelope and role", (t) => { t.timeout_seconds = 1; t.run_id = null; }, "connector_turn_envelope_mismatch"],
    ["role and prompt", (t) => { t.body.reasoning.effort = "xhigh"; t.body.instructions += "!"; }, "connector_turn_role_binding_mismatch"],
  ];
  for (const [name, edit, expected] of rows) {
    const turn = await baseTurn();
    const claim = baseClaim() as Obj;
    const binding = baseBinding() as Obj;
    edit(turn, claim, binding);
    await expectCode(check(turn, claim, binding), expected, name);
  }
});

test("turn payload text: size, JSON and the canonical size", async () => {
  const claim = baseClaim();
  const binding = baseBinding();
  const compact = JSON.stringify(await baseTurn());
  const padded = (n: number) => compact + " ".repeat(n - compact.length);
  await expectCode(check(padded(TURN_PAYLOAD_LIMIT), claim, binding), null, "exactly at the limit");
  await expectCode(check(padded(TURN_PAYLOAD_LIMIT + 1), claim, binding), "connector_turn_payload_too_large", "one byte over");
  await expectCode(check("é".repeat(TURN_PAYLOAD_LIMIT / 2 + 1), claim, binding), "connector_turn_payload_too_large", "over in UTF-8 bytes only");
  await expectCode(check("{", claim, binding), "connector_task_not_json", "cut short");
  await expectCode(check("", claim, binding), "connector_task_not_json", "empty");
  await expectCode(check("{" + " ".repeat(TURN_PAYLOAD_LIMIT), claim, binding), "connector_turn_payload_too_large", "size before JSON");
  await expectCode(check("[]", claim, binding), "connector_turn_contract_invalid", "an array");

  // Raw "é" is two bytes in the text and six in the canonical form.
  const wide = await baseTurn();
  wide.body.input.push({ role: "user", content: "é".repeat(2_000_000) });
  const text = JSON.stringify(wide);
  assert.ok(Buffer.byteLength(text) <= TURN_PAYLOAD_LIMIT);
  await expectCode(check(text, claim, binding), "connector_turn_envelope_mismatch", "canonical form over the limit");
});

test("the returned turn is the parsed payload", async () => {
  const turn = await baseTurn();
  const out = await checkTurnPayload(JSON.stringify(turn), baseClaim(), baseBinding());
  assert.deepEqual(out, turn);
});
