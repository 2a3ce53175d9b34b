// A session that the authentication service ended elsewhere: a 401 to the user's token,
// whatever its code, asks for one refresh (joined by concurrent 401s of that token,
// never by another sign-in's, never for calls without the token; for
// a token a decided refresh refused or gave, only once the guard has lapsed or for a
// queued action that has not asked yet) and waits for it only so long, not at all while
// a stop is pending; only a refused refresh ends the session, and only the sign-in it
// refreshed, also through the real authentication client.
import "./fake-page";
import assert from "node:assert/strict";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { after, before, mock, test } from "node:test";
import {
  AuthApiError,
  AuthClient,
  AuthRefreshDiscardedError,
  AuthRetryableFetchError,
  AuthSessionMissingError,
  AuthUnknownError,
} from "@supabase/auth-js";
import type { AuthClientPort, AuthSession } from "../src/account/types";
import { REFRESH_GUARD_MS, REFRESH_WAIT_MS, ServiceClient, ServiceError, type RefreshOutcome } from "../src/api/client";
import { contractChecksum } from "../src/contract";
import { boundedFetch, refreshSessionOrEnd } from "../src/controller/auth-client";
import { StopRules } from "../src/controller/stop-rules";
import { IDS } from "./fixtures/turn";

const contractHeader = { "X-NORVA-Desktop-Contract-SHA256": contractChecksum };

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json", ...contractHeader } });
}

// A service client whose service answers every request by `answer`, with the user's
// token read from `token`, a refresh that `refresh` performs and the page's stop rules
// (`stops`, where a test asks for stops; none pending by default).
function clientWith(options: {
  answer: (path: string, token: string | null) => Response | Promise<Response>;
  token: () => string;
  refresh: () => Promise<RefreshOutcome>;
  stops?: StopRules;
  // The client's clock, and the queued action under way (none by default).
  now?: () => number;
  action?: () => object | null;
  // The codes the rule hears, and whether it lets the request wait (as the stops say by default).
  codes?: (string | null)[];
  wait?: () => boolean;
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
  const stops = options.stops ?? new StopRules(() => true);
  const refresher = {
    refresh: options.refresh,
    onTokenRefused: (code: string | null) => {
      options.codes?.push(code);
      const rule = stops.onTokenRefused(options.action?.() ?? null);
      return options.wait ? { ...rule, wait: options.wait() } : rule;
    },
  };
  return { client: new ServiceClient("https://api.norva.test", shell, fetchFn, refresher, options.now), sent };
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
      refresh: async () => {
        refreshes += 1;
        return "refreshed";
      },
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
      return "refreshed";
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
      return "refreshed";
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

test("the guard lapses in time: a token a decided refresh covered asks again once REFRESH_GUARD_MS have passed", async () => {
  let clock = 0;
  let token = "token-1";
  const refreshed: string[] = [];
  const { client } = clientWith({
    answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }),
    token: () => token,
    now: () => clock,
    // The service refused one token (a key rotation); the refresh gave a good one, and
    // then the session was ended elsewhere, which only a refresh tells.
    refresh: async () => {
      refreshed.push(token);
      if (refreshed.length === 1) token = "token-2";
      return refreshed.length === 1 ? "refreshed" : "refused";
    },
  });
  const claim = () => failure(client.request("POST", "/v3/model-turns/claim", { body: {} }));
  assert.equal(await claim(), "401:ACCESS_TOKEN_INVALID");
  clock = REFRESH_GUARD_MS - 1;
  assert.equal(await claim(), "401:ACCESS_TOKEN_INVALID");
  assert.deepEqual(refreshed, ["token-1"], "within the guard the given token asks nothing");
  clock = REFRESH_GUARD_MS;
  assert.equal(await claim(), "401:ACCESS_TOKEN_INVALID");
  assert.deepEqual(refreshed, ["token-1", "token-2"], "once it has lapsed, the given token asks");
  // The refusal starts a guard of its own.
  clock = REFRESH_GUARD_MS + 1;
  assert.equal(await claim(), "401:ACCESS_TOKEN_INVALID");
  assert.deepEqual(refreshed, ["token-1", "token-2"]);
});

