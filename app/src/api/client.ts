// The web UI's one client of the NORVA service: origin, bearer token, execution session,
// bounded JSON exchanges, one error type and the contract check.
import { conformsToContract, contractChecksum, ProtocolConstants } from "../contract";
import { buildDeviceProof, type DeviceProof, type ProofSigner } from "../proofs/device-proof";
import { ServiceError, ServiceOriginError } from "./errors";
import { fetchWithDeadline, RESPONSE_LIMIT_BYTES, STANDARD_TIMEOUT_MS, type FetchFunction } from "./transport";

export { ServiceError, ServiceOriginError };

// What the client needs of the device shell.
export interface ServiceShell extends ProofSigner {
  accessToken(): Promise<string>;
}

// What came of a session refresh: a new session, a refusal by the authentication
// service (which has ended the session by then), or no decision (no connection, a
// server error, a time-out, a refresh that a sign-out discarded).
export type RefreshOutcome = "refreshed" | "refused" | "undecided";

// What a request whose token the service refused may do now, as the page's stop rules
// say: it asks for a session refresh (or joins the one under way), and waits for it or not.
export interface RefreshRule {
  wait: boolean;
  // Aborted once a stop of the session (a sign-out, a close, a revoke, a signed-out
  // notice) is asked for: a wait ends then.
  stop: AbortSignal;
  // The queued action under way (the user's own actions and the stops run one at a
  // time), or null: each such action may ask once past the refresh guard.
  action: object | null;
}

// What a 401 to the user's token may ask of the sign-in side of the page. `code` is the
// error code the caller reads from the refusal, or null when it reads none of the
// service's own (it may decide whether the request waits).
export interface SessionRefresher {
  refresh(): Promise<RefreshOutcome>;
  onTokenRefused(code: string | null): RefreshRule;
}

// How long a request refused with a 401 waits for the refresh it asked for: the
// standard deadline of one exchange, as the authentication client's own exchanges have.
export const REFRESH_WAIT_MS = STANDARD_TIMEOUT_MS;

// How long the tokens of a refresh that reached a decision ask for no other: a service
// that refuses every token, fresh ones too, draws at most one refresh in this time from
// requests outside a queued action, and one more per queued action. Short enough that a
// session ended elsewhere is soon learned from the next refusal.
export const REFRESH_GUARD_MS = 30_000;

// How long a close lets a session refresh under way finish: one that answers stores
// the session it gave, whose refresh token has replaced the stored one at the
// authentication service; cut short, the next start would find a spent token and the
// user signed out. Short, so that a close still never waits on a slow service.
export const CLOSE_REFRESH_GRACE_MS = 2_000;

const ERROR_CODE = /^[A-Za-z][A-Za-z0-9_]{0,119}$/;
export const CLIENT_UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-5][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}$/;
const IPV4_LITERAL = /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$/;
const CASES_PATH = "/v3/vat-research-cases";
const SESSION_EXEMPT = /^\/v3\/vat-research-cases\/[0-9a-fA-F-]{36}\/(?:cancel|rendering-receipt)$/;

// An Idempotency-Key of one purpose: the purpose, a hyphen and a fresh lower-case UUID.
export function newIdempotencyKey(purpose: string): string {
  return `${purpose}-${crypto.randomUUID().toLowerCase()}`;
}

export function validateServiceOrigin(text: string | null | undefined): string {
  if (typeof text !== "string" || text.trim() === "") throw new ServiceOriginError("service_origin_missing");
  const trimmed = text.trim();
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    throw new ServiceOriginError("service_origin_invalid");
  }
  const loopback = url.protocol === "http:" && (url.hostname === "127.0.0.1" || url.hostname === "localhost");
  if (url.protocol !== "https:" && !loopback) throw new ServiceOriginError("service_origin_not_https");
  // An empty query or fragment leaves no trace in the parsed URL; the text still has it.
  const hasQueryOrFragment = url.search !== "" || url.hash !== "" || trimmed.includes("?") || trimmed.includes("#");
  if (
    url.username !== "" ||
    url.password !== "" ||
    (url.pathname !== "" && url.pathname !== "/") ||
    hasQueryOrFragment ||
    (!loopback && url.port !== "")
  ) {
    throw new ServiceOriginError("service_origin_not_exact");
  }
  if (!loopback && IPV4_LITERAL.test(url.hostname)) throw new ServiceOriginError("service_origin_is_ip_literal");
  return url.origin;
}

