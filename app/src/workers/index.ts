// The two workers of an active execution session and the helpers they share.
export {
  HEARTBEAT_INTERVAL_MS,
  newIdempotencyKey,
  recordDeadline,
  recoverPendingDelivery,
  runModelTurnWorker,
  settleStoredDelivery,
  settlementFailure,
  terminalDeadline,
  type DeliveryAsker,
  type DeliverySettlement,
  type DeliveryStorePort,
  type ModelWorkerOptions,
  type TurnRuntime,
} from "./model-turn";
export {
  abortableDelay,
  channelFailureCode,
  connectorFailureCode,
  isPermanentServiceError,
  ReportLeftToRecord,
  retryBriefly,
  retryUntilDeadline,
  systemClock,
  throwIfAborted,
  type WorkerClock,
} from "./timing";
export type { WorkerEvent } from "./events";
export { channelMessageToClaim, runChannelWorker, type ChannelWorkerOptions } from "./channel";