test("each queued action asks once past the guard: a sign-out, a revoke or a Connect right after a healed 401 learns that the session ended", async () => {
  let token = "token-1";
  const refreshed: string[] = [];
  let action: object | null = null;
  const { client } = clientWith({
    answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }),
    token: () => token,
    action: () => action,
    now: () => 0,
    refresh: async () => {
      refreshed.push(token);
      token = `token-${refreshed.length + 1}`;
      return "refreshed";
    },
  });
  const call = () => failure(client.request("POST", "/v1/execution-sessions/x/revoke", { body: {} }));
  // A worker's claim is refused and healed by a refresh; the clock stands still.
  assert.equal(await call(), "401:ACCESS_TOKEN_INVALID");
  assert.deepEqual(refreshed, ["token-1"]);
  const rows: { name: string; action: "none" | "next" | "same"; refreshes: number }[] = [
    { name: "a request outside any queued action", action: "none", refreshes: 1 },
    { name: "the first 401 of a queued action", action: "next", refreshes: 2 },
    { name: "a second 401 of that action", action: "same", refreshes: 2 },
    { name: "the first 401 of the next queued action", action: "next", refreshes: 3 },
  ];
  let last: object = {};
  for (const row of rows) {
    if (row.action === "next") last = {};
    action = row.action === "none" ? null : last;
    assert.equal(await call(), "401:ACCESS_TOKEN_INVALID", row.name);
    assert.equal(refreshed.length, row.refreshes, row.name);
  }
});

test("a service that refuses every token, fresh ones too, draws at most one refresh per REFRESH_GUARD_MS, and one more per queued action", async () => {
  // Ten simulated minutes: a request every second, outside any queued action, and in
  // the `actions` rows a queued action every 20 s that sends three requests.
  const SPAN_MS = 10 * 60_000;
  const rows: { name: string; actionEveryMs: number | null; bound: number }[] = [
    { name: "requests outside any queued action", actionEveryMs: null, bound: Math.ceil(SPAN_MS / REFRESH_GUARD_MS) },
    { name: "with a queued action every 20 s", actionEveryMs: 20_000, bound: Math.ceil(SPAN_MS / REFRESH_GUARD_MS) + SPAN_MS / 20_000 },
  ];
  for (const row of rows) {
    let clock = 0;
    let token = "token-0";
    let refreshes = 0;
    let action: object | null = null;
    const { client } = clientWith({
      answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }),
      token: () => token,
      now: () => clock,
      action: () => action,
      refresh: async () => {
        refreshes += 1;
        token = `token-${refreshes}`;
        return "refreshed";
      },
    });
    for (; clock < SPAN_MS; clock += 1_000) {
      action = null;
      assert.equal(await failure(client.request("POST", "/v3/model-turns/claim", { body: {} })), "401:ACCESS_TOKEN_INVALID");
      if (row.actionEveryMs !== null && clock % row.actionEveryMs === 0) {
        action = {};
        for (let i = 0; i < 3; i++) await failure(client.request("GET", "/v1/account/status"));
      }
    }
    assert.ok(refreshes <= row.bound, `${row.name}: ${refreshes} refreshes, at most ${row.bound}`);
    // Not so few that a session ended elsewhere would go unnoticed for longer.
    assert.ok(refreshes >= Math.floor(SPAN_MS / (REFRESH_GUARD_MS + 1_000)), `${row.name}: ${refreshes} refreshes`);
  }
});

test("a refresh that fails or throws leaves the call's own failure", async () => {
  const refreshes: (() => Promise<RefreshOutcome>)[] = [async () => Promise.reject(new Error("offline")), async () => "undecided", async () => "refused"];
  for (const refresh of refreshes) {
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
    refresh: async () => {
      session = false;
      return "refused";
    },
  });
  assert.equal(await failure(client.request("GET", "/v1/account/status")), "401:ACCESS_TOKEN_INVALID");
});

