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

// The native answer for a turn whose provider call still runs in the program: the page
// that asked for it was loaded again while it ran. Its reply is recorded once it comes.
const CALL_IN_PROGRESS = "connector_provider_call_in_progress";
const RUNNING_CALL_POLL_MS = 1000;

// Asks the journal about a turn and, while its provider call still runs in the program,
// asks again once a second has passed: the call's own deadline bounds the wait, `until`
// guards it as well. A stop ends the wait at once with the signal's reason; `waiting` is
// called once, before the first wait.
export async function afterRunningCall<T>(
  ask: () => Promise<T>,
  signal: AbortSignal,
  clock: WorkerClock = systemClock,
  until: number = Infinity,
  waiting?: () => void,
): Promise<T> {
  for (let waits = 0; ; waits++) {
    try {
      return await ask();
    } catch (error) {
      if (connectorFailureCode(error) !== CALL_IN_PROGRESS || !(clock.now() < until)) throw error;
      if (waits === 0) waiting?.();
      await abortableDelay(RUNNING_CALL_POLL_MS, signal, clock);
    }
  }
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

// A turn's outcome that a stop left to the record: its report cut short, or the wait for
// its provider call still under way ended. The delivery record holds what it would have
// said, and the next Connect sends it again under the same idempotency key, so nothing is
// lost and nothing is sent twice. Reads as "connector_aborted".
export class ReportLeftToRecord extends Error {
  constructor(readonly last: unknown) {
    super("connector_aborted");
    this.name = "ReportLeftToRecord";
  }
}

// Outcome reports: the service must learn the outcome while the turn can still take it,
// so they are tried until the deadline, unless a stop comes (a close, a sign-out, a
// revoke, a change of the connection): a stop waits for no delivery. A wait between
// tries ends at once with the stop, and no try follows a failure under a stop; a try
// under way runs to its own time limit (the service may be taking it). A report so left
// throws `ReportLeftToRecord`; a permanent refusal is thrown as itself.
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
      if (stop?.aborted === true) throw new ReportLeftToRecord(error);
      const remaining = deadline - clock.now();
      if (!(remaining > 0)) throw error;
      try {
        await clock.sleep(Math.min(remaining, base * 2 ** Math.min(failures, 4)), stop);
      } catch {
        throw new ReportLeftToRecord(error);
      }
    }
  }
}
