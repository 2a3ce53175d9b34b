// Time as the workers see it: one clock for reading the time and for waiting, so that
// tests can drive every wait and deadline without real sleeps.
import { isPermanentServiceError, ServiceError } from "../api/errors";
import { ConnectorError } from "../connectors/checks";

export { isPermanentServiceError };

export interface WorkerClock {
  now(): number;
  // Resolves after ms; rejects at once with the signal's reason when it is or becomes aborted.
  sleep(ms: number, signal?: AbortSignal): Promise<void>;
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("This operation was aborted", "AbortError");
}

export const systemClock: WorkerClock = {
  now: () => Date.now(),
  sleep(ms: number, signal?: AbortSignal): Promise<void> {
    return new Promise((resolve, reject) => {
      if (signal?.aborted) {
        reject(abortReason(signal));
        return;
      }
      const onAbort = () => {
        clearTimeout(timer);
        reject(abortReason(signal!));
      };
      const timer = setTimeout(() => {
        signal?.removeEventListener("abort", onAbort);
        resolve();
      }, ms);
      signal?.addEventListener("abort", onAbort, { once: true });
    });
  },
};

export function throwIfAborted(signal: AbortSignal): void {
  if (signal.aborted) throw abortReason(signal);
}

export function abortableDelay(ms: number, signal: AbortSignal, clock: WorkerClock = systemClock): Promise<void> {
  return clock.sleep(ms, signal);
}

const CONNECTOR_CODE = /^connector_[a-z0-9_:-]{1,180}$/;

function isAbortError(error: unknown): boolean {
  return typeof error === "object" && error !== null && (error as { name?: unknown }).name === "AbortError";
}

// The code a failed turn is reported with.
export function connectorFailureCode(error: unknown): string {
  if (error instanceof ConnectorError) return error.code;
  if (error instanceof ServiceError) return "desktop_api_" + error.errorCode.toLowerCase();
  if (isAbortError(error)) return "connector_aborted";
  if (error instanceof Error && CONNECTOR_CODE.test(error.message)) return error.message;
  if (typeof error === "string" && CONNECTOR_CODE.test(error)) return error;
  return "connector_execution_failed";
}

// The code a failed channel turn is reported with: service failures are not named.
export function channelFailureCode(error: unknown): string {
  if (error instanceof ConnectorError) return error.code;
  if (error instanceof Error && CONNECTOR_CODE.test(error.message)) return error.message;
  if (typeof error === "string" && CONNECTOR_CODE.test(error)) return error;
  return "connector_channel_execution_failed";
}

const BRIEF_WAITS_MS = [250, 500];

// Up to three tries for calls that a short outage should not fail.
export async function retryBriefly<T>(call: () => Promise<T>, signal: AbortSignal, clock: WorkerClock = systemClock): Promise<T> {
  let last: unknown;
  for (let attempt = 0; attempt <= BRIEF_WAITS_MS.length; attempt++) {
    throwIfAborted(signal);
    try {
      return await call();
    } catch (error) {
      if (isPermanentServiceError(error)) throw error;
      last = error;
      const wait = BRIEF_WAITS_MS[attempt];
      if (wait !== undefined) await abortableDelay(wait, signal, clock);
    }
  }
  throw last;
}

// The sign-in session is gone: no request can carry the user's token until the user
// signs in again.
function isSignInSessionGone(error: unknown): boolean {
  return error instanceof Error && error.message === "AUTH_SESSION_UNAVAILABLE";
}

// Outcome reports: the service must learn the outcome while the turn can still take it,
// so they are tried until the deadline and a stop does not cut them short, except a stop
// that finds the sign-in session gone (it ended meanwhile): then no try can succeed, and
// the stored record carries the outcome to the next sign-in rather than holding the stop
// until the deadline.
export async function retryUntilDeadline<T>(
  call: () => Promise<T>,
  deadline: number,
  base: number,
  clock: WorkerClock = systemClock,
  stop?: AbortSignal,
): Promise<T> {
  for (let failures = 0; ; failures++) {
    try {
      return await call();
    } catch (error) {
      if (isPermanentServiceError(error)) throw error;
      if (stop?.aborted === true && isSignInSessionGone(error)) throw error;
      const remaining = deadline - clock.now();
      if (!(remaining > 0)) throw error;
      await clock.sleep(Math.min(remaining, base * 2 ** Math.min(failures, 4)));
    }
  }
}
