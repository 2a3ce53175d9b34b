// A start-up on a stored session that the authentication service ended elsewhere: the
// sign-in screen with the signed-out notice when its refresh is refused, the failed
// start-up as before when the refresh succeeds or cannot reach the service. And the
// controller's stops: none waits for a refresh, nor asks for one.
import { element, nativeCalls, nativeCommands, resetPage } from "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import { AuthApiError, AuthRetryableFetchError } from "@supabase/auth-js";
import type { AuthClientPort, AuthSession } from "../src/account/types";
import { Controller, SESSION_ENDED_TEXT } from "../src/controller/controller";
import { controllerServices } from "../src/services";
import { FakeService } from "./fake-service";
import { disabledConfiguration } from "./fixtures/account";
import { AUTH, MapStorage, ORIGIN } from "./fixtures/device";
import { IDS } from "./fixtures/turn";
import { contractChecksum } from "../src/contract";

const SCREEN_IDS = ["configuration-panel", "sign-in-panel", "connector-panel", "case-panel", "case-result"];
const USER_SESSION: AuthSession = { access_token: "token-1", user: { id: IDS.user } };

// A stored session whose refresh answers `refreshError`; a local sign-out ends it and
// tells the subscribers, as the real client does.
function fakeAuth(refreshError: unknown) {
  let session: AuthSession | null = USER_SESSION;
  const listeners: ((event: string, session: AuthSession | null) => void)[] = [];
  const reply = <T>(data: T) => Promise.resolve({ data, error: null });
  const calls: string[] = [];
  const auth: AuthClientPort = {
    getSession: () => reply({ session }),
    onAuthStateChange: (callback) => void listeners.push(callback),
    refreshSession: async () => {
      calls.push("refresh");
      if (refreshError) return { data: { session: null }, error: refreshError };
      session = { ...USER_SESSION, access_token: "token-2" };
      return { data: { session }, error: null };
    },
    signInWithPassword: () => reply({ session: null, user: null }),
    signOut: async () => {
      calls.push("signOut");
      session = null;
      for (const listener of listeners) listener("SIGNED_OUT", null);
      return { error: null };
    },
    signUp: () => reply({ session: null, user: null }),
    resetPasswordForEmail: async () => ({ error: null }),
    verifyOtp: () => reply({ session: null, user: null }),
    updateUser: () => reply({ user: null }),
  };
  return { auth, calls };
}

// The service as far as start-up goes, with a disabled account configuration.
function accountService(): FakeService {
  return new FakeService()
    .on("GET", /^\/v1\/account\/configuration$/, () => ({ body: disabledConfiguration() }))
    .on("GET", /^\/v1\/account\/status$/, () => ({ body: { tenant_id: IDS.tenant, organization_name: "Acme Ltd", cases_used: 0 } }));
}

// A fresh page over `service`, with the native side faked and `auth` as its
// authentication client, once its start-up has run.
async function startedController(service: FakeService, auth: AuthClientPort): Promise<Controller> {
  resetPage();
  nativeCalls.length = 0;
  nativeCommands.clear();
  globalThis.fetch = service.fetch as typeof fetch;
  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    journey_mode_requested: () => false,
    journey_config: () => null,
    deployment_config: () => ({ serviceOrigin: ORIGIN, supabaseUrl: AUTH, supabaseAnonKey: "anon-key" }),
    "plugin:event|listen": () => 7,
    close_customer_runtime: () => null,
  };
  for (const [name, command] of Object.entries(commands)) nativeCommands.set(name, command);
  const storage = new MapStorage();
  const controller = new Controller({ ...controllerServices(storage), createAuthClient: () => auth }, storage);
  controller.attachListeners();
  await controller.startUp();
  return controller;
}

