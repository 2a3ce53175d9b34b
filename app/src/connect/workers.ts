// What the connect flow needs of the two workers and of the delivery recovery: the
// controller gets them through its services, so that activation can be run with
// scripted workers and the real ones are plugged in by the production wiring.
import type { CustomerDeliveryStore } from "../delivery/store";
import type { ChannelWorkerOptions, DeliveryAsker, DeliverySettlement, ModelWorkerOptions as WorkerModelOptions } from "../workers";

// The options both workers share, as activation fills them.
export type WorkerOptionsBase = Omit<WorkerModelOptions, "deliveryStore" | "terminalRetryDelayMs" | "terminalConfirmationGraceMs">;

export interface ModelWorkerOptions extends Omit<WorkerModelOptions, "deliveryStore"> {
  deliveryStore: CustomerDeliveryStore;
}

export type { ChannelWorkerOptions, DeliveryAsker, DeliverySettlement };

export interface WorkerPort {
  runModelTurnWorker(options: ModelWorkerOptions): Promise<unknown>;
  runChannelWorker(options: ChannelWorkerOptions): Promise<unknown>;
  // Finishes, lets go or keeps a stored delivery: Connect recovers it, a sign-out's or a
  // revoke's question asks only the service's delivery status.
  settleStoredDelivery(options: ModelWorkerOptions, asker: DeliveryAsker): Promise<DeliverySettlement>;
}