// Lets the exchanges and reads of a request run (the fake service answers at once).
async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setImmediate(resolve));
}

test("a request waits for the refresh its 401 asked for only so long: the bound, a stop asked for or its own signal ends the wait", async () => {
  const rows: { name: string; end: (stops: StopRules, request: AbortController) => void }[] = [
    { name: "the bound", end: () => mock.timers.tick(1) },
    { name: "a stop asked for", end: (stops) => void stops.stopAsked("sign-out") },
    { name: "the request's own signal", end: (_stops, request) => request.abort() },
  ];
  for (const row of rows) {
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      let refreshes = 0;
      let settleRefresh!: (outcome: RefreshOutcome) => void;
      const stops = new StopRules(() => true);
      const request = new AbortController();
      const { client } = clientWith({
        answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }),
        token: () => "token-1",
        // The authentication service does not answer until the test lets it.
        refresh: () => {
          refreshes += 1;
          return new Promise((resolve) => (settleRefresh = resolve));
        },
        stops,
      });
      let result = "pending";
      void failure(client.request("GET", "/v1/account/status", { signal: request.signal })).then((text) => (result = text));
      await settle();
      mock.timers.tick(REFRESH_WAIT_MS - 1);
      await settle();
      assert.deepEqual([result, refreshes], ["pending", 1], `${row.name}: waiting for the refresh`);
      row.end(stops, request);
      await settle();
      assert.equal(result, "401:ACCESS_TOKEN_INVALID", row.name);
      // The refresh itself goes on; a later 401 without a stop joins it rather than start another.
      if (!stops.stopPending) {
        let joined = "pending";
        void failure(client.request("GET", "/v1/account/status")).then((text) => (joined = text));
        await settle();
        settleRefresh("refreshed");
        await settle();
        assert.deepEqual([joined, refreshes], ["401:ACCESS_TOKEN_INVALID", 1], `${row.name}: the refresh went on`);
      }
    } finally {
      mock.timers.reset();
    }
  }
});

test("a 401 while a stop is pending asks for a refresh (or joins the one under way) but fails at once; once the stops have settled, a 401 waits again", async () => {
  let refreshes = 0;
  let answer!: (outcome: RefreshOutcome) => void;
  const stops = new StopRules(() => true);
  const { client } = clientWith({
    answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }),
    token: () => "token-1",
    // The authentication service answers when the test says so.
    refresh: () => {
      refreshes += 1;
      return new Promise((resolve) => (answer = resolve));
    },
    stops,
  });
  const stop = stops.stopAsked("sign-out");
  assert.equal(await failure(client.request("POST", "/v1/execution-sessions/x/revoke", { body: {} })), "401:ACCESS_TOKEN_INVALID");
  assert.equal(refreshes, 1, "the sign-out's refused request asks");
  assert.equal(await failure(client.request("POST", "/v1/execution-sessions/x/revoke", { body: {} })), "401:ACCESS_TOKEN_INVALID");
  assert.equal(refreshes, 1, "a second one joins it");
  stop.settle();
  let after = "pending";
  void failure(client.request("GET", "/v1/account/status")).then((text) => (after = text));
  await settle();
  assert.deepEqual([after, refreshes], ["pending", 1], "without a stop the request waits for the refresh");
  answer("refused");
  await settle();
  assert.equal(after, "401:ACCESS_TOKEN_INVALID");
});

test("only a refresh that reached a decision keeps the refused token from asking again", async () => {
  const rows: { name: string; refresh: () => Promise<RefreshOutcome>; refreshes: number }[] = [
    { name: "no decision (no connection, a server error, a time-out)", refresh: async () => "undecided", refreshes: 2 },
    { name: "the refresh throws", refresh: async () => Promise.reject(new Error("offline")), refreshes: 2 },
    { name: "refused", refresh: async () => "refused", refreshes: 1 },
    { name: "refreshed, with the same token again", refresh: async () => "refreshed", refreshes: 1 },
  ];
  for (const row of rows) {
    let refreshes = 0;
    const { client } = clientWith({
      answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }),
      token: () => "token-1",
      refresh: () => {
        refreshes += 1;
        return row.refresh();
      },
    });
    for (let i = 0; i < 2; i++) assert.equal(await failure(client.request("GET", "/v1/account/status")), "401:ACCESS_TOKEN_INVALID", row.name);
    assert.equal(refreshes, row.refreshes, row.name);
  }
});