test("start-up on a stored session that the service refuses", async () => {
  const rows: { name: string; refreshError: unknown; startup: string; screen: string[]; connection: string; alert: string; calls: string[]; closeHandler: boolean }[] = [
    {
      name: "refused refresh: the sign-in screen with the notice, and start-up completes",
      refreshError: new AuthApiError("refresh_token_not_found", 400, "refresh_token_not_found"),
      startup: "done",
      screen: ["sign-in-panel"],
      connection: "Session expired",
      alert: SESSION_ENDED_TEXT,
      calls: ["refresh", "signOut"],
      closeHandler: true,
    },
    {
      name: "refresh without a connection: the failure as before",
      refreshError: new AuthRetryableFetchError("Failed to fetch", 0),
      startup: "failed",
      screen: ["configuration-panel"],
      connection: "",
      alert: "401:BACKEND_CONTRACT_CHECK_FAILED",
      calls: ["refresh"],
      closeHandler: false,
    },
    {
      name: "refreshed: the failure as before",
      refreshError: null,
      startup: "failed",
      screen: ["configuration-panel"],
      connection: "",
      alert: "401:BACKEND_CONTRACT_CHECK_FAILED",
      calls: ["refresh"],
      closeHandler: false,
    },
  ];
  for (const row of rows) {
    const service = accountService().on("GET", /^\/v1\/desktop-contract$/, () => ({ status: 401, body: { error_code: "ACCESS_TOKEN_INVALID" } }));
    const { auth, calls } = fakeAuth(row.refreshError);
    await startedController(service, auth);
    assert.equal((document.documentElement as unknown as { dataset: Record<string, string> }).dataset.startup, row.startup, row.name);
    assert.deepEqual(
      SCREEN_IDS.filter((id) => !element(id).hidden),
      row.screen,
      row.name,
    );
    assert.equal(element("connection-status").textContent, row.connection, row.name);
    assert.equal(element("alert").textContent, row.alert, row.name);
    assert.deepEqual(calls, row.calls, row.name);
    assert.equal(nativeCalls.some((c) => c.cmd === "plugin:event|listen"), row.closeHandler, row.name);
    assert.deepEqual(
      service.requests.map((r) => `${r.method} ${r.path}`),
      ["GET /v1/account/configuration", "GET /v1/desktop-contract"],
      row.name,
    );
    if (row.closeHandler) assert.equal(element("sign-out-button").hidden, true, row.name);
  }
});

// Lets the page's exchanges, reads and queued actions run.
async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setImmediate(resolve));
}

test("a stop ends a request's wait for the refresh its 401 asked for; a 401 while the stop is pending asks for none, one after it has settled asks again", async () => {
  // The first refresh is answered when the test says so, without a decision; the next at once.
  let answerFirst!: () => void;
  const answers = [
    new Promise<void>((resolve) => (answerFirst = resolve)).then(() => new AuthRetryableFetchError("Failed to fetch", 0)),
    Promise.resolve(new AuthRetryableFetchError("Failed to fetch", 0)),
  ];
  const { auth, calls } = fakeAuth(null);
  auth.refreshSession = async () => {
    calls.push("refresh");
    return { data: { session: null }, error: await answers.shift() };
  };
  const service = accountService()
    .on("GET", /^\/v1\/desktop-contract$/, () => ({
      body: { schema_version: "norva-desktop-contract-compatibility-v1", contract_checksum_sha256: contractChecksum, active_protocol_version: "v3" },
    }))
    .on("GET", /^\/v1\/account\/members$/, () => ({ status: 401, body: { error_code: "ACCESS_TOKEN_INVALID" } }));
  const controller = await startedController(service, auth);
  assert.equal((document.documentElement as unknown as { dataset: Record<string, string> }).dataset.startup, "done");
  const members = () => {
    const outcome = { text: "pending" };
    controller.serviceClient!.request("GET", "/v1/account/members").then(
      () => (outcome.text = "resolved"),
      (error: Error) => (outcome.text = error.message),
    );
    return outcome;
  };

  // An action holds the queue, so that the stop asked for stays pending.
  let openQueue!: () => void;
  void controller.queue.run(() => new Promise<void>((resolve) => (openQueue = resolve)));
  const waiting = members();
  await settle();
  assert.deepEqual([waiting.text, calls], ["pending", ["refresh"]]);
  element("revoke-device-button").dispatch("click");
  await settle();
  assert.equal(waiting.text, "401:ACCESS_TOKEN_INVALID", "the stop ends the wait");
  const duringStop = members();
  await settle();
  assert.deepEqual([duringStop.text, calls], ["401:ACCESS_TOKEN_INVALID", ["refresh"]], "no refresh while the stop is pending");

  // The revoke finds no device and settles; the refresh ends without a decision.
  openQueue();
  await controller.queue.run(async () => {});
  answerFirst();
  await settle();
  const afterStop = members();
  await settle();
  assert.deepEqual([afterStop.text, calls], ["401:ACCESS_TOKEN_INVALID", ["refresh", "refresh"]], "a 401 after the stop asks again");
});
