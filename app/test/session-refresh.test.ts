// A session that the authentication service ended elsewhere: a 401 to the user's token
// asks for one refresh (joined by concurrent 401s, never for calls without the token,
// never again for the token a refresh gave), and only a refused refresh ends the
// session, also through the real authentication client.
import "./fake-page";
import assert from "node:assert/strict";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { after, before, test } from "node:test";
import {
  AuthApiError,
  AuthClient,
  AuthRefreshDiscardedError,
  AuthRetryableFetchError,
  AuthSessionMissingError,
  AuthUnknownError,
} from "@supabase/auth-js";
import type { AuthClientPort } from "../src/account/types";
import { ServiceClient, ServiceError } from "../src/api/client";
import { contractChecksum } from "../src/contract";
import { refreshSessionOrEnd } from "../src/controller/auth-client";
import { IDS } from "./fixtures/turn";

const contractHeader = { "X-NORVA-Desktop-Contract-SHA256": contractChecksum };

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...contractHeader } });
}

// A service client whose service answers every request by `answer`, with the user's
// token read from `token` and a refresh that `refresh` performs.
function clientWith(options: {
  answer: (path: string, token: string | null) => Response | Promise<Response>;
  token: () => string;
  refresh: () => Promise<void>;
}) {
  const sent: { path: string; token: string | null }[] = [];
  const shell = { accessToken: async () => options.token(), nextProofCounter: async () => 1, signWithDeviceKey: async () => "sig" };
  const fetchFn = async (url: string, init: RequestInit) => {
    const header = new Headers(init.headers).get("Authorization");
    const token = header === null ? null : header.slice("Bearer ".length);
    const path = new URL(url).pathname;
    sent.push({ path, token });
    return options.answer(path, token);
  };
  return { client: new ServiceClient("https://api.norva.test", shell, fetchFn, options.refresh), sent };
}

async function failure(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    if (error instanceof ServiceError) return error.message;
    throw error;
  }
  return "resolved";
}

test("a 401 to the user's token asks for one refresh before the call fails", async () => {
  type Call = (client: ServiceClient) => Promise<unknown>;
  const request: Call = (c) => c.request("GET", "/v1/account/status");
  const rows: { name: string; status: number; call: Call; refreshes: number; outcome: string }[] = [
    { name: "a request with the token", status: 401, call: request, refreshes: 1, outcome: "401:ACCESS_TOKEN_INVALID" },
    {
      name: "the contract check at sign-in",
      status: 401,
      call: (c) => c.assertBackendContractCompatible(),
      refreshes: 1,
      outcome: "401:BACKEND_CONTRACT_CHECK_FAILED",
    },
    {
      name: "a response read alone, with the token",
      status: 401,
      call: async (c) => {
        const { response } = await c.fetchWithDeadline("/v1/account/export-requests/x/artifact", { headers: { Authorization: "Bearer token-1" } });
        if (!response.ok) throw new ServiceError(response.status, "EXPORT_DOWNLOAD_FAILED");
      },
      refreshes: 1,
      outcome: "401:EXPORT_DOWNLOAD_FAILED",
    },
    {
      name: "the public account configuration, without the token",
      status: 401,
      call: async (c) => {
        const { response } = await c.fetchWithDeadline("/v1/account/configuration", { headers: { Accept: "application/json" } });
        if (!response.ok) throw new ServiceError(response.status, "ACCOUNT_CONFIGURATION_UNAVAILABLE");
      },
      refreshes: 0,
      outcome: "401:ACCOUNT_CONFIGURATION_UNAVAILABLE",
    },
    { name: "a 403 is no refused token", status: 403, call: request, refreshes: 0, outcome: "403:ACCESS_TOKEN_INVALID" },
    { name: "a 500 is no refused token", status: 500, call: request, refreshes: 0, outcome: "500:ACCESS_TOKEN_INVALID" },
  ];
  for (const row of rows) {
    let refreshes = 0;
    const { client } = clientWith({
      answer: () => json(row.status, { error_code: "ACCESS_TOKEN_INVALID" }),
      token: () => "token-1",
      refresh: async () => void (refreshes += 1),
    });
    assert.equal(await failure(row.call(client)), row.outcome, row.name);
    assert.equal(refreshes, row.refreshes, row.name);
  }
});

