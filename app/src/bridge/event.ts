// Framework events: subscribe to and leave events of the current window.
import { invoke, transformCallback, unregisterCallback } from "./core";

export interface Event<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

export const CLOSE_REQUESTED = "norva://close-requested";

export async function listen<T>(event: string, handler: (event: Event<T>) => void): Promise<UnlistenFn> {
  const callbackId = transformCallback((message) => handler(message as Event<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Window", label: "main" },
      handler: callbackId,
    });
  } catch (error) {
    unregisterCallback(callbackId);
    throw error;
  }
  return () => {
    unregisterCallback(callbackId);
    void invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}
