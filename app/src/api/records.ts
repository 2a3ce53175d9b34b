// Records the service exchanges with the device for model turns; their exact form is
// checked by the contract validators, these types only name what the code reads.
import type { UsageRecord } from "../proofs/device-proof";

export type ConnectorKind = "openai_api" | "codex_subscription";

export interface ClaimedCustomerTurn {
  task_id: string;
  attempt: number;
  request_kind: string;
  protocol_version: string;
  profile_id: string;
  profile_version: string;
  requested_model_identifier: string;
  required_provider_model_revision: string;
  model_assurance: string;
  ciphertext_b64: string;
  encryption_key_id: string;
  server_idempotency_key: string;
  provider_idempotency_key: string | null;
  max_output_tokens: number | null;
  timeout_seconds: number | null;
  expires_at?: string;
}

// The usage record a signed result carries is the one its signature binds.
export type CustomerTurnUsage = UsageRecord;

export interface SignedCustomerTurnResult {
  task_id: string;
  attempt: number;
  device_id: string;
  content: Record<string, unknown>;
  usage: CustomerTurnUsage;
  requested_model_identifier: string;
  provider_reported_model_identifier: string | null;
  model_assurance: string;
  protocol_version: string;
  signature: string;
  signing_key_id: string;
  completed_at: string;
}

// The reply of the native customer-turn commands.
export interface ProviderReply {
  content: unknown;
  input_tokens: number;
  output_tokens: number;
  served_provider_model_revision: string | null;
  provider_reported_model_identifier: string | null;
  cost_known: boolean;
  estimated_customer_cost: number | null;
  currency: string | null;
}