test("a refresh of a sign-in that has since ended is not joined by the next sign-in's 401s: theirs runs once it has settled, and is not waited for", async () => {
  // The first user's refresh is held by the authentication service; the user signs out
  // and another user signs in, whose token the service refuses too.
  let token = "token-1";
  const log: string[] = [];
  let answerFirst!: (outcome: RefreshOutcome) => void;
  const { client } = clientWith({
    answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }),
    token: () => token,
    refresh: () => {
      const of = token;
      log.push(`refresh of ${of}`);
      if (of !== "token-1") return Promise.resolve("refreshed");
      return new Promise((resolve) => (answerFirst = (outcome) => (log.push(`refresh of ${of} answered`), resolve(outcome))));
    },
  });
  let first = "pending";
  void failure(client.request("POST", "/v3/model-turns/claim", { body: {} })).then((text) => (first = text));
  await settle();
  assert.deepEqual([first, log], ["pending", ["refresh of token-1"]]);

  token = "token-7";
  const newcomer = await failure(client.request("GET", "/v1/account/status"));
  assert.equal(newcomer, "401:ACCESS_TOKEN_INVALID", "the next sign-in's call fails at once");
  assert.equal(await failure(client.request("GET", "/v1/account/status")), "401:ACCESS_TOKEN_INVALID", "and so does a second one");
  assert.deepEqual(log, ["refresh of token-1"], "the next sign-in's refresh waits for the first one to settle");

  answerFirst("refused");
  await settle();
  assert.equal(first, "401:ACCESS_TOKEN_INVALID");
  assert.deepEqual(log, ["refresh of token-1", "refresh of token-1 answered", "refresh of token-7"], "one refresh of the next sign-in's own, after the first");
});

test("a 401 asks for a refresh whatever its code: a token the service counts as expired, refused with \"AUTHENTICATION_REQUIRED\", is healed as any other", async () => {
  // The window's clock is behind the service's: the authentication client still counts
  // token-1 as good, the service refuses it as expired; the refresh gives token-2.
  const rows: { name: string; answer: () => Response; code: string; outcome: string }[] = [
    { name: "AUTHENTICATION_REQUIRED", answer: () => json(401, { error_code: "AUTHENTICATION_REQUIRED" }), code: "AUTHENTICATION_REQUIRED", outcome: "401:AUTHENTICATION_REQUIRED" },
    { name: "another code", answer: () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }), code: "ACCESS_TOKEN_INVALID", outcome: "401:ACCESS_TOKEN_INVALID" },
    { name: "no code at all", answer: () => new Response("expired", { status: 401, headers: contractHeader }), code: "HTTP_ERROR", outcome: "401:HTTP_ERROR" },
  ];
  for (const row of rows) {
    let token = "token-1";
    const codes: (string | null)[] = [];
    const order: string[] = [];
    const { client } = clientWith({
      answer: (_path, sent) => (sent === "token-1" ? row.answer() : json(200, { tenant_id: IDS.tenant, organization_name: "Acme Ltd", cases_used: 0 })),
      token: () => token,
      codes,
      refresh: async () => {
        order.push("refresh");
        token = "token-2";
        return "refreshed";
      },
    });
    assert.equal(await failure(client.request("GET", "/v1/account/status").finally(() => order.push("failed"))), row.outcome, row.name);
    assert.deepEqual(order, ["refresh", "failed"], `${row.name}: the call fails after the refresh it asked for`);
    assert.deepEqual(codes, [row.code], `${row.name}: the rule hears the code the caller reads`);
    assert.equal(await failure(client.request("GET", "/v1/account/status")), "resolved", `${row.name}: the next call goes through`);
  }
  // The contract check reads no code of the service's: its rule hears none.
  const codes: (string | null)[] = [];
  const { client } = clientWith({ answer: () => json(401, { error_code: "AUTHENTICATION_REQUIRED" }), token: () => "token-1", refresh: async () => "refreshed", codes });
  assert.equal(await failure(client.assertBackendContractCompatible()), "401:BACKEND_CONTRACT_CHECK_FAILED");
  assert.deepEqual(codes, [null]);
});

