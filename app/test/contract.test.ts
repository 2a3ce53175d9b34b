import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { build } from "esbuild";
import {
  catalogueAssurance,
  catalogueModels,
  conformsToContract,
  ContractValidationError,
  ContractValidators,
  contractChecksum,
  ModelCatalogue,
  modelsForConnector,
  ProtocolConstants,
  requireContract,
} from "../src/contract";
import { isDateTime, isFullDate, isUuid, readDateTime } from "../src/contract/formats";
import { CONTRACT_MODEL_NAMES } from "../generated/contract-data";
import { appDir, repoDir } from "./paths";

const manifestFile = path.join(repoDir, "contract/desktop-contract-manifest.json");
const manifest = JSON.parse(readFileSync(manifestFile, "utf8"));

test("the page's copy equals the manifest and its checksum", () => {
  const check = spawnSync("python3", [path.join(repoDir, "contract/contract_checksum.py"), "--check"], { encoding: "utf8" });
  assert.equal(check.status, 0, check.stderr);
  assert.equal(contractChecksum, manifest.contract_checksum_sha256);
  assert.deepEqual(ProtocolConstants, manifest.protocol);
  assert.deepEqual(ModelCatalogue, manifest.model_catalogue);
  assert.deepEqual([...CONTRACT_MODEL_NAMES], Object.keys(manifest.models).sort());
  assert.equal(CONTRACT_MODEL_NAMES.length, 52);
  assert.deepEqual(Object.keys(ContractValidators).sort(), [...CONTRACT_MODEL_NAMES]);
});