export interface RequestOptions {
  body?: unknown;
  idempotencyKey?: string;
  sessionBound?: boolean;
  timeoutMs?: number;
  headers?: Record<string, string>;
  // Ends the request early (the exchange fails with "REQUEST_ABORTED").
  signal?: AbortSignal;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// The bearer token a request carried, or null for a request made without the user's token.
function bearerToken(init: RequestInit): string | null {
  const header = new Headers(init.headers).get("Authorization");
  return header !== null && header.startsWith("Bearer ") && header.length > 7 ? header.slice(7) : null;
}

// Settles when `work` does, after `ms`, or as soon as one of the signals aborts.
function waitAtMost(work: Promise<void>, ms: number, signals: readonly (AbortSignal | null)[]): Promise<void> {
  return new Promise((resolve) => {
    const live = signals.filter((signal): signal is AbortSignal => signal !== null);
    const done = () => {
      clearTimeout(timer);
      for (const signal of live) signal.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    for (const signal of live) signal.addEventListener("abort", done, { once: true });
    if (live.some((signal) => signal.aborted)) done();
    void work.then(done);
  });
}

// A session refresh a 401 asked for: the refused token it was asked for, whether it has
// started, and its end (it never fails).
interface Refresh {
  readonly token: string;
  running: boolean;
  settled: Promise<void>;
}

// The last refresh that reached a decision: the token the service refused, the one the
// refresh gave, and when (by the client's monotonic clock).
interface Decided {
  readonly tokens: ReadonlySet<string>;
  readonly at: number;
}

function errorCodeOf(body: unknown): string {
  if (isObject(body) && typeof body.error_code === "string" && ERROR_CODE.test(body.error_code)) return body.error_code;
  return "HTTP_ERROR";
}

// The error code of a response body's text, as `request` reads it.
export function errorCodeOfText(text: string): string {
  try {
    return errorCodeOf(JSON.parse(text));
  } catch {
    return "HTTP_ERROR";
  }
}

export class ServiceClient {
  readonly origin: string;
  private readonly shell: ServiceShell;
  private readonly fetchFn: FetchFunction;
  private readonly refresher: SessionRefresher | null;
  private executionSession: string | null = null;
  private contractConfirmed = false;
  // The newest refresh that a 401 asked for, until it settles (also after its waiters
  // gave up): later 401s join it rather than start another.
  private refreshing: Refresh | null = null;
  // The guard against a refresh loop: for REFRESH_GUARD_MS after the last decided
  // refresh, a 401 to one of its tokens starts none, so a service that refuses every
  // token of the user does not draw one refresh per request. It lapses in time, not with
  // the token's life, so a session ended elsewhere meanwhile is still learned; and a
  // queued action (a sign-out, a revoke, a Connect) that has not yet asked passes it.
  private decided: Decided | null = null;
  // The last queued action that started a refresh.
  private askedBy: object | null = null;
  private readonly now: () => number;

  constructor(
    serviceOrigin: string,
    shell: ServiceShell,
    fetchFn: FetchFunction = (input, init) => fetch(input, init),
    refresher: SessionRefresher | null = null,
    now: () => number = () => performance.now(),
  ) {
    this.origin = validateServiceOrigin(serviceOrigin);
    this.shell = shell;
    this.fetchFn = fetchFn;
    this.refresher = refresher;
    this.now = now;
  }

  get attachedExecutionSession(): string | null {
    return this.executionSession;
  }

  setExecutionSession(id: string | null): void {
    if (id === null) {
      this.executionSession = null;
      return;
    }
    if (typeof id !== "string" || !CLIENT_UUID.test(id)) throw new ServiceError(0, "EXECUTION_SESSION_ID_INVALID");
    this.executionSession = id;
  }

  deviceProof(deviceId: string, purpose: string, bodySha256: string): Promise<DeviceProof> {
    return buildDeviceProof(this.shell, deviceId, purpose, bodySha256);
  }

  // The bound fetch of this client, for the few endpoints that read their response alone.
  // A 401 to a request made with the user's token, whatever its code, asks for a session
  // refresh: the contract names no code for a token that is ended or expired. The
  // request settles after that refresh, so the caller's failure comes after a refused
  // session has ended; but it waits no longer than REFRESH_WAIT_MS, nor once the
  // request's own signal aborts or a stop of the session is asked for, nor at all where
  // the rule says so (a stop pending, a sign-in that reads the refusal as an account to
  // set up) or while the refresh waits for another sign-in's. `readsCode`: the caller
  // reads the service's error code from the body, as `request` does.
  async fetchWithDeadline(path: string, init: RequestInit, timeoutMs = STANDARD_TIMEOUT_MS, readsCode = false) {
    const exchange = await fetchWithDeadline(this.fetchFn, this.origin + path, init, timeoutMs, RESPONSE_LIMIT_BYTES);
    if (exchange.response.status === 401) {
      await this.tokenRefused(bearerToken(init), init.signal ?? null, readsCode ? errorCodeOfText(exchange.text) : null);
    }
    return exchange;
  }

  // The service refused the user's token: the authentication client may hold a session
  // that the authentication service has ended, which it learns of only by a refresh.
  private async tokenRefused(token: string | null, signal: AbortSignal | null, code: string | null): Promise<void> {
    const refresher = this.refresher;
    if (token === null || refresher === null) return;
    const rule = refresher.onTokenRefused(code);
    let refresh = this.refreshing;
    // A running refresh is joined by the 401s of the token it was asked for. While it
    // runs, its sign-in is given no new token, so another token is another sign-in's (a
    // newcomer's after a sign-out), whose session that refresh says nothing of; a
    // straggler sent with an older token of the same sign-in only asks once more.
    if (refresh === null || (refresh.running && refresh.token !== token)) {
      if (this.guarded(token, rule.action)) return;
      if (rule.action !== null) this.askedBy = rule.action;
      refresh = this.startRefresh(refresher, token, refresh);
    }
    // One that waits for another sign-in's refresh to settle is not waited for.
    if (rule.wait && refresh.running) await waitAtMost(refresh.settled, REFRESH_WAIT_MS, [rule.stop, signal]);
  }

  // Settles once the refresh under way (if any) has settled, or after `ms`.
  async refreshSettled(ms: number): Promise<void> {
    const refresh = this.refreshing;
    if (refresh !== null) await waitAtMost(refresh.settled, ms, []);
  }

  // Whether a 401 to `token`, met by a request of `action` (or of none), starts no refresh.
  private guarded(token: string, action: object | null): boolean {
    const decided = this.decided;
    if (decided === null || !decided.tokens.has(token)) return false;
    const elapsed = this.now() - decided.at;
    if (!(elapsed >= 0 && elapsed < REFRESH_GUARD_MS)) return false;
    return action === null || action === this.askedBy;
  }

  // A refresh for `token`, started at once or, when `before` has not settled, once it
  // has: the authentication client hands a refresh asked for while another runs the
  // answer of the one running, whatever sign-in that one refreshes.
  private startRefresh(refresher: SessionRefresher, token: string, before: Refresh | null): Refresh {
    const refresh: Refresh = { token, running: false, settled: Promise.resolve() };
    const run = () => {
      refresh.running = true;
      return this.refreshFor(refresher, token);
    };
    refresh.settled = (before === null ? run() : before.settled.then(run)).finally(() => {
      if (this.refreshing === refresh) this.refreshing = null;
    });
    this.refreshing = refresh;
    return refresh;
  }

  // Runs one refresh; never fails. Only a refresh that reached a decision marks the
  // refused token (and the one a refresh gave): after one that did not, such as a lost
  // connection, the next 401 may ask again.
  private async refreshFor(refresher: SessionRefresher, token: string): Promise<void> {
    let outcome: RefreshOutcome = "undecided";
    try {
      outcome = await refresher.refresh();
    } catch {
      // A refresh that throws decided nothing; the request fails as it would have.
    }
    if (outcome === "undecided") return;
    const tried = new Set([token]);
    if (outcome === "refreshed") {
      try {
        tried.add(await this.shell.accessToken());
      } catch {
        // No session any more: nothing more to remember.
      }
    }
    this.decided = { tokens: tried, at: this.now() };
  }

  // Once the contract is confirmed, every answer must name the same contract.
  checkContractHeader(response: Response): void {
    if (!this.contractConfirmed) return;
    if (response.headers.get(ProtocolConstants.contract_header_name) !== contractChecksum) {
      throw new ServiceError(0, "BACKEND_CONTRACT_CHANGED");
    }
  }

  async assertBackendContractCompatible(): Promise<void> {
    if (this.contractConfirmed) return;
    const token = await this.shell.accessToken();
    const { response, text } = await this.fetchWithDeadline("/v1/desktop-contract", {
      method: "GET",
      headers: { Authorization: `Bearer ${token}`, Accept: "application/json" },
    });
    if (!response.ok) throw new ServiceError(response.status, "BACKEND_CONTRACT_CHECK_FAILED");
    let body: unknown;
    try {
      body = JSON.parse(text);
    } catch {
      throw new ServiceError(0, "BACKEND_CONTRACT_RESPONSE_INVALID");
    }
    if (!conformsToContract("DesktopContractCompatibilityResponse", body) || !isObject(body)) {
      throw new ServiceError(0, "BACKEND_CONTRACT_RESPONSE_INVALID");
    }
    if (
      body.schema_version !== ProtocolConstants.compatibility_schema_version ||
      body.contract_checksum_sha256 !== contractChecksum ||
      body.active_protocol_version !== ProtocolConstants.protocol_version_v3 ||
      response.headers.get(ProtocolConstants.contract_header_name) !== contractChecksum
    ) {
      throw new ServiceError(0, "BACKEND_CONTRACT_INCOMPATIBLE");
    }
    this.contractConfirmed = true;
  }

  async request<T extends Record<string, unknown> = Record<string, unknown>>(
    method: string,
    path: string,
    options: RequestOptions = {},
  ): Promise<T> {
    const casesPath = path === CASES_PATH || path.startsWith(CASES_PATH + "/");
    const exempt = method === "POST" && SESSION_EXEMPT.test(path);
    if (method !== "GET" && casesPath && !exempt && this.executionSession === null) {
      throw new ServiceError(0, "CUSTOMER_EXECUTION_SESSION_REQUIRED");
    }
    const token = await this.shell.accessToken();
    const headers: Record<string, string> = { Authorization: `Bearer ${token}`, Accept: "application/json" };
    const hasBody = options.body !== undefined;
    if (hasBody) headers["Content-Type"] = "application/json";
    if (options.idempotencyKey !== undefined) headers["Idempotency-Key"] = options.idempotencyKey;
    Object.assign(headers, options.headers ?? {});
    if (options.sessionBound && this.executionSession !== null) {
      headers["X-NORVA-Execution-Session"] = this.executionSession;
    }
    const init: RequestInit = { method, headers };
    if (hasBody) init.body = JSON.stringify(options.body);
    if (options.signal) init.signal = options.signal;
    const { response, text } = await this.fetchWithDeadline(path, init, options.timeoutMs ?? STANDARD_TIMEOUT_MS, true);

    this.checkContractHeader(response);
    let body: unknown = undefined;
    if (text !== "") {
      try {
        body = JSON.parse(text);
      } catch {
        body = undefined;
      }
      if (!isObject(body)) {
        if (response.ok) throw new ServiceError(0, "RESPONSE_INVALID");
        body = {};
      }
    }
    if (!response.ok) throw new ServiceError(response.status, errorCodeOf(body));
    if (body === undefined) throw new ServiceError(0, "RESPONSE_INVALID");
    return body as T;
  }
}