test("a 401 whose rule says not to wait asks for its refresh, also after another sign-in's, but fails at once", async () => {
  let token = "token-1";
  let wait = true;
  const log: string[] = [];
  const answers = new Map<string, (outcome: RefreshOutcome) => void>();
  const { client } = clientWith({
    answer: () => json(401, { error_code: "AUTHENTICATION_REQUIRED" }),
    token: () => token,
    wait: () => wait,
    refresh: () => {
      const of = token;
      log.push(`refresh of ${of}`);
      return new Promise((resolve) => answers.set(of, (outcome) => (log.push(`refresh of ${of} answered`), resolve(outcome))));
    },
  });
  // On its own: the refresh is asked for, never answered, and not waited for.
  wait = false;
  assert.equal(await failure(client.request("GET", "/v1/account/status")), "401:AUTHENTICATION_REQUIRED");
  assert.deepEqual(log, ["refresh of token-1"]);
  answers.get("token-1")!("refreshed");
  await settle();
  // The first user's refresh is held; a newcomer signs in after that user's sign-out,
  // and its sign-in reads the refusal as an account to set up.
  token = "token-5";
  wait = true;
  void failure(client.request("POST", "/v3/model-turns/claim", { body: {} }));
  await settle();
  token = "token-7";
  wait = false;
  assert.equal(await failure(client.request("GET", "/v1/account/status")), "401:AUTHENTICATION_REQUIRED", "the newcomer's call fails at once");
  assert.deepEqual(log.slice(2), ["refresh of token-5"]);
  answers.get("token-5")!("refused");
  await settle();
  assert.deepEqual(log.slice(2), ["refresh of token-5", "refresh of token-5 answered", "refresh of token-7"], "the newcomer's own refresh runs once the first has settled");
});

// ---- the authentication client's side ----

// The sign-in a refresh starts from, and ones that may have taken its place meanwhile.
const SIGN_IN: AuthSession = { access_token: "token-1", refresh_token: "refresh-1", user: { id: IDS.user } };
const OTHER_USER: AuthSession = { access_token: "token-7", refresh_token: "refresh-7", user: { id: "7b0c2a3e-5a52-4c4e-9f1e-3b8f0f0d9a77" } };
const SIGNED_IN_AGAIN: AuthSession = { ...SIGN_IN, access_token: "token-8", refresh_token: "refresh-8" };

// A port whose refresh answers `refresh`, holding SIGN_IN until the refresh and `after`
// from then on; records the sign-outs. `signOut` makes the local sign-out fail (with an
// error, or by throwing); `readAfter` "fails" makes every session read after the refresh fail.
function portWith(
  refresh: { error: unknown } | (() => never),
  after: AuthSession | null = SIGN_IN,
  faults: { signOut?: "fails" | "throws"; readAfter?: "fails" } = {},
) {
  const calls: string[] = [];
  let session: AuthSession | null = SIGN_IN;
  let refreshed = false;
  const port = {
    refreshSession: async () => {
      calls.push("refresh");
      session = after;
      refreshed = true;
      if (typeof refresh === "function") refresh();
      return { data: { session: null }, error: (refresh as { error: unknown }).error };
    },
    getSession: async () =>
      refreshed && faults.readAfter === "fails" ? { data: { session: null }, error: new AuthUnknownError("storage", new Error("x")) } : { data: { session }, error: null },
    signOut: async (options: { scope: "local" }) => {
      calls.push(`signOut ${options.scope}`);
      if (faults.signOut === "throws") throw new Error("credential store unavailable");
      return { error: faults.signOut === "fails" ? new AuthRetryableFetchError("Bad gateway", 502) : null };
    },
  } as unknown as AuthClientPort;
  return { port, calls };
}

