// Bounded exchanges with the service: a deadline over the whole exchange (sending,
// waiting and reading the body) and a byte limit counted while the body is read.
import { ServiceError } from "./errors";

export type FetchFunction = (input: string, init: RequestInit) => Promise<Response>;

export const STANDARD_TIMEOUT_MS = 45_000;
export const LONG_TIMEOUT_MS = 1_260_000;
export const RESPONSE_LIMIT_BYTES = 8_388_608;

function tooLarge(): ServiceError {
  return new ServiceError(0, "RESPONSE_TOO_LARGE");
}

export async function readBoundedText(response: Response, limit: number): Promise<string> {
  const announced = response.headers.get("content-length");
  if (announced !== null) {
    const length = /^[0-9]+$/.test(announced.trim()) ? Number(announced.trim()) : Number.NaN;
    if (!Number.isSafeInteger(length) || length > limit) {
      await response.body?.cancel().catch(() => {});
      throw tooLarge();
    }
  }
  if (!response.body) return "";
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      total += value.byteLength;
      if (total > limit) {
        await reader.cancel().catch(() => {});
        throw tooLarge();
      }
      chunks.push(value);
    }
  } catch (error) {
    if (error instanceof ServiceError) throw error;
    throw new ServiceError(0, "RESPONSE_INVALID");
  }
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.byteLength;
  }
  try {
    // Strict UTF-8; a leading byte-order mark is dropped.
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    throw new ServiceError(0, "RESPONSE_INVALID");
  }
}

export interface BoundedResponse {
  response: Response;
  text: string;
}

export async function fetchWithDeadline(
  fetchFn: FetchFunction,
  url: string,
  init: RequestInit,
  timeoutMs: number,
  limit: number,
): Promise<BoundedResponse> {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, timeoutMs);
  // The caller's own signal ends the exchange at once, as the deadline does.
  const caller = init.signal ?? null;
  const callerAborted = () => controller.abort();
  if (caller?.aborted) controller.abort();
  else caller?.addEventListener("abort", callerAborted, { once: true });
  try {
    // A redirect is refused: a signed body goes to the service's own address or nowhere.
    const response = await fetchFn(url, { ...init, redirect: "error", signal: controller.signal });
    const text = await readBoundedText(response, limit);
    return { response, text };
  } catch (error) {
    if (timedOut) throw new ServiceError(0, "REQUEST_TIMEOUT");
    if (caller?.aborted) throw new ServiceError(0, "REQUEST_ABORTED");
    if (error instanceof ServiceError) throw error;
    throw new ServiceError(0, "TRANSPORT_UNAVAILABLE");
  } finally {
    clearTimeout(timer);
    caller?.removeEventListener("abort", callerAborted);
  }
}
