// An in-process stand-in for the NORVA service behind the client's fetch: routes by
// method and path, records every request, and can check device proofs with the device's
// real Ed25519 key and strictly rising counters.
import { generateKeyPairSync, sign, verify, type KeyObject } from "node:crypto";
import { ServiceClient, type ServiceShell } from "../src/api/client";
import { contractChecksum } from "../src/contract";
import { asciiCanonicalJson, sha256Hex } from "../src/encoding/canonical";

export interface Seen {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: any;
}

export interface Answer {
  status?: number;
  body?: unknown;
  headers?: Record<string, string>;
}

// An answer may come later: the request stays open until it does, or until its signal aborts.
type Route = { method: string; path: RegExp; answer: (req: Seen) => Answer | Promise<Answer> };

export class FakeDevice {
  readonly publicKey: KeyObject;
  private readonly privateKey: KeyObject;
  counter = 0;

  constructor() {
    const pair = generateKeyPairSync("ed25519");
    this.publicKey = pair.publicKey;
    this.privateKey = pair.privateKey;
  }

  accessToken = async () => "token-1";
  nextProofCounter = async () => ++this.counter;
  signWithDeviceKey = async (bytes: Uint8Array) => sign(null, bytes, this.privateKey).toString("base64");
}

export class FakeService {
  readonly requests: Seen[] = [];
  private readonly routes: Route[] = [];
  private lastCounter = 0;
  readonly device = new FakeDevice();
  readonly client: ServiceClient;
  // The key proofs must verify with: the fake device's, or the one a real device enrolled.
  verifyKey: KeyObject = this.device.publicKey;

  constructor(shell: ServiceShell = this.device) {
    this.client = new ServiceClient("https://api.norva.test", shell, this.fetch);
  }

  on(method: string, path: RegExp, answer: (req: Seen) => Answer | Promise<Answer>): this {
    this.routes.unshift({ method, path, answer });
    return this;
  }

  last(): Seen {
    return this.requests[this.requests.length - 1]!;
  }

  // While set, every request waits for it before it is answered.
  hold: Promise<void> | null = null;

  fetch = async (input: string, init: RequestInit): Promise<Response> => {
    // A held request ends when its signal aborts, as the page's fetch does.
    const signal = init.signal;
    const held = <T>(until: Promise<T>) =>
      new Promise<T>((resolve, reject) => {
        const aborted = () => reject(new DOMException("The operation was aborted.", "AbortError"));
        if (signal?.aborted) return aborted();
        signal?.addEventListener("abort", aborted, { once: true });
        void until.then(resolve, reject);
      });
    if (this.hold) await held(this.hold);
    const url = new URL(input);
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries((init.headers ?? {}) as Record<string, string>)) headers[k.toLowerCase()] = v;
    const text = typeof init.body === "string" ? init.body : undefined;
    const seen: Seen = { method: init.method ?? "GET", path: url.pathname + url.search, headers, body: text === undefined ? undefined : JSON.parse(text) };
    this.requests.push(seen);
    const route = this.routes.find((r) => r.method === seen.method && r.path.test(seen.path));
    const answer = route ? await held(Promise.resolve(route.answer(seen))) : { status: 404, body: { error_code: "NOT_FOUND" } };
    const body = answer.body === undefined ? "" : typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body);
    return new Response(body === "" ? null : body, {
      status: answer.status ?? 200,
      headers: { "content-type": "application/json", "X-NORVA-Desktop-Contract-SHA256": contractChecksum, ...(answer.headers ?? {}) },
    });
  };

  // Checks the proof of a request as the service would: the message over the bound
  // record, the enrolled key, a counter above every earlier one.
  async verifyProof(req: Seen, deviceId: string, purpose: string, record: Record<string, unknown>): Promise<void> {
    const proof = req.body?.proof;
    if (!proof || typeof proof.counter !== "number") throw new Error("no proof");
    if (proof.counter <= this.lastCounter) throw new Error(`counter ${proof.counter} did not rise`);
    const checksum = await sha256Hex(asciiCanonicalJson({ ...record, idempotency_key: req.headers["idempotency-key"] }));
    const message = ["norva-device-proof-v1", deviceId, String(proof.counter), purpose, checksum].join("\n");
    if (!verify(null, Buffer.from(message, "utf8"), this.verifyKey, Buffer.from(proof.signature_b64, "base64"))) {
      throw new Error("proof signature does not verify");
    }
    this.lastCounter = proof.counter;
  }
}

// The message of a failed call as the client shows it, or "resolved".
export async function outcome(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
    return "resolved";
  } catch (error) {
    if (error instanceof Error) return error.message;
    return String(error);
  }
}