test("the validators need neither eval nor new Function", async () => {
  const bundle = await build({
    absWorkingDir: appDir,
    entryPoints: ["src/contract/index.ts"],
    bundle: true,
    format: "esm",
    platform: "browser",
    write: false,
    logLevel: "silent",
  });
  const code = bundle.outputFiles[0]!.text;
  assert.doesNotMatch(code, /\beval\s*\(/);
  assert.doesNotMatch(code, /\bnew\s+Function\b/);
  assert.doesNotMatch(code, /\brequire\s*\(/);
});

// Days since 1970-01-01 of a proleptic Gregorian date, counted without the Date object.
function civilDays(year: number, month: number, day: number): number {
  const y = month <= 2 ? year - 1 : year;
  const era = Math.floor(y / 400);
  const yoe = y - era * 400;
  const doy = Math.floor((153 * (month + (month > 2 ? -3 : 9)) + 2) / 5) + day - 1;
  const doe = yoe * 365 + Math.floor(yoe / 4) - Math.floor(yoe / 100) + doy;
  return era * 146_097 + doe - 719_468;
}

test("contract date-times read as instants (the full table runs in the window's engine too)", () => {
  const rows: [string, number | null][] = [
    ["2030-01-01T00:00:00Z", Date.UTC(2030, 0, 1)],
    ["2030-01-01t00:00:00z", Date.UTC(2030, 0, 1)],
    ["2030-01-01 00:00:00.1234+01:30", Date.UTC(2029, 11, 31, 22, 30, 0, 123)],
    ["2016-12-31T23:59:60Z", Date.UTC(2017, 0, 1)],
    ["0099-03-01T00:00:00-00:00", civilDays(99, 3, 1) * 86_400_000],
    ["2030-01-01T00:00:00", null],
    ["2030-02-30T00:00:00Z", null],
  ];
  for (const [text, instant] of rows) assert.equal(readDateTime(text), instant, text);
});

test("catalogue views", () => {
  assert.deepEqual(catalogueModels.map((m) => m.identifier), ["gpt-5.6-sol", "gpt-6-astra", "gpt-5.6-terra", "gpt-5.6-luna", "claude-opus-5"]);
  const cases: [string, string[]][] = [
    ["openai_api", ["gpt-5.6-sol", "gpt-6-astra"]],
    ["codex_subscription", ["gpt-5.6-sol", "gpt-6-astra"]],
    ["fake_local", []],
    ["OPENAI_API", []],
  ];
  for (const [kind, ids] of cases) assert.deepEqual(modelsForConnector(kind).map((m) => m.identifier), ids, kind);
  assert.equal(catalogueAssurance("gpt-5.6-sol"), "reference");
  assert.equal(catalogueAssurance("gpt-5.6-terra"), "experimental");
  assert.equal(catalogueAssurance("gpt-9"), "experimental");
});

test("unknown model names", () => {
  assert.equal(conformsToContract("NoSuchRecord", {}), false);
  assert.equal(conformsToContract("toString", {}), false);
  assert.throws(
    () => requireContract("NoSuchRecord", {}),
    (e: unknown) => e instanceof ContractValidationError && e.message === "BACKEND_CONTRACT_INVALID" && e.contractName === "NoSuchRecord",
  );
});

test("formats in the strict sense", () => {
  const cases: [(t: string) => boolean, string, boolean][] = [
    [isFullDate, "2024-02-29", true],
    [isFullDate, "2023-02-29", false],
    [isFullDate, "1900-02-29", false],
    [isFullDate, "2000-02-29", true],
    [isFullDate, "2023-04-31", false],
    [isFullDate, "2023-13-01", false],
    [isFullDate, "2023-1-01", false],
    [isDateTime, "2026-12-13T11:33:41.123Z", true],
    [isDateTime, "2026-12-13t11:33:41z", true],
    [isDateTime, "2026-12-13 11:33:41+01:00", true],
    [isDateTime, "2026-12-13T11:33:41", false],
    [isDateTime, "2026-12-13T11:33:41+01", false],
    [isDateTime, "2026-12-13T11:33Z", false],
    [isDateTime, "2023-02-29T00:00:00Z", false],
    [isDateTime, "2024-02-29T00:00:00Z", true],
    [isDateTime, "2026-12-13T24:00:00Z", false],
    [isDateTime, "2016-12-31T23:59:60Z", true],
    [isDateTime, "2016-12-31T22:59:60-01:00", true],
    [isDateTime, "2016-12-31T12:00:60Z", false],
    [isUuid, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", true],
    [isUuid, "6F1C2A3B-4D5E-1F60-CA7B-9C0D1E2F3A4B", true],
    [isUuid, "00000000-0000-0000-0000-000000000000", true],
    [isUuid, "6f1c2a3b-4d5e-7f60-0a7b-9c0d1e2f3a4b", true],
    [isUuid, "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", true],
    [isUuid, "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}", false],
    [isUuid, "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", false],
    [isUuid, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4", false],
    [isUuid, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g", false],
  ];
  for (const [check, text, expected] of cases) assert.equal(check(text), expected, `${check.name} ${text}`);
  // The formats reach the compiled validators.
  const session = { execution_session_id: U1, requested_model_identifier: "gpt-5.6-sol", model_assurance: "reference", catalogue_version: "c" };
  assert.equal(conformsToContract("ExecutionSessionResponse", session), true);
  assert.equal(conformsToContract("ExecutionSessionResponse", { ...session, execution_session_id: "urn:uuid:" + U1 }), true);
  assert.equal(conformsToContract("ExecutionSessionResponse", { ...session, execution_session_id: U1 + "0" }), false);
});

const U1 = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const U2 = "0b9e8d7c-6b5a-4c3d-9e2f-1a0b9c8d7e6f";
const HEX = "0123456789abcdef".repeat(4);
const DT = "2026-12-13T11:33:41.123Z";
type Json = Record<string, unknown>;
type Mutation = [string, (v: Json) => void];

const usage = () => ({ input_tokens: 10, output_tokens: 20, served_provider_model_revision: null, cost_known: false, estimated_customer_cost: null, currency: null });
const body = (): Json => ({
  model: "gpt-5.6-sol",
  instructions: "Research the question.",
  input: [{ role: "user", content: "q" }],
  store: false,
  reasoning: { effort: "max" },
  include: ["reasoning.encrypted_content"],
  tools: [{ type: "function", name: "search_corpus", description: "", parameters: {}, strict: true }],
  tool_choice: "auto",
  parallel_tool_calls: false,
  max_output_tokens: 200000,
  text: { format: { type: "json_schema", name: "memo", schema: {}, strict: true } },
  safety_identifier: "s",
  metadata: { norva_invocation_id: U2, norva_role: "owner", extra: "x" },
});
const intake = (): Json => ({
  status: "awaiting_user",
  awaiting: null,
  owner_turn_count: 1,
  user_message_count: 0,
  max_owner_turns: 8,
  max_user_messages: 8,
  latest_understanding_checksum_sha256: null,
  confirmed_understanding_checksum_sha256: null,
  confirmed_at: null,
  messages: [{ sequence: 1, author: "owner", kind: "understanding", content_markdown: "m", understanding_markdown: null, checksum_sha256: HEX }],
});

// For each record the web UI consults: one valid sample and one mutation per rule.
const records: [string, () => Json, Mutation[]][] = [
  [
    "ChannelClaimResponse",
    () => ({ channel_id: U1, case_id: U2, invocation_id: U1, role: "owner", epoch: 0, lease_token: U2, lease_expires_at: DT }),
    [
      ["extra member", (v) => (v.status = "none")],
      ["missing lease token", (v) => delete v.lease_token],
      ["channel id not a uuid", (v) => (v.channel_id = "c")],
      ["epoch not an integer", (v) => (v.epoch = 1.5)],
      ["role not text", (v) => (v.role = 1)],
      ["expiry without zone", (v) => (v.lease_expires_at = "2026-12-13T11:33:41")],
    ],
  ],
  [
    "ClaimedCustomerTurnResponse",
    () => ({
      task_id: U1, attempt: 1, request_kind: "responses_turn", protocol_version: "v3", profile_id: "p", profile_version: "1",
      requested_model_identifier: "gpt-5.6-sol", required_provider_model_revision: "gpt-5.6-sol-2026-01-01", model_assurance: "reference",
      ciphertext_b64: "QTEAAA==", encryption_key_id: "k", server_idempotency_key: "server-key", provider_idempotency_key: null,
      max_output_tokens: 200000, timeout_seconds: 600, expires_at: DT,
    }),
    [
      ["attempt 1001", (v) => (v.attempt = 1001)],
      ["attempt 0", (v) => (v.attempt = 0)],
      ["structured kind", (v) => (v.request_kind = "structured_role")],
      ["protocol v4", (v) => (v.protocol_version = "v4")],
      ["model with a space", (v) => (v.requested_model_identifier = "gpt 5")],
      ["assurance other", (v) => (v.model_assurance = "qualified")],
      ["ciphertext alphabet", (v) => (v.ciphertext_b64 = "QT*A")],
      ["ciphertext three pads", (v) => (v.ciphertext_b64 = "QQ===")],
      ["short server key", (v) => (v.server_idempotency_key = "short")],
      ["short provider key", (v) => (v.provider_idempotency_key = "short")],
      ["output tokens 200001", (v) => (v.max_output_tokens = 200001)],
      ["output tokens 0", (v) => (v.max_output_tokens = 0)],
      ["timeout 600.5", (v) => (v.timeout_seconds = 600.5)],
      ["timeout 0", (v) => (v.timeout_seconds = 0)],
      ["profile empty", (v) => (v.profile_id = "")],
      ["missing expiry", (v) => delete v.expires_at],
      ["extra member", (v) => (v.role = "owner")],
    ],
  ],
  [
    "CustomerDeliveryStatus",
    () => ({ task_id: U1, device_id: U2, execution_session_id: U1, attempt: 1, state: "leased", disposition: "recorded", reason: "response_recorded", response_checksum_sha256: HEX }),
    [
      ["unknown state", (v) => (v.state = "done")],
      ["unknown disposition", (v) => (v.disposition = "open")],
      ["unknown reason", (v) => (v.reason = "gone")],
      ["upper-case checksum", (v) => (v.response_checksum_sha256 = HEX.toUpperCase())],
      ["attempt 0", (v) => (v.attempt = 0)],
      ["missing session", (v) => delete v.execution_session_id],
      ["extra member", (v) => (v.note = "")],
    ],
  ],
  [
    "CustomerResponsesTurn",
    () => ({
      contract_version: "norva-customer-responses-turn-v1", workflow_contract: "agentic-memo-max-owner-v2",
      tenant_id: U1, user_id: U2, device_id: U1, execution_session_id: U2, case_id: U1, run_id: U2, invocation_id: U2,
      role: "owner", phase: "research", profile_id: "p", profile_version: "1", prompt_checksum_sha256: HEX,
      input_checksum_sha256: HEX, output_schema_checksum_sha256: HEX, requested_model_identifier: "gpt-5.6-sol",
      funding_source: "customer_managed", idempotency_key: "key\twith tab ü", timeout_seconds: 600, max_input_tokens: 2000000, body: body(),
    }),
    [
      ["23rd member", (v) => (v.extra = 1)],
      ["contract version", (v) => (v.contract_version = "norva-customer-responses-turn-v2")],
      ["funding", (v) => (v.funding_source = "norva_managed")],
      ["uuid in braces", (v) => (v.case_id = `{${U1}}`)],
      ["urn uuid", (v) => (v.tenant_id = "urn:uuid:" + U1)],
      ["role", (v) => (v.role = "auditor")],
      ["phase", (v) => (v.phase = "final")],
      ["key with line feed", (v) => (v.idempotency_key = "line\nfeed")],
      ["key of 201", (v) => (v.idempotency_key = "k".repeat(201))],
      ["timeout 600.5", (v) => (v.timeout_seconds = 600.5)],
      ["timeout as text", (v) => (v.timeout_seconds = "600")],
      ["input tokens 2000001", (v) => (v.max_input_tokens = 2000001)],
      ["checksum upper case", (v) => (v.prompt_checksum_sha256 = HEX.toUpperCase())],
      ["body extra member", (v) => ((v.body as Json).temperature = 1)],
      ["store true", (v) => ((v.body as Json).store = true)],
      ["include empty", (v) => ((v.body as Json).include = [])],
      ["include two", (v) => ((v.body as Json).include = ["reasoning.encrypted_content", "x"])],
      ["33 tools", (v) => ((v.body as Json).tools = Array(33).fill((body().tools as unknown[])[0]))],
      ["unknown tool", (v) => (((v.body as Json).tools as Json[])[0]!.name = "rm_rf")],
      ["tool without description", (v) => delete ((v.body as Json).tools as Json[])[0]!.description],
      ["input empty", (v) => ((v.body as Json).input = [])],
      ["input entry array", (v) => ((v.body as Json).input = [[]])],
      ["metadata number", (v) => (((v.body as Json).metadata as Json).n = 1)],
      ["metadata without role", (v) => delete ((v.body as Json).metadata as Json).norva_role],
      ["output tokens 200001", (v) => ((v.body as Json).max_output_tokens = 200001)],
      ["format not strict", (v) => ((((v.body as Json).text as Json).format as Json).strict = false)],
      ["effort", (v) => ((v.body as Json).reasoning = { effort: "low" })],
    ],
  ],
  [
    "DesktopContractCompatibilityResponse",
    () => ({ schema_version: "norva-desktop-contract-compatibility-v1", contract_checksum_sha256: HEX, active_protocol_version: "v3" }),
    [
      ["schema version", (v) => (v.schema_version = "norva-desktop-contract-compatibility-v2")],
      ["checksum upper case", (v) => (v.contract_checksum_sha256 = HEX.toUpperCase())],
      ["checksum short", (v) => (v.contract_checksum_sha256 = HEX.slice(1))],
      ["protocol too long", (v) => (v.active_protocol_version = "v3-long-x")],
      ["protocol empty", (v) => (v.active_protocol_version = "")],
      ["extra member", (v) => (v.models = {})],
    ],
  ],
  [
    "EnrollDeviceResponse",
    () => ({ device_id: U1, signing_key_id: U2, encryption_key_id: U1 }),
    [
      ["fourth member", (v) => (v.label = "x")],
      ["id not a uuid", (v) => (v.signing_key_id = "key-1")],
      ["missing id", (v) => delete v.encryption_key_id],
    ],
  ],
  [
    "ExecutionSessionResponse",
    () => ({ execution_session_id: U1, requested_model_identifier: "gpt-5.6-sol", model_assurance: "experimental", catalogue_version: "norva-model-catalogue-1.3" }),
    [
      ["assurance", (v) => (v.model_assurance = "qualified")],
      ["model with a space", (v) => (v.requested_model_identifier = "gpt 5.6")],
      ["model of 201", (v) => (v.requested_model_identifier = "m".repeat(201))],
      ["catalogue empty", (v) => (v.catalogue_version = "")],
      ["extra member", (v) => (v.kind = "openai_api")],
    ],
  ],
  [
    "IntakeConfirmationV2",
    () => ({ contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: HEX }),
    [
      ["upper-case checksum", (v) => (v.understanding_checksum_sha256 = HEX.toUpperCase())],
      ["version", (v) => (v.contract_version = "max-owner-intake-confirmation-v1")],
      ["extra member", (v) => (v.note = "")],
    ],
  ],
  [
    "IntakeMessageV2",
    () => ({ contract_version: "max-owner-intake-message-v2", text: "😀".repeat(20000) }),
    [
      ["empty text", (v) => (v.text = "")],
      ["20001 characters", (v) => (v.text = "x".repeat(20001))],
      ["missing version", (v) => delete v.contract_version],
    ],
  ],
  [
    "MaxOwnerQuestionV2",
    () => ({ contract_version: "max-owner-memo-question-v2", question: "Is VAT due?", answer_language: "en-GB", as_of_date: "2024-02-29" }),
    [
      ["empty question", (v) => (v.question = "")],
      ["20001 characters", (v) => (v.question = "q".repeat(20001))],
      ["language form", (v) => (v.answer_language = "english")],
      ["language too long", (v) => (v.answer_language = "en-abcdefgh1")],
      ["no such day", (v) => (v.as_of_date = "2023-02-29")],
      ["date-time for date", (v) => (v.as_of_date = DT)],
      ["extra member", (v) => (v.tone = "formal")],
    ],
  ],
  [
    "NoChannelResponse",
    () => ({ status: "none" }),
    [
      ["channel id added", (v) => (v.channel_id = U1)],
      ["status missing", (v) => delete v.status],
      ["status not text", (v) => (v.status = null)],
    ],
  ],
  [
    "NoTaskResponse",
    () => ({ task_id: null }),
    [
      ["status added", (v) => (v.status = "none")],
      ["task id set", (v) => (v.task_id = U1)],
      ["empty", (v) => delete v.task_id],
    ],
  ],
  [
    "PendingMessageResponse",
    () => ({
      channel_id: U1, epoch: 1, message_id: U2, message_type: "turn_request", sequence: 3, turn_token: HEX, request_kind: "responses_turn",
      protocol_version: "v3", payload_ciphertext_b64: "QTEAAA==", profile_id: null, profile_version: null, requested_model_identifier: null,
      model_assurance: null, provider_idempotency_key: null, max_output_tokens: null, timeout_seconds: null,
    }),
    [
      ["missing max output tokens", (v) => delete v.max_output_tokens],
      ["sequence not integer", (v) => (v.sequence = "3")],
      ["message id not uuid", (v) => (v.message_id = "m1")],
      ["timeout as text", (v) => (v.timeout_seconds = "600")],
      ["extra member", (v) => (v.lease_token = U1)],
    ],
  ],
  [
    "PublicMaxOwnerCaseResponse",
    () => ({
      contract_version: "public-max-owner-vat-memo-v3", case_id: U1, run_id: null, status: "running", phase: null, stage_label: "Intake",
      intake: intake(), preparer_count: 0, reviewer_count: 0, delegation_count: 0, replayed: false, created_at: DT, updated_at: DT,
      completed_at: null, failure_code: null, retry_guidance: null, poll_url: "/v3/vat-research-cases/" + U1, answer: null,
    }),
    [
      ["extra member", (v) => (v.memo = "")],
      ["intake without confirmed_at", (v) => delete (v.intake as Json).confirmed_at],
      ["intake extra member", (v) => ((v.intake as Json).note = "")],
      ["status", (v) => (v.status = "paused")],
      ["phase", (v) => (v.phase = "intake")],
      ["message author", (v) => (((v.intake as Json).messages as Json[])[0]!.author = "system")],
      ["answer array", (v) => (v.answer = [])],
      ["count not integer", (v) => (v.preparer_count = 0.5)],
      ["created without zone", (v) => (v.created_at = "2026-12-13T11:33:41")],
      ["missing answer", (v) => delete v.answer],
    ],
  ],
  [
    "RenderingReceiptRequestV2",
    () => ({ contract_version: "max-owner-memo-rendering-receipt-v2", final_content_sha256: HEX, client_rendered_at: DT }),
    [
      ["checksum upper case", (v) => (v.final_content_sha256 = HEX.toUpperCase())],
      ["offset +01", (v) => (v.client_rendered_at = "2026-12-13T11:33:41+01")],
      ["version", (v) => (v.contract_version = "max-owner-memo-rendering-receipt-v1")],
      ["extra member", (v) => (v.answer = {})],
    ],
  ],
  [
    "SignedCustomerTurnResult",
    () => ({
      task_id: U1, attempt: 1, device_id: U2, content: { status: "completed" }, usage: usage(), requested_model_identifier: "gpt-5.6-sol",
      provider_reported_model_identifier: null, model_assurance: "reference", protocol_version: "v3", signature: "c2ln", signing_key_id: U1, completed_at: DT,
    }),
    [
      ["protocol v2", (v) => (v.protocol_version = "v2")],
      ["content array", (v) => (v.content = [])],
      ["usage extra member", (v) => ((v.usage as Json).total = 1)],
      ["usage negative tokens", (v) => ((v.usage as Json).input_tokens = -1)],
      ["usage negative cost", (v) => ((v.usage as Json).estimated_customer_cost = -0.5)],
      ["usage currency 9", (v) => ((v.usage as Json).currency = "EUROPEANS")],
      ["signature 501", (v) => (v.signature = "s".repeat(501))],
      ["attempt 0", (v) => (v.attempt = 0)],
      ["completed without zone", (v) => (v.completed_at = "2026-12-13")],
      ["extra member", (v) => (v.execution_session_id = U1)],
    ],
  ],
];

test("the records the web UI consults: a valid sample and one mutation per rule", () => {
  assert.equal(records.length, 16);
  for (const [name, sample, mutations] of records) {
    assert.equal(conformsToContract(name, sample()), true, `${name} sample`);
    assert.deepEqual(requireContract(name, sample()), sample());
    for (const [what, mutate] of mutations) {
      const value = sample();
      mutate(value);
      assert.equal(conformsToContract(name, value), false, `${name}: ${what}`);
    }
  }
});

test("other records accept their own samples", () => {
  const proof = { counter: 1, signature_b64: "A".repeat(86) + "==" };
  const cases: [string, Json, boolean][] = [
    ["ClaimBody", { device_id: U1, execution_session_id: U2, connector_kind: "fake_local", proof }, true],
    ["ClaimBody", { device_id: U1, execution_session_id: U2, connector_kind: "openai_api", proof: { counter: 0, signature_b64: proof.signature_b64 } }, false],
    ["HeartbeatBody", { device_id: U1, attempt: 1, proof }, true],
    ["FailBody", { device_id: U1, attempt: 1, failure_code: "connector_aborted", provider_call_conclusively_absent: false, proof }, true],
    ["FailBody", { device_id: U1, attempt: 1, failure_code: "", provider_call_conclusively_absent: false, proof }, false],
    ["RevokeDeviceBody", { reason: "lost", proof: null }, true],
    ["ExecutionSessionBody", { device_id: U1, connector_kind: "openai_api", proof }, true],
    ["EnrollDeviceBody", { label: "NORVA desktop", signing_public_key_b64: "A".repeat(43) + "=", encryption_public_key_b64: "B".repeat(43) + "=" }, true],
    ["ProviderReply", { content: {}, input_tokens: 1, output_tokens: 2, cost_known: false }, true],
    ["ProviderReply", { content: {}, input_tokens: 1, output_tokens: 2, cost_known: false, extra: 1 }, false],
    ["ChannelFailureRequest", { channel_id: U1, failure_code: "connector_channel_execution_failed", turn_token: HEX }, true],
    ["ChannelFailureRequest", { channel_id: U1, failure_code: "x", turn_token: HEX + "0" }, false],
  ];
  for (const [name, value, ok] of cases) assert.equal(conformsToContract(name, value), ok, `${name} ${JSON.stringify(value).slice(0, 60)}`);
});

test("the schemas use only the keywords every reader of the manifest understands", () => {
  const allowed = new Set([
    "$defs", "$ref", "additionalProperties", "anyOf", "const", "default", "enum", "exclusiveMinimum", "format", "items",
    "maxItems", "maxLength", "maximum", "minItems", "minLength", "minimum", "oneOf", "pattern", "properties", "required", "title", "type",
  ]);
  const problems: string[] = [];
  const walk = (schema: unknown, at: string): void => {
    if (typeof schema !== "object" || schema === null || Array.isArray(schema)) {
      problems.push(`${at}: not a schema object`);
      return;
    }
    const s = schema as Record<string, unknown>;
    for (const key of Object.keys(s)) if (!allowed.has(key)) problems.push(`${at}: ${key}`);
    if (s.format !== undefined && !["uuid", "date", "date-time"].includes(s.format as string)) problems.push(`${at}: format ${String(s.format)}`);
    if (s.properties !== undefined && s.additionalProperties === undefined) problems.push(`${at}: open record`);
    for (const [name, sub] of Object.entries((s.properties ?? {}) as Record<string, unknown>)) walk(sub, `${at}/properties/${name}`);
    for (const [name, sub] of Object.entries((s.$defs ?? {}) as Record<string, unknown>)) walk(sub, `${at}/$defs/${name}`);
    for (const key of ["items", "additionalProperties"]) if (typeof s[key] === "object") walk(s[key], `${at}/${key}`);
    for (const key of ["anyOf", "oneOf"]) ((s[key] ?? []) as unknown[]).forEach((sub, i) => walk(sub, `${at}/${key}/${i}`));
    if (typeof s.$ref === "string") {
      const target = s.$ref.replace(/^#\/\$defs\//, "");
      if (!s.$ref.startsWith("#/$defs/")) problems.push(`${at}: $ref ${s.$ref}`);
      else refs.push([at, target]);
    }
  };
  let refs: [string, string][] = [];
  for (const [name, schema] of Object.entries(manifest.models as Record<string, Record<string, unknown>>)) {
    refs = [];
    walk(schema, name);
    const defs = (schema.$defs ?? {}) as Record<string, unknown>;
    for (const [at, target] of refs) if (!(target in defs)) problems.push(`${at}: $ref to missing ${target}`);
  }
  assert.deepEqual(problems, []);
});
