// The web UI's own checks around a customer turn: the opened envelope against its claim
// and the active session before the native side may prepare it, the provider's reply
// against the claim before it is signed, and the signed result itself. The native
// commands enforce most of this again; the bindings to the claim, the session and the
// device can only be checked here.
import type { ClaimedCustomerTurn, ProviderReply, SignedCustomerTurnResult } from "../api/records";
import { conformsToContract, ProtocolConstants } from "../contract";
import { readDateTime } from "../contract/formats";
import { asciiCanonicalJson, sha256Hex, utf8Bytes } from "../encoding/canonical";
import { resultSignatureMessage, responseChecksum, usageChecksum, usageRecord } from "../proofs/device-proof";

// A failure of the connector code: its code is what the workers report to the service.
export class ConnectorError extends Error {
  readonly code: string;

  constructor(code: string) {
    super(code);
    this.name = "ConnectorError";
    this.code = code;
  }
}

export const TURN_PAYLOAD_LIMIT = ProtocolConstants.limits.sealed_payload_bytes - 1024;
const OUTPUT_TOKEN_LIMIT = ProtocolConstants.limits.customer_turn_output_tokens;
const CONTENT_LIMIT = ProtocolConstants.limits.structured_result_bytes;
const OPENAI_INPUT_TOKEN_LIMIT = 1_000_000;

export const REASONING_EFFORT: Readonly<Record<string, string>> = Object.freeze({
  owner: "max",
  preparer: "medium",
  reviewer: "xhigh",
});

// What the user activated: the turn must belong to exactly this session.
export interface SessionBinding {
  connectorKind: string;
  userId: string;
  deviceId: string;
  executionSessionId: string;
  requestedModelIdentifier: string;
  modelAssurance: string;
}

// The turn as the checks read it; its full form is the contract's.
export interface CustomerResponsesTurn {
  user_id: string;
  device_id: string;
  execution_session_id: string;
  case_id: string;
  run_id: string | null;
  invocation_id: string;
  role: string;
  phase: string;
  profile_id: string;
  profile_version: string;
  prompt_checksum_sha256: string;
  requested_model_identifier: string;
  idempotency_key: string;
  timeout_seconds: number;
  body: {
    model: string;
    instructions: string;
    max_output_tokens: number;
    reasoning: { effort: string };
    tools: { name: string }[];
    metadata: { norva_invocation_id: string; norva_role: string };
  };
  [member: string]: unknown;
}

const DATED_SUFFIX = /^-([0-9]{4})-([0-9]{2})-([0-9]{2})$/;
const MONTH_DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

// The requested model itself, or its dated form "<requested>-YYYY-MM-DD" naming a real day.
export function matchesModelRevision(requested: string, reported: string): boolean {
  if (reported === requested) return true;
  if (!reported.startsWith(requested)) return false;
  const m = DATED_SUFFIX.exec(reported.slice(requested.length));
  if (!m) return false;
  const year = Number(m[1]);
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
  return day <= (month === 2 && leap ? 29 : MONTH_DAYS[month - 1]!);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isActiveKind(kind: unknown): boolean {
  return kind === "openai_api" || kind === "codex_subscription";
}

function require(condition: boolean, code: string): void {
  if (!condition) throw new ConnectorError(code);
}

export async function checkTurnPayload(
  text: string,
  claim: ClaimedCustomerTurn,
  binding: SessionBinding,
): Promise<CustomerResponsesTurn> {
  require(
    typeof text === "string" && text.length <= TURN_PAYLOAD_LIMIT && utf8Bytes(text).length <= TURN_PAYLOAD_LIMIT,
    "connector_turn_payload_too_large",
  );
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new ConnectorError("connector_task_not_json");
  }
  require(conformsToContract("CustomerResponsesTurn", parsed), "connector_turn_contract_invalid");
  const turn = parsed as CustomerResponsesTurn;
  const body = turn.body;
  const model = binding.requestedModelIdentifier;

  require(
    isActiveKind(binding.connectorKind) &&
      claim.request_kind === "responses_turn" &&
      claim.protocol_version === ProtocolConstants.protocol_version_v3 &&
      turn.user_id === binding.userId &&
      turn.device_id === binding.deviceId &&
      turn.execution_session_id === binding.executionSessionId &&
      turn.requested_model_identifier === model &&
      body.model === model &&
      claim.requested_model_identifier === model &&
      claim.required_provider_model_revision === model &&
      claim.model_assurance === binding.modelAssurance &&
      turn.profile_id === claim.profile_id &&
      turn.profile_version === claim.profile_version &&
      typeof claim.provider_idempotency_key === "string" &&
      turn.idempotency_key === claim.provider_idempotency_key,
    "connector_turn_session_binding_mismatch",
  );

  // The canonical text is pure ASCII: its length is its UTF-8 length.
  require(
    turn.timeout_seconds === claim.timeout_seconds &&
      body.max_output_tokens === claim.max_output_tokens &&
      asciiCanonicalJson(turn).length <= TURN_PAYLOAD_LIMIT,
    "connector_turn_envelope_mismatch",
  );

  const intake = turn.phase === "intake";
  require(
    body.metadata.norva_invocation_id === turn.invocation_id &&
      body.metadata.norva_role === turn.role &&
      body.reasoning.effort === REASONING_EFFORT[turn.role] &&
      (intake ? turn.role === "owner" && turn.run_id === null && body.tools.length === 0 : turn.run_id !== null) &&
      (turn.role === "owner" || !body.tools.some((tool) => tool.name.startsWith("commission_"))),
    "connector_turn_role_binding_mismatch",
  );

  require((await sha256Hex(body.instructions)) === turn.prompt_checksum_sha256, "connector_turn_prompt_mismatch");
  return turn;
}

function isTokenCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

export function checkTurnReply(connectorKind: string, claim: ClaimedCustomerTurn, reply: ProviderReply): ProviderReply {
  require(
    isActiveKind(connectorKind) &&
      claim.request_kind === "responses_turn" &&
      claim.protocol_version === ProtocolConstants.protocol_version_v3 &&
      isObject(reply) &&
      isObject(reply.content),
    "connector_turn_response_invalid",
  );
  const content = reply.content as Record<string, unknown>;
  const openai = connectorKind === "openai_api";

  const usage = content.usage;
  require(
    isTokenCount(reply.input_tokens) &&
      isTokenCount(reply.output_tokens) &&
      (!openai || (reply.input_tokens <= OPENAI_INPUT_TOKEN_LIMIT && reply.output_tokens <= OUTPUT_TOKEN_LIMIT)) &&
      isObject(usage) &&
      usage.input_tokens === reply.input_tokens &&
      usage.output_tokens === reply.output_tokens,
    "connector_turn_usage_mismatch",
  );

  const reported = reply.provider_reported_model_identifier;
  const contentModel = content.model === undefined ? null : content.model;
  require(
    reply.served_provider_model_revision === null &&
      contentModel === reported &&
      (reported === null
        ? !openai
        : typeof reported === "string" && matchesModelRevision(claim.requested_model_identifier, reported)),
    "connector_wrong_model_revision",
  );

  const cost = reply.estimated_customer_cost;
  const currency = reply.currency;
  require(
    reply.cost_known === true
      ? typeof cost === "number" &&
          Number.isFinite(cost) &&
          cost >= 0 &&
          typeof currency === "string" &&
          [...currency].length >= 1 &&
          [...currency].length <= 8
      : reply.cost_known === false && cost === null && currency === null,
    "connector_cost_claim_invalid",
  );

  require(asciiCanonicalJson(content).length <= CONTENT_LIMIT, "connector_turn_response_too_large");
  return reply;
}

export interface SignedTurnResultInput {
  claimed: ClaimedCustomerTurn;
  deviceId: string;
  signingKeyId: string;
  reply: ProviderReply;
  shell: { signWithDeviceKey(bytes: Uint8Array): Promise<string> };
  completedAt?: string | Date;
}

// The completion body: the reply bound to the claim by the device's signature.
export async function buildSignedTurnResult(input: SignedTurnResultInput): Promise<SignedCustomerTurnResult> {
  const { claimed, reply } = input;
  const responseSha256 = await responseChecksum(reply.content);
  const usage = usageRecord(reply);
  const usageSha256 = await usageChecksum(usage);
  const reported = typeof reply.provider_reported_model_identifier === "string" ? reply.provider_reported_model_identifier : null;
  const message = resultSignatureMessage(
    claimed.task_id,
    claimed.attempt,
    responseSha256,
    usageSha256,
    claimed.requested_model_identifier,
    reported,
    claimed.model_assurance,
    claimed.protocol_version,
  );
  const signature = await input.shell.signWithDeviceKey(message);
  const given = input.completedAt;
  const completedAt = given === undefined ? new Date() : typeof given === "string" ? new Date(readDateTime(given) ?? Number.NaN) : given;
  return {
    task_id: claimed.task_id,
    attempt: claimed.attempt,
    device_id: input.deviceId,
    content: reply.content as Record<string, unknown>,
    usage,
    requested_model_identifier: claimed.requested_model_identifier,
    provider_reported_model_identifier: reported,
    model_assurance: claimed.model_assurance,
    protocol_version: claimed.protocol_version,
    signature,
    signing_key_id: input.signingKeyId,
    completed_at: completedAt.toISOString(),
  };
}