test("concurrent 401s share one refresh and every call fails only after it", async () => {
  let release!: () => void;
  const held = new Promise<void>((resolve) => (release = resolve));
  const order: string[] = [];
  let refreshes = 0;
  const { client } = clientWith({
    answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }),
    token: () => "token-1",
    refresh: async () => {
      refreshes += 1;
      order.push("refresh started");
      await held;
      order.push("refresh settled");
    },
  });
  const calls = ["/v3/model-turns/claim", "/v3/model-invocations/claim", "/v3/vat-research-cases/x"].map((path) =>
    failure(client.request("POST", path, { body: {} }).finally(() => order.push(`failed ${path}`))),
  );
  // The third needs an execution session; it fails before the network and asks nothing.
  while (order.length === 0) await new Promise((resolve) => setTimeout(resolve, 1));
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(order, ["failed /v3/vat-research-cases/x", "refresh started"]);
  release();
  assert.deepEqual(await Promise.all(calls), ["401:ACCESS_TOKEN_INVALID", "401:ACCESS_TOKEN_INVALID", "0:CUSTOMER_EXECUTION_SESSION_REQUIRED"]);
  assert.equal(refreshes, 1);
  assert.deepEqual(order.slice(2), ["refresh settled", "failed /v3/model-turns/claim", "failed /v3/model-invocations/claim"]);
});

test("no refresh loop: neither the refused token nor the refreshed one asks again; a later token does", async () => {
  let token = "token-1";
  const refreshed: string[] = [];
  const { client, sent } = clientWith({
    answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }),
    token: () => token,
    // The service refuses every token: the refresh succeeds with a new one.
    refresh: async () => {
      refreshed.push(token);
      token = `token-${refreshed.length + 1}`;
    },
  });
  const claim = () => failure(client.request("POST", "/v3/model-turns/claim", { body: {} }));
  assert.equal(await claim(), "401:ACCESS_TOKEN_INVALID");
  assert.deepEqual(refreshed, ["token-1"]);
  // The refreshed token is refused too: no second refresh, however often it is used.
  for (let i = 0; i < 3; i++) assert.equal(await claim(), "401:ACCESS_TOKEN_INVALID");
  assert.deepEqual(refreshed, ["token-1"]);
  // A straggler of the refused token changes nothing either.
  token = "token-1";
  assert.equal(await claim(), "401:ACCESS_TOKEN_INVALID");
  assert.deepEqual(refreshed, ["token-1"]);
  // The client renewed the token on its own later: its refusal is a new one.
  token = "token-9";
  assert.equal(await claim(), "401:ACCESS_TOKEN_INVALID");
  assert.deepEqual(refreshed, ["token-1", "token-9"]);
  assert.deepEqual(
    sent.map((s) => s.token),
    ["token-1", "token-2", "token-2", "token-2", "token-1", "token-9"],
  );
});

test("a refresh that fails or throws leaves the call's own failure", async () => {
  for (const refresh of [async () => Promise.reject(new Error("offline")), async () => undefined]) {
    const { client } = clientWith({ answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }), token: () => "token-1", refresh });
    assert.equal(await failure(client.request("GET", "/v1/account/status")), "401:ACCESS_TOKEN_INVALID");
  }
  // A token that can no longer be read after the refresh is no failure of the client.
  let session = true;
  const { client } = clientWith({
    answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }),
    token: () => {
      if (!session) throw new Error("AUTH_SESSION_UNAVAILABLE");
      return "token-1";
    },
    refresh: async () => void (session = false),
  });
  assert.equal(await failure(client.request("GET", "/v1/account/status")), "401:ACCESS_TOKEN_INVALID");
});

// ---- the authentication client's side ----

// A port whose refresh answers `refresh`; records the sign-outs.
function portWith(refresh: { error: unknown } | (() => never), hasSession = true) {
  const calls: string[] = [];
  const port = {
    refreshSession: async () => {
      calls.push("refresh");
      if (typeof refresh === "function") refresh();
      return { data: { session: null }, error: (refresh as { error: unknown }).error };
    },
    getSession: async () => ({ data: { session: hasSession ? { access_token: "token-1", user: { id: IDS.user } } : null }, error: null }),
    signOut: async (options: { scope: "local" }) => {
      calls.push(`signOut ${options.scope}`);
      return { error: null };
    },
  } as unknown as AuthClientPort;
  return { port, calls };
}

test("only a refresh the authentication service refused ends the session", async () => {
  const rows: { name: string; refresh: { error: unknown } | (() => never); hasSession?: boolean; calls: string[] }[] = [
    { name: "refresh token unknown", refresh: { error: new AuthApiError("refresh_token_not_found", 400, "refresh_token_not_found") }, calls: ["refresh", "signOut local"] },
    { name: "session not found", refresh: { error: new AuthSessionMissingError() }, calls: ["refresh", "signOut local"] },
    { name: "refused as unauthorised", refresh: { error: new AuthApiError("bad_jwt", 401, "bad_jwt") }, calls: ["refresh", "signOut local"] },
    { name: "refused, the client already dropped the session", refresh: { error: new AuthApiError("x", 400, "refresh_token_not_found") }, hasSession: false, calls: ["refresh"] },
    { name: "refreshed", refresh: { error: null }, calls: ["refresh"] },
    { name: "no connection", refresh: { error: new AuthRetryableFetchError("Failed to fetch", 0) }, calls: ["refresh"] },
    { name: "server error", refresh: { error: new AuthRetryableFetchError("Bad gateway", 502) }, calls: ["refresh"] },
    { name: "rate limited", refresh: { error: new AuthApiError("over_request_rate_limit", 429, "over_request_rate_limit") }, calls: ["refresh"] },
    { name: "time-out", refresh: { error: new AuthApiError("timeout", 408, undefined) }, calls: ["refresh"] },
    { name: "discarded by a concurrent sign-out", refresh: { error: new AuthRefreshDiscardedError() }, calls: ["refresh"] },
    { name: "unreadable answer", refresh: { error: new AuthUnknownError("bad json", new Error("x")) }, calls: ["refresh"] },
    {
      name: "refresh throws",
      refresh: () => {
        throw new Error("lock timed out");
      },
      calls: ["refresh"],
    },
  ];
  for (const row of rows) {
    const { port, calls } = portWith(row.refresh, row.hasSession ?? true);
    await refreshSessionOrEnd(port);
    assert.deepEqual(calls, row.calls, row.name);
  }
});

