// Model invocation channels: a leased model invocation through which the service sends
// turn requests one after another. Every request is bound to the attached session.
import { conformsToContract } from "../contract";
import { ServiceClient, ServiceError } from "./client";
import { LONG_TIMEOUT_MS } from "./transport";

export interface ChannelLease {
  channel_id: string;
  case_id: string;
  invocation_id: string;
  role: string;
  epoch: number;
  lease_token: string;
  lease_expires_at: string;
}

export interface PendingChannelMessage {
  channel_id: string;
  epoch: number;
  message_id: string;
  message_type: string;
  sequence: number;
  turn_token: string;
  request_kind: string;
  protocol_version: string;
  payload_ciphertext_b64: string;
  profile_id: string | null;
  profile_version: string | null;
  requested_model_identifier: string | null;
  model_assurance: string | null;
  provider_idempotency_key: string | null;
  max_output_tokens: number | null;
  timeout_seconds: number | null;
}

export interface ChannelTurnResult {
  channel_id: string;
  turn_token: string;
  attempt: number;
  device_id: string;
  content: Record<string, unknown>;
  usage: Record<string, unknown>;
  requested_model_identifier: string;
  provider_reported_model_identifier: string | null;
  model_assurance: string;
  signature: string;
  signing_key_id: string;
}

const BASE = "/v3/model-invocations";

function channelPath(channelId: string, action: string, query: [string, string][]): string {
  const q = query.map(([name, value]) => `${name}=${encodeURIComponent(value)}`).join("&");
  return `${BASE}/${encodeURIComponent(channelId)}/${action}?${q}`;
}

export class InvocationChannelsApi {
  readonly client: ServiceClient;

  constructor(client: ServiceClient) {
    this.client = client;
  }

  private post(path: string, idempotencyKey: string, body?: unknown): Promise<Record<string, unknown>> {
    return this.client.request("POST", path, { body, idempotencyKey, sessionBound: true, timeoutMs: LONG_TIMEOUT_MS });
  }

  // null when no channel is waiting.
  async claimInvocationChannel(connectorKind: string, idempotencyKey: string): Promise<ChannelLease | null> {
    const response = await this.post(`${BASE}/claim`, idempotencyKey, { connector_kind: connectorKind });
    if (conformsToContract("NoChannelResponse", response)) return null;
    if (!conformsToContract("ChannelClaimResponse", response)) throw new ServiceError(0, "CHANNEL_CLAIM_RESPONSE_INVALID");
    return response as unknown as ChannelLease;
  }

  // null when the channel has nothing more.
  async invocationPendingMessage(channelId: string, leaseToken: string, afterSequence: number): Promise<PendingChannelMessage | null> {
    const path = channelPath(channelId, "pending", [
      ["lease_token", leaseToken],
      ["after_sequence", String(afterSequence)],
    ]);
    const response = await this.client.request("GET", path, { sessionBound: true, timeoutMs: LONG_TIMEOUT_MS });
    if (conformsToContract("NoChannelResponse", response)) return null;
    if (!conformsToContract("PendingMessageResponse", response)) throw new ServiceError(0, "CHANNEL_PENDING_RESPONSE_INVALID");
    return response as unknown as PendingChannelMessage;
  }

  async markInvocationTurnStarted(channelId: string, leaseToken: string, turnToken: string, idempotencyKey: string): Promise<void> {
    const path = channelPath(channelId, "turn-started", [
      ["turn_token", turnToken],
      ["lease_token", leaseToken],
    ]);
    await this.post(path, idempotencyKey);
  }

  async submitInvocationTurnResult(channelId: string, leaseToken: string, result: ChannelTurnResult, idempotencyKey: string): Promise<void> {
    await this.post(channelPath(channelId, "turn-result", [["lease_token", leaseToken]]), idempotencyKey, result);
  }

  async submitInvocationFailure(
    channelId: string,
    leaseToken: string,
    turnToken: string,
    failureCode: string,
    idempotencyKey: string,
  ): Promise<void> {
    await this.post(channelPath(channelId, "failure", [["lease_token", leaseToken]]), idempotencyKey, {
      channel_id: channelId,
      failure_code: failureCode,
      turn_token: turnToken,
    });
  }

  async heartbeatInvocationChannel(channelId: string, leaseToken: string, idempotencyKey: string): Promise<void> {
    await this.post(channelPath(channelId, "heartbeat", [["lease_token", leaseToken]]), idempotencyKey);
  }

  async releaseInvocationChannel(channelId: string, leaseToken: string, idempotencyKey: string): Promise<void> {
    await this.post(channelPath(channelId, "release", [["lease_token", leaseToken]]), idempotencyKey);
  }
}