test("only a refresh the authentication service refused ends the session, and only the sign-in it refreshed", async () => {
  const refusedError = () => new AuthApiError("refresh_token_not_found", 400, "refresh_token_not_found");
  const rows: {
    name: string;
    refresh: { error: unknown } | (() => never);
    after?: AuthSession | null;
    faults?: { signOut?: "fails" | "throws"; readAfter?: "fails" };
    calls: string[];
    outcome: RefreshOutcome;
  }[] = [
    { name: "refresh token unknown", refresh: { error: refusedError() }, calls: ["refresh", "signOut local"], outcome: "refused" },
    { name: "session not found", refresh: { error: new AuthSessionMissingError() }, calls: ["refresh", "signOut local"], outcome: "refused" },
    { name: "refused as unauthorised", refresh: { error: new AuthApiError("bad_jwt", 401, "bad_jwt") }, calls: ["refresh", "signOut local"], outcome: "refused" },
    { name: "refused, the client already dropped the session", refresh: { error: refusedError() }, after: null, calls: ["refresh"], outcome: "refused" },
    { name: "refused, another user signed in meanwhile", refresh: { error: refusedError() }, after: OTHER_USER, calls: ["refresh"], outcome: "refused" },
    { name: "refused, the same user signed in again meanwhile", refresh: { error: refusedError() }, after: SIGNED_IN_AGAIN, calls: ["refresh"], outcome: "refused" },
    // The session was not ended: the refused token is not marked, and the next 401 asks again.
    { name: "refused, the local sign-out fails", refresh: { error: refusedError() }, faults: { signOut: "fails" }, calls: ["refresh", "signOut local"], outcome: "undecided" },
    { name: "refused, the local sign-out throws", refresh: { error: refusedError() }, faults: { signOut: "throws" }, calls: ["refresh", "signOut local"], outcome: "undecided" },
    { name: "refused, the session cannot be read to end it", refresh: { error: refusedError() }, faults: { readAfter: "fails" }, calls: ["refresh"], outcome: "undecided" },
    { name: "refreshed", refresh: { error: null }, calls: ["refresh"], outcome: "refreshed" },
    { name: "no connection", refresh: { error: new AuthRetryableFetchError("Failed to fetch", 0) }, calls: ["refresh"], outcome: "undecided" },
    { name: "server error", refresh: { error: new AuthRetryableFetchError("Bad gateway", 502) }, calls: ["refresh"], outcome: "undecided" },
    { name: "rate limited", refresh: { error: new AuthApiError("over_request_rate_limit", 429, "over_request_rate_limit") }, calls: ["refresh"], outcome: "undecided" },
    { name: "time-out", refresh: { error: new AuthApiError("timeout", 408, undefined) }, calls: ["refresh"], outcome: "undecided" },
    { name: "discarded by a concurrent sign-out", refresh: { error: new AuthRefreshDiscardedError() }, calls: ["refresh"], outcome: "undecided" },
    { name: "unreadable answer", refresh: { error: new AuthUnknownError("bad json", new Error("x")) }, calls: ["refresh"], outcome: "undecided" },
    {
      name: "refresh throws",
      refresh: () => {
        throw new Error("lock timed out");
      },
      calls: ["refresh"],
      outcome: "undecided",
    },
  ];
  for (const row of rows) {
    const { port, calls } = portWith(row.refresh, row.after === undefined ? SIGN_IN : row.after, row.faults);
    assert.equal(await refreshSessionOrEnd(port), row.outcome, row.name);
    assert.deepEqual(calls, row.calls, row.name);
  }
});