// The hosted authentication service as far as a refresh and a sign-out go.
let authAnswer: { status: number; body: unknown } = { status: 500, body: {} };
const authRequests: string[] = [];
let authUrl = "";
const authServer = createServer((req: IncomingMessage, res: ServerResponse) => {
  req.resume();
  req.on("end", () => {
    authRequests.push(`${req.method} ${req.url}`);
    const answer = req.url?.startsWith("/auth/v1/logout") ? { status: 401, body: { code: 401, error_code: "bad_jwt", msg: "bad_jwt" } } : authAnswer;
    res.writeHead(answer.status, { "content-type": "application/json" });
    res.end(JSON.stringify(answer.body));
  });
});

before(async () => {
  await new Promise<void>((resolve) => authServer.listen(0, "127.0.0.1", resolve));
  authUrl = `http://127.0.0.1:${(authServer.address() as AddressInfo).port}/auth/v1`;
});
after(() => {
  authServer.closeAllConnections();
  authServer.close();
});

const STORAGE_KEY = "norva-auth-session";

function storedSession(expiresInSeconds: number) {
  const now = Math.floor(Date.now() / 1000);
  return {
    access_token: "access-1",
    refresh_token: "refresh-1",
    token_type: "bearer",
    expires_in: expiresInSeconds,
    expires_at: now + expiresInSeconds,
    user: { id: IDS.user, aud: "authenticated", app_metadata: {}, user_metadata: {}, created_at: new Date().toISOString() },
  };
}

// The real client on a session whose access token is still valid.
async function realClient() {
  const items = new Map<string, string>([[STORAGE_KEY, JSON.stringify(storedSession(3600))]]);
  const storage = {
    getItem: async (key: string) => items.get(key) ?? null,
    setItem: async (key: string, value: string) => void items.set(key, value),
    removeItem: async (key: string) => void items.delete(key),
  };
  const client = new AuthClient({ url: authUrl, storageKey: STORAGE_KEY, storage, persistSession: true, autoRefreshToken: false, detectSessionInUrl: false });
  const events: string[] = [];
  client.onAuthStateChange((event) => void events.push(event));
  await client.getSession();
  return { client, events, items };
}

test("with the real authentication client: a refused refresh ends a session whose access token is still valid", async () => {
  const refused = { status: 400, body: { code: 400, error_code: "refresh_token_not_found", msg: "Invalid Refresh Token: Refresh Token Not Found" } };
  const rows: { name: string; answer: { status: number; body: unknown }; signedOut: boolean; stored: boolean }[] = [
    { name: "refused", answer: refused, signedOut: true, stored: false },
    { name: "session ended", answer: { status: 403, body: { code: 403, error_code: "session_not_found", msg: "Session not found" } }, signedOut: true, stored: false },
    { name: "refreshed", answer: { status: 200, body: { ...storedSession(3600), access_token: "access-2", refresh_token: "refresh-2" } }, signedOut: false, stored: true },
  ];
  for (const row of rows) {
    authAnswer = row.answer;
    authRequests.length = 0;
    const { client, events, items } = await realClient();
    await refreshSessionOrEnd(client as unknown as AuthClientPort);
    assert.equal(events.includes("SIGNED_OUT"), row.signedOut, `${row.name}: ${events.join(",")}`);
    assert.equal(items.has(STORAGE_KEY), row.stored, row.name);
    assert.equal((await client.getSession()).data.session !== null, row.stored, row.name);
    assert.equal(authRequests.filter((r) => r.startsWith("POST /auth/v1/token")).length >= 1, true, row.name);
    await client.dispose();
  }
  // What the sign-out above is for: the client alone keeps such a session.
  authAnswer = refused;
  const { client, events, items } = await realClient();
  assert.ok((await client.refreshSession()).error);
  assert.deepEqual([events.includes("SIGNED_OUT"), items.has(STORAGE_KEY)], [false, true]);
  await client.dispose();
});

