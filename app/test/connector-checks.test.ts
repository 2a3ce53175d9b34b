import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import type { ClaimedCustomerTurn, ProviderReply } from "../src/api/records";
import { buildSignedTurnResult, checkTurnReply, ConnectorError, matchesModelRevision } from "../src/connectors/checks";
import { asciiCanonicalJson, sha256HexOfBytes, typedCanonicalBytes } from "../src/encoding/canonical";
import { resultSignatureMessage } from "../src/proofs/device-proof";
import { baseClaim, baseReply, DATED_MODEL, IDS, MODEL } from "./fixtures/turn";
import { repoDir } from "./paths";

interface RevisionRow {
  requested: string;
  reported: string;
  matches: boolean;
  why: string;
}

test("model revisions follow the shared date table", () => {
  const rows = JSON.parse(readFileSync(path.join(repoDir, "tests/vectors/model_revision.json"), "utf8")) as RevisionRow[];
  assert.ok(rows.length > 20);
  for (const row of rows) {
    assert.equal(matchesModelRevision(row.requested, row.reported), row.matches, `${row.reported} (${row.why})`);
  }
});

type Content = Record<string, any>;
type Edit = (reply: Record<string, any>, content: Content, claim: Record<string, any>) => void;

function usage(content: Content, input: number, output: number, reply: Record<string, any>) {
  content.usage = { input_tokens: input, output_tokens: output };
  reply.input_tokens = input;
  reply.output_tokens = output;
}

