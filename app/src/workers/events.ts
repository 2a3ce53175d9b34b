// What the two workers report to the controller.
export type WorkerEvent =
  | { type: "claimed"; taskId: string; profileId?: string }
  | { type: "completed"; taskId: string }
  | { type: "failed"; taskId?: string; code: string }
  | { type: "idle" };
