// What the connect flow needs of the two workers and of the delivery recovery: the
// controller gets them through its services, so that activation can be run with
// scripted workers and the real ones are plugged in by the production wiring.
import type { ServiceClient } from "../api/client";
import type { ConnectorRuntime } from "../bridge/bridges";
import type { ConnectorKindArg } from "../bridge/native";
import type { ModelAssurance } from "../contract";
import type { WorkerEvent } from "../controller/context";
import type { CustomerDeliveryStore } from "../delivery/store";

// The options both workers share, by the meanings the model-turn worker gives them.
export interface WorkerOptionsBase {
  api: ServiceClient;
  runtime: ConnectorRuntime;
  connectorKind: ConnectorKindArg;
  requestedModelIdentifier: string;
  modelAssurance: ModelAssurance;
  deviceId: string;
  signingKeyId: string;
  executionSessionId: string;
  authenticatedUserId: string;
  signal: AbortSignal;
  openEnvelope(ciphertextB64: string): Promise<string>;
  signWithDeviceKey(bytes: Uint8Array): Promise<string>;
  onEvent?: (event: WorkerEvent) => void;
  idleDelayMs?: number;
}

export interface ModelWorkerOptions extends WorkerOptionsBase {
  deliveryStore: CustomerDeliveryStore;
  terminalRetryDelayMs?: number;
  terminalConfirmationGraceMs?: number;
}

export interface ChannelWorkerOptions extends WorkerOptionsBase {
  maxConcurrentChannels?: number;
  heartbeatIntervalMs?: number;
}

// Method signatures, so that the workers' own option types fit as long as they take
// these members.
export interface WorkerPort {
  runModelTurnWorker(options: ModelWorkerOptions): Promise<unknown>;
  runChannelWorker(options: ChannelWorkerOptions): Promise<unknown>;
  recoverPendingDelivery(options: ModelWorkerOptions): Promise<unknown>;
}
