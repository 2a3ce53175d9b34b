// What the connect flow needs of the two workers and of the delivery recovery: the
// controller gets them through its services, so that activation can be run with
// scripted workers and the real ones are plugged in by the production wiring.
import type { CustomerDeliveryStore } from "../delivery/store";
import type { ChannelWorkerOptions, ModelWorkerOptions as WorkerModelOptions } from "../workers";

// The options both workers share, as activation fills them.
export type WorkerOptionsBase = Omit<WorkerModelOptions, "deliveryStore" | "terminalRetryDelayMs" | "terminalConfirmationGraceMs">;

export interface ModelWorkerOptions extends Omit<WorkerModelOptions, "deliveryStore"> {
  deliveryStore: CustomerDeliveryStore;
}

export type { ChannelWorkerOptions };

export interface WorkerPort {
  runModelTurnWorker(options: ModelWorkerOptions): Promise<unknown>;
  runChannelWorker(options: ChannelWorkerOptions): Promise<unknown>;
  recoverPendingDelivery(options: ModelWorkerOptions): Promise<unknown>;
  // Ends a stored delivery that can never be delivered (its turn closed, or its task,
  // session or device gone at the service): true when one was ended.
  endUndeliverableDelivery(options: ModelWorkerOptions): Promise<boolean>;
}