// The hosted authentication service as far as a refresh, a password sign-in (of
// another user) and a sign-out go. A refresh may be held until the test lets it be
// answered; `stall` leaves every answer unsent ("head") or its body unfinished ("body").
let authAnswer: { status: number; body: unknown } = { status: 500, body: {} };
const authRequests: string[] = [];
let authUrl = "";
let refreshHeld: { arrived: () => void; answer: Promise<void> } | null = null;
let stall: "head" | "body" | null = null;
// The sign-out's answer in place of 401 "bad_jwt" (which the client takes as signed out).
let logoutAnswer: { status: number; body: unknown } | null = null;
// The refresh of OTHER_USER's sign-in (refresh token "refresh-7") succeeds whatever
// `authAnswer` says; a held refresh holds only the first user's ("refresh-1").
const authServer = createServer((req: IncomingMessage, res: ServerResponse) => {
  const chunks: Buffer[] = [];
  req.on("data", (chunk: Buffer) => chunks.push(chunk));
  req.on("end", async () => {
    authRequests.push(`${req.method} ${req.url}`);
    const refreshToken = req.url?.includes("grant_type=refresh_token") ? (JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}").refresh_token as string) : null;
    if (stall === "head") return;
    if (stall === "body") {
      res.writeHead(200, { "content-type": "application/json" });
      res.write("{");
      return;
    }
    if (refreshToken === "refresh-1" && refreshHeld) {
      refreshHeld.arrived();
      await refreshHeld.answer;
    }
    const answer = req.url?.startsWith("/auth/v1/logout")
      ? (logoutAnswer ?? { status: 401, body: { code: 401, error_code: "bad_jwt", msg: "bad_jwt" } })
      : req.url?.includes("grant_type=password")
        ? { status: 200, body: otherUserSession("access-7", "refresh-7") }
        : refreshToken === "refresh-7"
          ? { status: 200, body: otherUserSession("access-8", "refresh-8") }
          : authAnswer;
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

function otherUserSession(access: string, refresh: string) {
  return { ...storedSession(3600), access_token: access, refresh_token: refresh, user: { ...storedSession(3600).user, id: OTHER_USER.user.id } };
}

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
async function realClient(fetchFn?: typeof fetch) {
  const items = new Map<string, string>([[STORAGE_KEY, JSON.stringify(storedSession(3600))]]);
  const storage = {
    getItem: async (key: string) => items.get(key) ?? null,
    setItem: async (key: string, value: string) => void items.set(key, value),
    removeItem: async (key: string) => void items.delete(key),
  };
  const client = new AuthClient({
    url: authUrl,
    storageKey: STORAGE_KEY,
    storage,
    persistSession: true,
    autoRefreshToken: false,
    detectSessionInUrl: false,
    ...(fetchFn ? { fetch: fetchFn } : {}),
  });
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


test("with the real authentication client: a refused refresh whose local sign-out fails ends nothing and decides nothing", async () => {
  authAnswer = { status: 400, body: { code: 400, error_code: "refresh_token_not_found", msg: "Invalid Refresh Token: Refresh Token Not Found" } };
  logoutAnswer = { status: 502, body: { code: 502, msg: "Bad gateway" } };
  const { client, events, items } = await realClient();
  try {
    assert.equal(await refreshSessionOrEnd(client as unknown as AuthClientPort), "undecided");
    assert.deepEqual([events.includes("SIGNED_OUT"), items.has(STORAGE_KEY)], [false, true]);
  } finally {
    logoutAnswer = null;
    await client.dispose();
  }
});

// The first user's next refresh is held until `answer` is called, and then refused.
function holdRefusedRefresh() {
  authAnswer = { status: 400, body: { code: 400, error_code: "refresh_token_not_found", msg: "Invalid Refresh Token: Refresh Token Not Found" } };
  authRequests.length = 0;
  let arrived!: () => void;
  let answer!: () => void;
  const refreshArrived = new Promise<void>((resolve) => (arrived = resolve));
  refreshHeld = { arrived, answer: new Promise<void>((resolve) => (answer = resolve)) };
  return { refreshArrived, answer };
}

test("with the real authentication client: a refused refresh leaves the sign-in of another user who signed in meanwhile", async () => {
  const { refreshArrived, answer } = holdRefusedRefresh();
  const { client, events, items } = await realClient();
  try {
    const refreshing = refreshSessionOrEnd(client as unknown as AuthClientPort);
    await refreshArrived;
    const signIn = await client.signInWithPassword({ email: "other@example.test", password: "other-password" });
    assert.equal(signIn.data.session?.user.id, OTHER_USER.user.id);
    answer();
    assert.equal(await refreshing, "refused");
    assert.equal(events.includes("SIGNED_OUT"), false, events.join(","));
    assert.equal((await client.getSession()).data.session?.user.id, OTHER_USER.user.id);
    assert.equal(JSON.parse(items.get(STORAGE_KEY) ?? "null")?.refresh_token, "refresh-7");
    assert.deepEqual(
      authRequests.filter((r) => r.startsWith("POST /auth/v1/logout")),
      [],
    );
  } finally {
    answer();
    refreshHeld = null;
    await client.dispose();
  }
});

test("with the real authentication client: another user's 401 while the first user's refresh is held gets a refresh of its own, which leaves that user signed in", async () => {
  // Asked while the first one runs, the client would hand the second user's refresh the
  // first one's refusal, and that user would be signed out for it.
  const { refreshArrived, answer } = holdRefusedRefresh();
  const { client: auth, events } = await realClient();
  try {
    const port = auth as unknown as AuthClientPort;
    const shell = {
      accessToken: async () => (await port.getSession()).data.session?.access_token ?? "",
      nextProofCounter: async () => 1,
      signWithDeviceKey: async () => "sig",
    };
    const refreshes: RefreshOutcome[] = [];
    const service = new ServiceClient("https://api.norva.test", shell, async () => json(401, { error_code: "ACCESS_TOKEN_INVALID" }), {
      refresh: async () => {
        const outcome = await refreshSessionOrEnd(port);
        refreshes.push(outcome);
        return outcome;
      },
      onTokenRefused: () => new StopRules(() => true).onTokenRefused(),
    });
    const first = failure(service.request("GET", "/v1/account/status"));
    await refreshArrived;
    const signIn = await auth.signInWithPassword({ email: "other@example.test", password: "other-password" });
    assert.equal(signIn.data.session?.user.id, OTHER_USER.user.id);
    assert.equal(await failure(service.request("GET", "/v1/account/status")), "401:ACCESS_TOKEN_INVALID", "the second user's call fails at once");
    answer();
    assert.equal(await first, "401:ACCESS_TOKEN_INVALID");
    for (let i = 0; i < 200 && refreshes.length < 2; i++) await new Promise((resolve) => setTimeout(resolve, 5));
    assert.deepEqual(refreshes, ["refused", "refreshed"]);
    assert.equal(events.includes("SIGNED_OUT"), false, events.join(","));
    assert.equal((await auth.getSession()).data.session?.user.id, OTHER_USER.user.id);
    assert.deepEqual(
      authRequests.filter((r) => r.startsWith("POST /auth/v1/logout")),
      [],
    );
  } finally {
    answer();
    refreshHeld = null;
    await auth.dispose();
  }
});

test("the authentication client's exchanges end at their time limit when the service stalls", { timeout: 30_000 }, async () => {
  const rows: { name: string; stall: "head" | "body"; call: (client: InstanceType<typeof AuthClient>) => Promise<{ error: unknown }> }[] = [
    { name: "a sign-out whose answer never comes", stall: "head", call: (client) => client.signOut({ scope: "local" }) },
    { name: "a sign-in whose answer's body never ends", stall: "body", call: (client) => client.signInWithPassword({ email: "a@example.test", password: "p" }) },
  ];
  for (const row of rows) {
    stall = row.stall;
    try {
      const { client } = await realClient(boundedFetch(200));
      const { error } = await row.call(client);
      assert.ok(error instanceof AuthRetryableFetchError, `${row.name}: ${String(error)}`);
      await client.dispose();
    } finally {
      stall = null;
    }
  }
});
