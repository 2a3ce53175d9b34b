// The page's own copy of the desktop framework's script API: named commands with a
// JSON argument object, progress channels and callbacks delivered by the native side.
// Nothing of it is injected by the native side; it talks to the one message handler
// that the window registers ("norva") and receives through one delivery hook.

type Settle = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };

interface NativeHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface DeliveryHook {
  deliver(callbackId: number, message: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, NativeHandler | undefined> };
    __NORVA_IPC__?: DeliveryHook;
  }
}

const callbacks = new Map<number, (message: unknown) => void>();
let nextCallbackId = 1;

// The native side calls this (through the window's script runner) for channel
// messages and events; an id that no longer exists is dropped silently.
if (!window.__NORVA_IPC__) {
  Object.defineProperty(window, "__NORVA_IPC__", {
    value: Object.freeze({
      deliver(callbackId: number, message: string): void {
        const callback = callbacks.get(callbackId);
        if (!callback) return;
        let value: unknown;
        try {
          value = JSON.parse(message);
        } catch {
          return;
        }
        callback(value);
      },
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
}

export function transformCallback(callback: (message: unknown) => void, once = false): number {
  const id = nextCallbackId++;
  callbacks.set(id, (message) => {
    if (once) callbacks.delete(id);
    callback(message);
  });
  return id;
}

export function unregisterCallback(id: number): void {
  callbacks.delete(id);
}

// A progress channel: the native command sends messages on it, which reach
// `onmessage` in order.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void = () => {};

  constructor(onmessage?: (message: T) => void) {
    if (onmessage) this.onmessage = onmessage;
    this.id = transformCallback((message) => this.onmessage(message as T));
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

function nativeHandler(): NativeHandler {
  const handler = window.webkit?.messageHandlers?.norva;
  if (!handler) throw new Error("the desktop bridge is not available");
  return handler;
}

type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };

// Plain JSON data: what the message channel carries exactly as JSON text would.
function isPlainData(value: unknown, depth: number): boolean {
  if (value === null || typeof value === "string" || typeof value === "boolean" || typeof value === "number") return true;
  if (typeof value !== "object" || depth > 100) return false;
  if (Array.isArray(value)) return value.every((item) => isPlainData(item, depth + 1));
  const proto = Object.getPrototypeOf(value);
  if (proto !== Object.prototype && proto !== null) return false;
  return Object.values(value as Record<string, unknown>).every((item) => item === undefined || isPlainData(item, depth + 1));
}

// The arguments as the native side reads them: channels become their references, and
// plain data is posted as it is (large texts are not turned into JSON text and parsed
// again); anything else goes as its JSON text.
function wireMessage(cmd: string, args: Record<string, unknown>): unknown {
  const plain: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) plain[key] = value instanceof Channel ? value.toJSON() : value;
  return isPlainData(plain, 0) ? { cmd, args: plain } : JSON.stringify({ cmd, args });
}

// Invokes a named command; resolves with its JSON reply and rejects with its error
// value (for the program's commands a snake_case error code text). The command's
// progress channels end with it: their callbacks are removed once it has settled, so no
// closure outlives the command.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const channels = Object.values(args).filter((value): value is Channel => value instanceof Channel);
  try {
    const raw = await nativeHandler().postMessage(wireMessage(cmd, args));
    if (typeof raw !== "string") throw new Error("the desktop bridge gave no reply");
    const reply = JSON.parse(raw) as Reply;
    if (reply.ok) return reply.value as T;
    throw reply.error;
  } finally {
    for (const channel of channels) unregisterCallback(channel.id);
  }
}

export function isDesktop(): boolean {
  return Boolean(window.webkit?.messageHandlers?.norva);
}

export type { Settle };
