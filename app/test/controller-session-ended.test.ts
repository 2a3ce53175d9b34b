// A start-up on a stored session that the authentication service ended elsewhere: the
// sign-in screen with the signed-out notice when its refresh is refused, the failed
// start-up as before when the refresh succeeds or cannot reach the service. And the
// controller's stops: none waits for a refresh; a sign-out or a revoke whose request
// the service refused, after the session was ended elsewhere, reaches the sign-in screen.
import { element, nativeCalls } from "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import { AuthApiError, AuthRetryableFetchError } from "@supabase/auth-js";
import { SESSION_ENDED_TEXT, SIGN_OUT_AGAIN, stoppedSessionText } from "../src/controller/controller";
import { parseDeviceRegistration } from "../src/registration/registration";
import { FakeService } from "./fake-service";
import { disabledConfiguration } from "./fixtures/account";
import { fakeAuth, SCREEN_IDS, startedController } from "./fixtures/controller";
import { ACTIVE, MapStorage, REG_KEY } from "./fixtures/device";
import { IDS } from "./fixtures/turn";
import { contractChecksum } from "../src/contract";

// The service as far as start-up goes, with a disabled account configuration.
function accountService(): FakeService {
  return new FakeService()
    .on("GET", /^\/v1\/account\/configuration$/, () => ({ body: disabledConfiguration() }))
    .on("GET", /^\/v1\/account\/status$/, () => ({ body: { tenant_id: IDS.tenant, organization_name: "Acme Ltd", cases_used: 0 } }));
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

test("a stop ends a request's wait for the refresh its 401 asked for; a 401 while the stop is pending joins that refresh without waiting, one after it has settled asks again", async () => {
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
  assert.deepEqual([duringStop.text, calls], ["401:ACCESS_TOKEN_INVALID", ["refresh"]], "the refresh under way is joined, not waited for, while the stop is pending");

  // The revoke finds no device and settles; the refresh ends without a decision.
  openQueue();
  await controller.queue.run(async () => {});
  answerFirst();
  await settle();
  const afterStop = members();
  await settle();
  assert.deepEqual([afterStop.text, calls], ["401:ACCESS_TOKEN_INVALID", ["refresh", "refresh"]], "a 401 after the stop asks again");
});

// The service once the user signed out of every device elsewhere: it refuses the
// window's token on every request after start-up.
function endedElsewhere(): { service: FakeService; end: () => void } {
  let ended = false;
  const refused = () => ({ status: 401, body: { error_code: "ACCESS_TOKEN_INVALID" } });
  const service = accountService()
    .on("GET", /^\/v1\/desktop-contract$/, () => ({
      body: { schema_version: "norva-desktop-contract-compatibility-v1", contract_checksum_sha256: contractChecksum, active_protocol_version: "v3" },
    }))
    .on("POST", /^\/v1\/execution-sessions\/[^/]+\/revoke$/, () => (ended ? refused() : { body: {} }))
    .on("POST", /^\/v1\/devices\/[^/]+\/revoke$/, () => (ended ? refused() : { body: {} }))
    .on("POST", /^\/v3\/model-turns\/claim$/, () => (ended ? refused() : { body: { task: null } }));
  return { service, end: () => (ended = true) };
}

async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 5));
}

