// What the two workers report to the controller.
export type WorkerEvent =
  | { type: "claimed"; taskId: string; profileId?: string }
  | { type: "completed"; taskId: string }
  | { type: "failed"; taskId?: string; code: string }
  // The turn's provider call still runs in the program (the page was loaded again
  // meanwhile): its reply is waited for before it is delivered.
  | { type: "waiting"; taskId: string }
  | { type: "idle" };
