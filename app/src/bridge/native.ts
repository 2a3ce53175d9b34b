// The program's native commands as the web UI calls them: one function per command, with
// the argument object exactly as the native command table reads it (camelCase keys).
// Replies are typed as the web UI uses them; failures reject with the snake_case code.
import { Channel, invoke } from "./core";

export type ConnectorKindArg = "openai_api" | "codex_subscription";

export interface DeploymentConfig {
  serviceOrigin: string;
  supabaseUrl: string;
  supabaseAnonKey: string;
}

export interface DevicePublicKeys {
  signing_public_key_b64: string;
  encryption_public_key_b64: string;
}

export interface ProviderReply {
  content: unknown;
  input_tokens: number;
  output_tokens: number;
  served_provider_model_revision?: string | null;
  provider_reported_model_identifier?: string | null;
  cost_known: boolean;
  estimated_customer_cost?: number | null;
  currency?: string | null;
}

export interface Retirement {
  response_checksum_sha256: string | null;
}

export interface CapabilityReceipt {
  requested_model_identifier: string;
  model_assurance: string;
  [member: string]: unknown;
}

export type CodexLoginProgress = { started: true } | { authorization_url: string };

// Application shell
export const deploymentConfig = () => invoke<DeploymentConfig>("deployment_config");
export const journeyModeRequested = () => invoke<boolean>("journey_mode_requested");
export const journeyConfig = () => invoke<unknown>("journey_config");
export const recordJourneyFailure = (stage: string, errorCode: string) =>
  invoke<string>("record_journey_failure", { stage, errorCode });
export const closeRecordedJourney = () => invoke<unknown>("close_recorded_journey", { successful: false });
export const exportMemorandum = (caseId: string, content: string) => invoke<string>("export_memorandum", { caseId, content });
export const openExternalHttps = (url: string) => invoke<null>("open_external_https", { url });

// Credentials and device keys
export const credentialGet = (name: string) => invoke<string | null>("credential_get", { name });
export const credentialSet = (name: string, value: string) => invoke<null>("credential_set", { name, value });
export const credentialDelete = (name: string) => invoke<null>("credential_delete", { name });
export const devicePublicKeysCommand = (scope: string, createIfMissing: boolean) =>
  invoke<DevicePublicKeys>("device_public_keys", { scope, createIfMissing });
export const nextProofCounterCommand = (scope: string) => invoke<number>("next_proof_counter", { scope });
export const signWithDeviceKeyCommand = (payloadB64: string, scope: string) =>
  invoke<string>("sign_with_device_key", { payloadB64, scope });
export const openTaskEnvelopeCommand = (ciphertextB64: string, scope: string) =>
  invoke<string>("open_task_envelope", { ciphertextB64, scope });
export const deleteDeviceCredentialsCommand = (scope: string) => invoke<null>("delete_device_credentials", { scope });

// Connectors and the Codex runtime
export const connectorPreflight = (kind: ConnectorKindArg, requestedModelIdentifier: string) =>
  invoke<null>("connector_preflight", { kind, requestedModelIdentifier });
export const connectorCapabilityCheck = (kind: ConnectorKindArg, requestedModelIdentifier: string, modelAssurance: string) =>
  invoke<CapabilityReceipt>("connector_capability_check", { kind, requestedModelIdentifier, modelAssurance });
export const codexAuthStatusCommand = () => invoke<string>("codex_auth_status");
export const codexLoginCommand = (onProgress: (message: CodexLoginProgress) => void) =>
  invoke<string>("codex_login", { onProgress: new Channel<CodexLoginProgress>(onProgress) });
export const codexCancelLoginCommand = () => invoke<null>("codex_cancel_login");
export const codexLogoutCommand = () => invoke<string>("codex_logout");
export const closeCustomerRuntime = () => invoke<null>("close_customer_runtime");
export const closeInteractiveApp = () => invoke<never>("close_interactive_app");

// Customer turns and sealed delivery
export const prepareCustomerTurn = (kind: ConnectorKindArg, turn: unknown) => invoke<null>("prepare_customer_turn", { kind, turn });
export const invokeCustomerTurn = (kind: ConnectorKindArg, turn: unknown) =>
  invoke<ProviderReply>("invoke_customer_turn", { kind, turn });
export const recoverCustomerTurn = (kind: ConnectorKindArg, turn: unknown) =>
  invoke<ProviderReply | null>("recover_customer_turn", { kind, turn });
export const customerTurnRetirement = (kind: ConnectorKindArg, turn: unknown) =>
  invoke<Retirement | null>("customer_turn_retirement", { kind, turn });
export const retireCustomerTurn = (kind: ConnectorKindArg, turn: unknown, expectedResponseChecksum: string | null) =>
  invoke<Retirement>("retire_customer_turn", { kind, turn, expectedResponseChecksum });
export const assertCustomerTurnAbsent = (kind: ConnectorKindArg, turn: unknown) =>
  invoke<null>("assert_customer_turn_absent", { kind, turn });
export const sealCustomerDelivery = (identity: unknown, value: unknown) =>
  invoke<string>("seal_customer_delivery", { identity, value });
export const openCustomerDelivery = (identity: unknown, ciphertext: string) =>
  invoke<Record<string, unknown>>("open_customer_delivery", { identity, ciphertext });