test("reply checks in their order", () => {
  const big = "x".repeat(2_097_152);
  // [name, connector kind, edit, expected code or null]
  const rows: [string, string, Edit, string | null][] = [
    ["base reply", "openai_api", () => {}, null],
    ["base reply from the subscription", "codex_subscription", () => {}, null],
    ["unknown connector kind", "fake_local", () => {}, "connector_turn_response_invalid"],
    ["claim of another request kind", "openai_api", (_r, _c, k) => (k.request_kind = "structured_role"), "connector_turn_response_invalid"],
    ["claim of protocol v2", "openai_api", (_r, _c, k) => (k.protocol_version = "v2"), "connector_turn_response_invalid"],
    ["content null", "openai_api", (r) => (r.content = null), "connector_turn_response_invalid"],
    ["content an array", "openai_api", (r) => (r.content = []), "connector_turn_response_invalid"],
    ["content a text", "openai_api", (r) => (r.content = "{}"), "connector_turn_response_invalid"],
    ["negative input tokens", "openai_api", (r, c) => usage(c, -1, 340, r), "connector_turn_usage_mismatch"],
    ["fractional output tokens", "openai_api", (r, c) => usage(c, 1200, 1.5, r), "connector_turn_usage_mismatch"],
    ["input tokens beyond the safe range", "codex_subscription", (r, c) => usage(c, 2 ** 53, 1, r), "connector_turn_usage_mismatch"],
    ["token count as a text", "openai_api", (r, c) => { usage(c, 1, 1, r); r.input_tokens = "1"; }, "connector_turn_usage_mismatch"],
    ["openai input at its ceiling", "openai_api", (r, c) => usage(c, 1_000_000, 200_000, r), null],
    ["openai input above its ceiling", "openai_api", (r, c) => usage(c, 1_000_001, 1, r), "connector_turn_usage_mismatch"],
    ["openai output above its ceiling", "openai_api", (r, c) => usage(c, 1, 200_001, r), "connector_turn_usage_mismatch"],
    ["subscription has no token ceiling", "codex_subscription", (r, c) => usage(c, 3_000_000, 900_000, r), null],
    ["content without usage", "openai_api", (_r, c) => delete c.usage, "connector_turn_usage_mismatch"],
    ["content usage an array", "openai_api", (_r, c) => (c.usage = [1200, 340]), "connector_turn_usage_mismatch"],
    ["content usage not echoed", "openai_api", (_r, c) => (c.usage.output_tokens = 341), "connector_turn_usage_mismatch"],
    ["served revision present", "openai_api", (r) => (r.served_provider_model_revision = DATED_MODEL), "connector_wrong_model_revision"],
    ["content model differs from the reported", "openai_api", (_r, c) => (c.model = MODEL), "connector_wrong_model_revision"],
    ["reported the undated model", "openai_api", (r, c) => { r.provider_reported_model_identifier = MODEL; c.model = MODEL; }, null],
    ["reported a leap day", "openai_api", (r, c) => { r.provider_reported_model_identifier = c.model = "gpt-5.6-sol-2024-02-29"; }, null],
    ["reported a day that never was", "openai_api", (r, c) => { r.provider_reported_model_identifier = c.model = "gpt-5.6-sol-2023-02-29"; }, "connector_wrong_model_revision"],
    ["reported another model", "openai_api", (r, c) => { r.provider_reported_model_identifier = c.model = "gpt-6-astra"; }, "connector_wrong_model_revision"],
    ["no model named, subscription", "codex_subscription", (r, c) => { r.provider_reported_model_identifier = null; delete c.model; }, null],
    ["content model null, subscription", "codex_subscription", (r, c) => { r.provider_reported_model_identifier = null; c.model = null; }, null],
    ["no model named, openai", "openai_api", (r, c) => { r.provider_reported_model_identifier = null; delete c.model; }, "connector_wrong_model_revision"],
    ["reported but content silent", "codex_subscription", (_r, c) => delete c.model, "connector_wrong_model_revision"],
    ["known cost", "openai_api", (r) => Object.assign(r, { cost_known: true, estimated_customer_cost: 0.42, currency: "EUR" }), null],
    ["known zero cost", "openai_api", (r) => Object.assign(r, { cost_known: true, estimated_customer_cost: 0, currency: "EUR" }), null],
    ["known cost, empty currency", "openai_api", (r) => Object.assign(r, { cost_known: true, estimated_customer_cost: 1, currency: "" }), "connector_cost_claim_invalid"],
    ["known cost, nine-letter currency", "openai_api", (r) => Object.assign(r, { cost_known: true, estimated_customer_cost: 1, currency: "EUROCENTS" }), "connector_cost_claim_invalid"],
    ["known cost, negative", "openai_api", (r) => Object.assign(r, { cost_known: true, estimated_customer_cost: -0.01, currency: "EUR" }), "connector_cost_claim_invalid"],
    ["known cost, infinite", "openai_api", (r) => Object.assign(r, { cost_known: true, estimated_customer_cost: Infinity, currency: "EUR" }), "connector_cost_claim_invalid"],
    ["known cost, none given", "openai_api", (r) => Object.assign(r, { cost_known: true }), "connector_cost_claim_invalid"],
    ["unknown cost with a currency", "openai_api", (r) => Object.assign(r, { currency: "EUR" }), "connector_cost_claim_invalid"],
    ["unknown cost with an amount", "openai_api", (r) => Object.assign(r, { estimated_customer_cost: 0 }), "connector_cost_claim_invalid"],
    ["cost_known not a boolean", "openai_api", (r) => Object.assign(r, { cost_known: null }), "connector_cost_claim_invalid"],
    ["content at the size limit", "openai_api", (_r, c) => (c.pad = big.slice(0, 2_097_152 - sizeWithout(c))), null],
    ["content one byte over", "openai_api", (_r, c) => (c.pad = big.slice(0, 2_097_152 - sizeWithout(c) + 1)), "connector_turn_response_too_large"],
    ["escaped characters count six bytes", "codex_subscription", (_r, c) => (c.pad = "é".repeat(350_000)), "connector_turn_response_too_large"],
    // Two rules broken at once: the earlier step decides.
    ["kind and usage", "fake_local", (r, c) => usage(c, -1, 0, r), "connector_turn_response_invalid"],
    ["usage and model", "openai_api", (r, c) => { usage(c, 1, 200_001, r); c.model = "gpt-6-astra"; }, "connector_turn_usage_mismatch"],
    ["model and cost", "openai_api", (r) => Object.assign(r, { served_provider_model_revision: "x", currency: "EUR" }), "connector_wrong_model_revision"],
    ["cost and size", "openai_api", (r, c) => { r.currency = "EUR"; c.pad = big; }, "connector_cost_claim_invalid"],
  ];
  for (const [name, kind, edit, expected] of rows) {
    const reply = baseReply() as Record<string, any>;
    const claim = baseClaim() as Record<string, any>;
    edit(reply, reply.content, claim);
    const run = () => checkTurnReply(kind, claim as ClaimedCustomerTurn, reply as ProviderReply);
    if (expected === null) {
      assert.equal(run(), reply, name);
    } else {
      assert.throws(run, (e: unknown) => e instanceof ConnectorError && e.code === expected && e.message === expected, name);
    }
  }
  assert.throws(() => checkTurnReply("openai_api", baseClaim(), null as unknown as ProviderReply), { message: "connector_turn_response_invalid" });
});