test("after the session was ended elsewhere: a sign-out, an accepted revoke, or a worker's 401 while a revoke waits reaches the sign-in screen on the first try", async () => {
  const refused = () => new AuthApiError("refresh_token_not_found", 400, "refresh_token_not_found");
  const expired = { screen: ["sign-in-panel"], status: "Session expired", alert: SESSION_ENDED_TEXT };
  const stopped = { screen: ["connector-panel"], status: "Signed in · connector stopped", alert: stoppedSessionText("401:ACCESS_TOKEN_INVALID", SIGN_OUT_AGAIN) };
  const rows: {
    name: string;
    refreshError: unknown;
    failingSignOuts?: number;
    // What the user does: a click of the entry, or the revoke held in the queue while a
    // worker's claim meets the ended session, then answered.
    act: "sign-out" | "revoke accepted" | "claim while a revoke waits, declined" | "claim while a revoke waits, accepted";
    clicks?: number;
    end: { screen: string[]; status: string; alert: string };
    calls: string[];
  }[] = [
    { name: "a sign-out", refreshError: refused(), act: "sign-out", end: expired, calls: ["refresh", "signOut"] },
    { name: "an accepted revoke", refreshError: refused(), act: "revoke accepted", end: expired, calls: ["refresh", "signOut"] },
    { name: "a worker's 401 while a revoke waits, then declined", refreshError: refused(), act: "claim while a revoke waits, declined", end: expired, calls: ["refresh", "signOut"] },
    { name: "a worker's 401 while a revoke waits, then accepted", refreshError: refused(), act: "claim while a revoke waits, accepted", end: expired, calls: ["refresh", "signOut"] },
    // A refresh that is held, or fails without a refusal, leaves the stopped session and
    // its way on.
    { name: "a sign-out whose refresh the authentication service holds", refreshError: "held", act: "sign-out", end: stopped, calls: ["refresh"] },
    { name: "a sign-out whose refresh reaches no decision", refreshError: new AuthRetryableFetchError("Failed to fetch", 0), act: "sign-out", end: stopped, calls: ["refresh"] },
    // A refused refresh whose local sign-out failed has not ended the session: the next
    // sign-out asks again, and ends it.
    { name: "a refused refresh whose sign-out fails", refreshError: refused(), failingSignOuts: 1, act: "sign-out", end: stopped, calls: ["refresh", "signOut"] },
    { name: "a refused refresh whose sign-out fails, then a second sign-out", refreshError: refused(), failingSignOuts: 1, act: "sign-out", clicks: 2, end: expired, calls: ["refresh", "signOut", "refresh", "signOut"] },
  ];
  for (const row of rows) {
    const { service, end } = endedElsewhere();
    const { auth, calls } = fakeAuth(row.refreshError, row.failingSignOuts);
    const storage = new MapStorage();
    const controller = await startedController(service, auth, { registration: { activeSession: ACTIVE, sessionOpenKeys: {} }, storage });
    assert.equal(element("connection-status").textContent, "Signed in", row.name);
    end();
    service.requests.length = 0;
    nativeCalls.length = 0;
    (globalThis as { confirm?: () => boolean }).confirm = () => !row.act.endsWith("declined");
    if (row.act.startsWith("claim")) {
      // The revoke waits behind an action that holds the queue.
      let open!: () => void;
      void controller.queue.run(() => new Promise<void>((resolve) => (open = resolve)));
      element("revoke-device-button").dispatch("click");
      const claim = await controller.serviceClient!.request("POST", "/v3/model-turns/claim", { body: {} }).then(
        () => "claimed",
        (error: Error) => error.message,
      );
      assert.equal(claim, "401:ACCESS_TOKEN_INVALID", `${row.name}: the claim fails at once`);
      open();
    } else {
      for (let click = 0; click < (row.clicks ?? 1); click++) {
        element(row.act === "sign-out" ? "sign-out-button" : "revoke-device-button").dispatch("click");
        // The stop's action, then the refresh it asked for and did not wait for.
        await controller.queue.run(async () => {});
        await settle();
      }
    }
    await until(() => element("connection-status").textContent === row.end.status);
    await controller.queue.run(async () => {});
    await settle();
    assert.deepEqual(
      { screen: SCREEN_IDS.filter((id) => !element(id).hidden), status: element("connection-status").textContent, alert: element("alert").textContent },
      row.end,
      row.name,
    );
    assert.deepEqual(calls, row.calls, row.name);
    // Nothing that a later revoke needs is gone: the device's keys, its registration and
    // the session that registration records.
    assert.equal(nativeCalls.some((c) => c.cmd === "delete_device_credentials"), false, `${row.name}: the device keys stay`);
    assert.equal(parseDeviceRegistration(storage.getItem(REG_KEY))?.activeSession?.executionSessionId, IDS.session, `${row.name}: the registration stays`);
    assert.equal(
      service.requests.some((r) => r.path.startsWith("/v1/devices/")),
      false,
      `${row.name}: the device revoke was not sent`,
    );
  }
  (globalThis as { confirm?: () => boolean }).confirm = () => true;
});
