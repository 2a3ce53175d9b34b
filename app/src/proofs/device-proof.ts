// Device proofs and result signatures: the web UI lays out the signed messages; the native
// side only hands out the next counter and signs the bytes it is given.
import { ProtocolConstants } from "../contract";
import { bytesToBase64 } from "../encoding/base64";
import { asciiCanonicalJson, sha256Hex, sha256HexOfBytes, typedCanonicalBytes, utf8Bytes } from "../encoding/canonical";

export { bytesToBase64 };

export interface DeviceProof {
  counter: number;
  signature_b64: string;
}

// What a proof needs of the device shell.
export interface ProofSigner {
  nextProofCounter(): Promise<number>;
  signWithDeviceKey(bytes: Uint8Array): Promise<string>;
}

export function deviceProofMessage(deviceId: string, counter: number, purpose: string, bodySha256: string): Uint8Array {
  if (typeof counter !== "number" || !Number.isSafeInteger(counter) || counter < 1) {
    throw new Error("device proof counter must be >= 1");
  }
  return utf8Bytes([ProtocolConstants.device_proof_context, deviceId, String(counter), purpose, bodySha256].join("\n"));
}

// Takes a fresh counter (spent even if signing or sending fails) and signs the message.
export async function buildDeviceProof(
  signer: ProofSigner,
  deviceId: string,
  purpose: string,
  bodySha256: string,
): Promise<DeviceProof> {
  const counter = await signer.nextProofCounter();
  const message = deviceProofMessage(deviceId, counter, purpose, bodySha256);
  const signature = await signer.signWithDeviceKey(message);
  return { counter, signature_b64: signature };
}

// ---- proof body records: the bound fields of each kind of request ----

export interface SessionOpenFields {
  connector_kind: string;
  device_id: string;
  idempotency_key: string;
  requested_model_identifier: string;
}
export interface SessionRevokeFields {
  device_id: string;
  execution_session_id: string;
  idempotency_key: string;
}
export interface DeviceRevokeFields {
  device_id: string;
  idempotency_key: string;
  reason: string;
}
export interface ClaimFields {
  connector_kind: string;
  device_id: string;
  execution_session_id: string;
  idempotency_key: string;
}
export type TurnAction = "heartbeat" | "provider-started" | "fail" | "delivery-status";
export interface TurnActionFields {
  action: TurnAction;
  attempt: number;
  device_id: string;
  idempotency_key: string;
  task_id: string;
  failure_code?: string;
  provider_call_conclusively_absent?: boolean;
}

export function sessionOpenProofBody(f: SessionOpenFields): Record<string, unknown> {
  return {
    connector_kind: f.connector_kind,
    device_id: f.device_id,
    idempotency_key: f.idempotency_key,
    requested_model_identifier: f.requested_model_identifier,
  };
}
export function sessionRevokeProofBody(f: SessionRevokeFields): Record<string, unknown> {
  return { device_id: f.device_id, execution_session_id: f.execution_session_id, idempotency_key: f.idempotency_key };
}
export function deviceRevokeProofBody(f: DeviceRevokeFields): Record<string, unknown> {
  return { device_id: f.device_id, idempotency_key: f.idempotency_key, reason: f.reason };
}
export function claimProofBody(f: ClaimFields): Record<string, unknown> {
  return {
    connector_kind: f.connector_kind,
    device_id: f.device_id,
    execution_session_id: f.execution_session_id,
    idempotency_key: f.idempotency_key,
  };
}
// Only a failure binds failure_code and provider_call_conclusively_absent; the other
// actions leave them out (undefined members are not written).
export function turnActionProofBody(f: TurnActionFields): Record<string, unknown> {
  const failure = f.action === "fail";
  return {
    action: f.action,
    attempt: f.attempt,
    device_id: f.device_id,
    failure_code: failure ? f.failure_code : undefined,
    idempotency_key: f.idempotency_key,
    provider_call_conclusively_absent: failure ? f.provider_call_conclusively_absent : undefined,
    task_id: f.task_id,
  };
}

function bodySha256(record: Record<string, unknown>): Promise<string> {
  return sha256Hex(asciiCanonicalJson(record));
}

export const sessionOpenProofBodySha256 = (f: SessionOpenFields) => bodySha256(sessionOpenProofBody(f));
export const sessionRevokeProofBodySha256 = (f: SessionRevokeFields) => bodySha256(sessionRevokeProofBody(f));
export const deviceRevokeProofBodySha256 = (f: DeviceRevokeFields) => bodySha256(deviceRevokeProofBody(f));
export const claimProofBodySha256 = (f: ClaimFields) => bodySha256(claimProofBody(f));
export const turnActionProofBodySha256 = (f: TurnActionFields) => bodySha256(turnActionProofBody(f));

// ---- result signatures ----

export interface UsageRecord {
  input_tokens: number;
  output_tokens: number;
  served_provider_model_revision: string | null;
  cost_known: boolean;
  estimated_customer_cost: number | null;
  currency: string | null;
}

export interface ReplyUsage {
  input_tokens: number;
  output_tokens: number;
  served_provider_model_revision?: string | null;
  cost_known?: boolean | null;
  estimated_customer_cost?: number | null;
  currency?: string | null;
}

export function usageRecord(reply: ReplyUsage): UsageRecord {
  return {
    input_tokens: reply.input_tokens,
    output_tokens: reply.output_tokens,
    served_provider_model_revision: reply.served_provider_model_revision ?? null,
    cost_known: reply.cost_known === true,
    estimated_customer_cost: typeof reply.estimated_customer_cost === "number" ? reply.estimated_customer_cost : null,
    currency: typeof reply.currency === "string" ? reply.currency : null,
  };
}

export function responseChecksum(content: unknown): Promise<string> {
  return sha256HexOfBytes(typedCanonicalBytes(content));
}

export function usageChecksum(usage: UsageRecord): Promise<string> {
  return sha256HexOfBytes(typedCanonicalBytes(usage));
}

export function resultSignatureMessage(
  taskId: string,
  attempt: number,
  responseSha256: string,
  usageSha256: string,
  requestedModelIdentifier: string,
  reportedModelIdentifier: string | null,
  modelAssurance: string,
  protocolVersion: string,
): Uint8Array {
  const fields: Uint8Array[] = [
    utf8Bytes(ProtocolConstants.result_signature_context_v3),
    utf8Bytes(taskId),
    utf8Bytes(String(attempt)),
    utf8Bytes(responseSha256),
    utf8Bytes(usageSha256),
    utf8Bytes(requestedModelIdentifier),
    reportedModelIdentifier === null
      ? concat([new Uint8Array([0]), utf8Bytes("none")])
      : concat([new Uint8Array([1]), utf8Bytes(reportedModelIdentifier)]),
    utf8Bytes(modelAssurance),
    utf8Bytes(protocolVersion),
  ];
  const joined: Uint8Array[] = [];
  fields.forEach((field, i) => {
    if (i > 0) joined.push(new Uint8Array([0x0a]));
    joined.push(field);
  });
  return concat(joined);
}

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}