// Canonical size of the content with an empty "pad" member (an ASCII pad adds its length).
function sizeWithout(content: Content): number {
  return asciiCanonicalJson({ ...content, pad: "" }).length;
}

test("signed turn result binds the checked reply to the claim", async () => {
  const signed: Uint8Array[] = [];
  const shell = {
    async signWithDeviceKey(bytes: Uint8Array) {
      signed.push(bytes);
      return "c2lnbmF0dXJl";
    },
  };
  const claim = baseClaim();
  const reply = { ...baseReply(), cost_known: true, estimated_customer_cost: 0.5, currency: "EUR" };
  const result = await buildSignedTurnResult({
    claimed: claim,
    deviceId: IDS.device,
    signingKeyId: IDS.signingKey,
    reply,
    shell,
    completedAt: "2026-12-13T12:01:02.003Z",
  });
  const usage = { input_tokens: 1200, output_tokens: 340, served_provider_model_revision: null, cost_known: true, estimated_customer_cost: 0.5, currency: "EUR" };
  assert.deepEqual(result, {
    task_id: IDS.task,
    attempt: 1,
    device_id: IDS.device,
    content: reply.content,
    usage,
    requested_model_identifier: MODEL,
    provider_reported_model_identifier: DATED_MODEL,
    model_assurance: "reference",
    protocol_version: "v3",
    signature: "c2lnbmF0dXJl",
    signing_key_id: IDS.signingKey,
    completed_at: "2026-12-13T12:01:02.003Z",
  });
  assert.deepEqual(Object.keys(result.usage), Object.keys(usage));
  const expected = resultSignatureMessage(
    IDS.task,
    1,
    await sha256HexOfBytes(typedCanonicalBytes(reply.content)),
    await sha256HexOfBytes(typedCanonicalBytes(usage)),
    MODEL,
    DATED_MODEL,
    "reference",
    "v3",
  );
  assert.deepEqual(signed[0], expected);

  // The same reply with its members in another order signs the same message.
  const content = reply.content as Record<string, unknown>;
  const reordered = { ...reply, content: Object.fromEntries(Object.entries(content).reverse()) };
  await buildSignedTurnResult({ claimed: claim, deviceId: IDS.device, signingKeyId: IDS.signingKey, reply: reordered, shell, completedAt: "2026-12-13T12:01:02.003Z" });
  assert.deepEqual(signed[1], signed[0]);

  // No reported model: the marker byte 0 and "none"; missing cost members become null.
  const silent = { ...baseReply(), provider_reported_model_identifier: null } as Record<string, unknown>;
  delete silent.estimated_customer_cost;
  delete silent.currency;
  const bare = await buildSignedTurnResult({ claimed: claim, deviceId: IDS.device, signingKeyId: IDS.signingKey, reply: silent as unknown as ProviderReply, shell });
  assert.equal(bare.provider_reported_model_identifier, null);
  assert.equal(bare.usage.estimated_customer_cost, null);
  assert.equal(bare.usage.currency, null);
  assert.match(bare.completed_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
  const field7 = Buffer.from(signed[2]!).toString("latin1").split("\n")[6];
  assert.equal(field7, "\u0000none");
});
