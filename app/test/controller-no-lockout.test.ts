// No lockout by an answer that the service gives the same on every retry: a refused
// pending bootstrap is not sent forever, a failed start-up of a signed-in user offers
// sign-out, the account setup comes at once while its refresh runs on, and a sign-out
// or a revoke gets through an execution session or a delivery the service no longer
// holds. Transient answers keep what they kept before.
import { deliverEvent, element, nativeCalls, nativeCommands } from "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import { AuthApiError } from "@supabase/auth-js";
import { pendingBootstrapKey, writePendingBootstrap } from "../src/account/bootstrap";
import { CLOSE_REFRESH_GRACE_MS } from "../src/api/client";
import { ServiceError } from "../src/api/errors";
import { ConnectorError } from "../src/connectors/checks";
import {
  keptSessionText,
  REVOKE_AGAIN,
  SESSION_ENDED_TEXT,
  SIGN_OUT_AGAIN,
  stoppedSessionText,
  UNDELIVERED_REPLY_TEXT,
  type Controller,
} from "../src/controller/controller";
import { contractChecksum } from "../src/contract";
import { parseDeviceRegistration } from "../src/registration/registration";
import { choose, connectWorld, FakeWorkers, KEPT_UNTIL, NEW_SESSION, sessionAnswer } from "./connect-world";
import type { DeliverySettlement } from "../src/connect/workers";
import { DEVICE_SET_ASIDE_TEXT, keptAtRevokeText, keptDeliveryText, keptUntilTime, LAPSED_REPLY_TEXT, UNREADABLE_RESULT_TEXT } from "../src/controller/record-texts";
import { FakeService, type Answer } from "./fake-service";
import { disabledConfiguration, enabledConfiguration } from "./fixtures/account";
import { fakeAuth, SCREEN_IDS, startedController } from "./fixtures/controller";
import { ACTIVE, AUTH, KEYS, MapStorage, ORIGIN, REG_KEY } from "./fixtures/device";
import { IDS } from "./fixtures/turn";

const SETUP_TEXT = "Confirm the current account details to finish setup.";
const BOOTSTRAP_KEY = pendingBootstrapKey(ORIGIN, AUTH, IDS.user);
const DELIVERY_KEY = `${REG_KEY}:customer-delivery:${IDS.session}`;
const STATUS: Answer = { body: { tenant_id: IDS.tenant, organization_name: "Acme Ltd", cases_used: 2 } };
const NO_ACCOUNT: Answer = { status: 401, body: { error_code: "AUTHENTICATION_REQUIRED" } };
const refusal = (status: number, code: string): Answer => ({ status, body: { error_code: code } });

// The service of a signed-in user: the account configuration, the contract check, the
// account status and the owner's panel, each answer replaceable.
function accountService(answers: { configuration?: () => Answer; status?: () => Answer; bootstrap?: () => Answer; contract?: (token: string) => Answer } = {}): FakeService {
  const contract = { body: { schema_version: "norva-desktop-contract-compatibility-v1", contract_checksum_sha256: contractChecksum, active_protocol_version: "v3" } };
  return new FakeService()
    .on("GET", /^\/v1\/account\/configuration$/, answers.configuration ?? (() => ({ body: enabledConfiguration() })))
    .on("GET", /^\/v1\/desktop-contract$/, (req) => answers.contract?.(req.headers.authorization!.slice(7)) ?? contract)
    .on("POST", /^\/v1\/account\/bootstrap$/, answers.bootstrap ?? (() => ({ body: { tenant_id: IDS.tenant, terms_version: "2026-01", privacy_version: "2026.1", created: true } })))
    .on("GET", /^\/v1\/account\/status$/, answers.status ?? (() => STATUS))
    .on("GET", /^\/v1\/account\/members$/, () => ({ body: { members: [] } }))
    .on("GET", /^\/v1\/account\/member-invitations$/, () => ({ body: { invitations: [] } }))
    .on("GET", /^\/v1\/account\/lifecycle-requests$/, () => ({ body: { requests: [] } }));
}

const visibleScreen = () => SCREEN_IDS.filter((id) => !element(id).hidden);
const startup = () => (document.documentElement as unknown as { dataset: Record<string, string> }).dataset.startup;
const setupName = () => element("account-setup-form").elements.namedItem("organizationName").value as string;
const sent = (service: FakeService, path: string) => service.requests.filter((r) => r.path === path).length;

async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 400 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 5));
}

// Submits a form of the page as it is now and waits until its action has settled (the
// controls are enabled again then).
async function submit(controller: Controller, id: string, fields: Record<string, string>): Promise<void> {
  const form = element(id);
  for (const [name, value] of Object.entries(fields)) form.elements.namedItem(name).value = value;
  form.dispatch("submit");
  const control = form.elements.namedItem(Object.keys(fields)[0]!);
  await until(() => !control.disabled);
  await quiet(controller);
}

// The page once its queued actions, and the refreshes they asked for, have run.
async function quiet(controller: Controller): Promise<void> {
  for (let i = 0; i < 3; i++) {
    await controller.queue.run(async () => {});
    for (let j = 0; j < 10; j++) await new Promise((resolve) => setImmediate(resolve));
  }
}

test("a pending bootstrap the service refuses for good is dropped and the sign-in goes on; a transient failure, or an answer that asks for the setup, keeps it", async () => {
  const rows: {
    name: string;
    bootstrap: Answer;
    status: Answer;
    kept: boolean;
    screen: string;
    alert: string;
    setup: boolean;
  }[] = [
    { name: "already a member, still without an account here", bootstrap: refusal(409, "ACCOUNT_ALREADY_MEMBER"), status: NO_ACCOUNT, kept: false, screen: "sign-in-panel", alert: "409:ACCOUNT_ALREADY_MEMBER", setup: true },
    { name: "details refused, an account the service knows", bootstrap: refusal(422, "ORGANIZATION_NAME_INVALID"), status: STATUS, kept: false, screen: "connector-panel", alert: "422:ORGANIZATION_NAME_INVALID", setup: false },
    { name: "a suspended account", bootstrap: refusal(403, "ACCOUNT_SUSPENDED"), status: refusal(403, "ACCOUNT_SUSPENDED"), kept: false, screen: "configuration-panel", alert: "403:ACCOUNT_SUSPENDED", setup: false },
    { name: "stale legal versions ask for the setup", bootstrap: refusal(409, "ACCOUNT_LEGAL_VERSION_STALE"), status: STATUS, kept: true, screen: "sign-in-panel", alert: SETUP_TEXT, setup: true },
    { name: "no account asks for the setup", bootstrap: NO_ACCOUNT, status: STATUS, kept: true, screen: "sign-in-panel", alert: SETUP_TEXT, setup: true },
    { name: "a server error", bootstrap: refusal(503, "UNAVAILABLE"), status: STATUS, kept: true, screen: "configuration-panel", alert: "503:UNAVAILABLE", setup: false },
    { name: "a rate limit", bootstrap: refusal(429, "SLOW_DOWN"), status: STATUS, kept: true, screen: "configuration-panel", alert: "429:SLOW_DOWN", setup: false },
    { name: "a time-out answer", bootstrap: refusal(408, "REQUEST_TIMEOUT"), status: STATUS, kept: true, screen: "configuration-panel", alert: "408:REQUEST_TIMEOUT", setup: false },
  ];
  for (const row of rows) {
    const storage = new MapStorage();
    writePendingBootstrap(storage, BOOTSTRAP_KEY, "Acme Ltd", "2026-01", "2026.1");
    const service = accountService({ bootstrap: () => row.bootstrap, status: () => row.status });
    const controller = await startedController(service, fakeAuth(null).auth, { storage });
    await quiet(controller);
    assert.equal(storage.getItem(BOOTSTRAP_KEY) !== null, row.kept, `${row.name}: record kept`);
    assert.deepEqual(visibleScreen(), [row.screen], row.name);
    assert.equal(element("alert").textContent, row.alert, row.name);
    assert.equal(element("account-setup").hidden, !row.setup, `${row.name}: setup`);
    if (row.setup) assert.equal(setupName(), "Acme Ltd", `${row.name}: the setup prefilled`);
    // Whatever came of it, the signed-in user can leave.
    assert.equal(element("sign-out-button").hidden, false, `${row.name}: sign-out offered`);
    assert.equal(sent(service, "/v1/account/bootstrap"), 1, row.name);
  }
});

test("after a refused account setup every start-up has a way on: the setup again, prefilled and with the refusal, then accepted at the next try", async () => {
  const storage = new MapStorage();
  let bootstrap = refusal(409, "ACCOUNT_ALREADY_MEMBER");
  let hasAccount = false;
  const service = accountService({
    bootstrap: () => {
      if (bootstrap.status === undefined) hasAccount = true;
      return bootstrap;
    },
    status: () => (hasAccount ? STATUS : NO_ACCOUNT),
  });
  const { auth } = fakeAuth(null);
  let controller = await startedController(service, auth, { storage });
  assert.deepEqual([visibleScreen(), element("alert").textContent], [["sign-in-panel"], SETUP_TEXT]);
  await submit(controller, "account-setup-form", { organizationName: "Acme Holdings Ltd" });
  assert.deepEqual([visibleScreen(), element("alert").textContent, setupName()], [["sign-in-panel"], "409:ACCOUNT_ALREADY_MEMBER", "Acme Holdings Ltd"], "the setup again, with the refusal");
  assert.equal(storage.getItem(BOOTSTRAP_KEY), null, "the refused record is gone");
  assert.equal(element("sign-out-button").hidden, false);
  assert.equal(element("manage-connection-button").hidden, true, "no connection to manage without an account");

  // A restart: the setup, not a start-up failure, and nothing sent again.
  service.requests.length = 0;
  controller = await startedController(service, auth, { storage });
  assert.deepEqual([startup(), visibleScreen(), element("alert").textContent, setupName()], ["done", ["sign-in-panel"], SETUP_TEXT, ""]);
  assert.equal(sent(service, "/v1/account/bootstrap"), 0);

  // Corrected details the service takes.
  bootstrap = { body: { tenant_id: IDS.tenant, terms_version: "2026-01", privacy_version: "2026.1", created: true } };
  await submit(controller, "account-setup-form", { organizationName: "Acme Malta Ltd" });
  assert.deepEqual([visibleScreen(), element("connection-status").textContent], [["connector-panel"], "Signed in"]);
  assert.equal(service.requests.find((r) => r.path === "/v1/account/bootstrap")?.body.organization_name, "Acme Malta Ltd");
});

test("a start-up that fails for a signed-in user offers sign-out beside the failure; signing out and in again starts afresh, and the window's close is the program's own", async () => {
  const rows: { name: string; answers: Parameters<typeof accountService>[0]; alert: string; journey?: boolean }[] = [
    { name: "a suspended account", answers: { status: () => refusal(403, "ACCOUNT_SUSPENDED") }, alert: "403:ACCOUNT_SUSPENDED" },
    { name: "no account, the setup not on offer", answers: { configuration: () => ({ body: disabledConfiguration() }), status: () => NO_ACCOUNT }, alert: "401:AUTHENTICATION_REQUIRED" },
    { name: "no account, the configuration unreadable", answers: { configuration: () => refusal(503, "UNAVAILABLE"), status: () => NO_ACCOUNT }, alert: "401:AUTHENTICATION_REQUIRED" },
    { name: "in journey mode nothing is offered", answers: { status: () => refusal(403, "ACCOUNT_SUSPENDED") }, alert: "LEGACY_JOURNEY_NOT_CUSTOMER_PRODUCT", journey: true },
  ];
  for (const row of rows) {
    const service = accountService(row.answers);
    const { auth, calls } = fakeAuth(null);
    const native: Record<string, () => unknown> = row.journey
      ? { journey_mode_requested: () => true, journey_config: () => ({}), record_journey_failure: () => null, close_recorded_journey: () => null }
      : {};
    const controller = await startedController(service, auth, { native });
    await quiet(controller);
    assert.deepEqual([startup(), visibleScreen(), element("alert").textContent], ["failed", ["configuration-panel"], row.alert], row.name);
    assert.equal(nativeCalls.some((c) => c.cmd === "plugin:event|listen"), false, `${row.name}: no close handler yet`);
    if (row.journey) {
      assert.equal(element("sign-out-button").hidden, true, row.name);
      continue;
    }
    assert.deepEqual([element("sign-out-button").hidden, element("manage-connection-button").hidden], [false, true], `${row.name}: only sign-out offered`);
    assert.deepEqual(calls, row.alert.startsWith("401") ? ["refresh"] : [], `${row.name}: the refusal asked for a refresh, which healed nothing`);

    element("sign-out-button").dispatch("click");
    await quiet(controller);
    assert.deepEqual([visibleScreen(), element("connection-status").textContent, element("sign-out-button").hidden], [["sign-in-panel"], "Not connected", true], row.name);
    assert.equal(nativeCalls.filter((c) => c.cmd === "plugin:event|listen").length, 1, `${row.name}: the close handler, once`);

    // Another user, whom the service knows.
    service.on("GET", /^\/v1\/account\/status$/, () => STATUS);
    await submit(controller, "sign-in-form", { email: "other@acme.test", password: IDS.tenant });
    assert.deepEqual([visibleScreen(), element("connection-status").textContent], [["connector-panel"], "Signed in"], `${row.name}: signed in again`);
    assert.equal(element("manage-connection-button").hidden, false, `${row.name}: a completed sign-in offers the connection`);
    // The window's close runs the program's own shutdown and close.
    const handler = nativeCalls.find((c) => c.cmd === "plugin:event|listen")!.args.handler as number;
    nativeCalls.length = 0;
    deliverEvent(handler, { event: "norva://close-requested", id: 1, payload: null });
    await until(() => nativeCalls.some((c) => c.cmd === "close_interactive_app"));
    assert.deepEqual(
      nativeCalls.map((c) => c.cmd).filter((cmd) => cmd.startsWith("close_")),
      ["close_customer_runtime", "close_interactive_app"],
      `${row.name}: closed as the program closes`,
    );
  }
});

test("while a sign-in reads \"AUTHENTICATION_REQUIRED\" as an account to set up, the setup comes at once: the refresh runs on, and a refused one ends the session", async () => {
  // The authentication service holds the refresh, then refuses it.
  let refuse!: () => void;
  const { auth, calls } = fakeAuth(null);
  auth.refreshSession = async () => {
    calls.push("refresh");
    await new Promise<void>((resolve) => (refuse = resolve));
    return { data: { session: null }, error: new AuthApiError("refresh_token_not_found", 400, "refresh_token_not_found") };
  };
  const service = accountService({ status: () => NO_ACCOUNT });
  const controller = await startedController(service, auth);
  assert.deepEqual([startup(), visibleScreen(), element("alert").textContent], ["done", ["sign-in-panel"], SETUP_TEXT], "the setup, without waiting");
  assert.deepEqual(calls, ["refresh"], "a refresh was asked for");
  refuse();
  await until(() => element("connection-status").textContent === "Session expired");
  await quiet(controller);
  assert.deepEqual([visibleScreen(), element("alert").textContent, element("account-setup").hidden], [["sign-in-panel"], SESSION_ENDED_TEXT, true]);
  assert.deepEqual(calls, ["refresh", "signOut"]);

  // Without the setup on offer, nothing reads the code as an account to set up: the
  // start-up waits for the refresh, and its refusal brings the sign-in screen.
  const second = fakeAuth(new AuthApiError("refresh_token_not_found", 400, "refresh_token_not_found"));
  const disabled = accountService({ configuration: () => ({ body: disabledConfiguration() }), status: () => NO_ACCOUNT });
  const page = await startedController(disabled, second.auth);
  await quiet(page);
  assert.deepEqual([startup(), visibleScreen(), element("connection-status").textContent], ["done", ["sign-in-panel"], "Session expired"]);
  assert.deepEqual(second.calls, ["refresh", "signOut"]);
});

test("a token the service counts as expired, refused with \"AUTHENTICATION_REQUIRED\" at the contract check, is healed by its refresh for the next start-up", async () => {
  // The window's clock is behind the service's: token-1 is refused, token-2 taken.
  const service = accountService({ contract: (token) => (token === "token-1" ? NO_ACCOUNT : undefined!) });
  const { auth, calls } = fakeAuth(null);
  let controller = await startedController(service, auth);
  await quiet(controller);
  assert.deepEqual([startup(), element("alert").textContent, element("sign-out-button").hidden], ["failed", "401:BACKEND_CONTRACT_CHECK_FAILED", false]);
  assert.deepEqual(calls, ["refresh"]);
  controller = await startedController(service, auth);
  await quiet(controller);
  assert.deepEqual([startup(), visibleScreen(), element("connection-status").textContent], ["done", ["connector-panel"], "Signed in"]);
});

// A signed-in user whose registration records the active session; the service answers
// every revoke of it with `revoke` and every revoke of the device with `device`.
async function signedInWithSession(revoke: Answer, device: Answer, workers?: FakeWorkers, registration: Record<string, unknown> = { activeSession: { ...ACTIVE, modelAssurance: "reference" }, sessionOpenKeys: {} }) {
  const storage = new MapStorage();
  const service = accountService({ configuration: () => ({ body: disabledConfiguration() }) })
    .on("POST", /^\/v1\/execution-sessions\/[^/]+\/revoke$/, () => revoke)
    .on("POST", /^\/v1\/devices\/[^/]+\/revoke$/, () => device)
    .on("POST", /^\/v1\/execution-sessions$/, () => ({ status: 503, body: { error_code: "UNAVAILABLE" } }));
  const { auth } = fakeAuth(null);
  const controller = await startedController(service, auth, { registration, storage, workers });
  assert.equal(element("connection-status").textContent, "Signed in");
  (globalThis as { window?: { confirm?: () => boolean } }).window!.confirm = () => true;
  return { storage, service, controller };
}

test("a sign-out and a revoke whose session revoke the service refuses: gone counts as revoked, another final refusal lets the user sign out and the device be revoked, a transient one keeps today's way on", async () => {
  const signedOut = { screen: "sign-in-panel", status: "Not connected" };
  const revoked = { screen: "connector-panel", status: "Signed in · device revoked", alert: "Device revoked and local device keys removed." };
  const stopped = (code: string, retry: string) => ({ screen: "connector-panel", status: "Signed in · connector stopped", alert: stoppedSessionText(code, retry) });
  const rows: { name: string; revoke: Answer; signOut: { screen: string; status: string; alert?: string }; kept: boolean; revokeDevice: { screen: string; status: string; alert: string } }[] = [
    { name: "404 of another code", revoke: refusal(404, "EXECUTION_SESSION_NOT_FOUND"), signOut: signedOut, kept: false, revokeDevice: revoked },
    { name: "404 NOT_FOUND", revoke: refusal(404, "NOT_FOUND"), signOut: signedOut, kept: false, revokeDevice: revoked },
    { name: "410 of another code", revoke: refusal(410, "EXECUTION_SESSION_REVOKED"), signOut: signedOut, kept: false, revokeDevice: revoked },
    { name: "a revoked device", revoke: refusal(403, "DEVICE_REVOKED"), signOut: signedOut, kept: false, revokeDevice: revoked },
    // Refused for good: a sign-out leaves the session recorded, a revoke ends it with the device.
    { name: "another 403", revoke: refusal(403, "EXECUTION_SESSION_FORBIDDEN"), signOut: { ...signedOut, alert: keptSessionText("403:EXECUTION_SESSION_FORBIDDEN") }, kept: true, revokeDevice: revoked },
    { name: "a 422", revoke: refusal(422, "REQUEST_INVALID"), signOut: { ...signedOut, alert: keptSessionText("422:REQUEST_INVALID") }, kept: true, revokeDevice: revoked },
    { name: "a server error", revoke: refusal(503, "UNAVAILABLE"), signOut: stopped("503:UNAVAILABLE", SIGN_OUT_AGAIN), kept: true, revokeDevice: stopped("503:UNAVAILABLE", REVOKE_AGAIN) },
    { name: "a rate limit", revoke: refusal(429, "SLOW_DOWN"), signOut: stopped("429:SLOW_DOWN", SIGN_OUT_AGAIN), kept: true, revokeDevice: stopped("429:SLOW_DOWN", REVOKE_AGAIN) },
  ];
  for (const row of rows) {
    for (const button of ["sign-out-button", "revoke-device-button"] as const) {
      const name = `${row.name}, ${button}`;
      const { storage, controller } = await signedInWithSession(row.revoke, { body: {} });
      element(button).dispatch("click");
      await quiet(controller);
      const end = button === "sign-out-button" ? row.signOut : row.revokeDevice;
      assert.deepEqual(
        { screen: visibleScreen()[0], status: element("connection-status").textContent, ...(end.alert === undefined ? {} : { alert: element("alert").textContent }) },
        end,
        name,
      );
      const registration = parseDeviceRegistration(storage.getItem(REG_KEY));
      if (button === "sign-out-button") {
        assert.equal(registration?.activeSession?.executionSessionId ?? null, row.kept ? IDS.session : null, `${name}: the session stays recorded`);
      } else {
        assert.equal(registration === null, end === revoked, `${name}: the registration goes with the device`);
      }
    }
  }
});

test("a revoke of the device the service no longer knows or has revoked already counts as done", async () => {
  const rows: { name: string; device: Answer; done: boolean }[] = [
    { name: "404 NOT_FOUND", device: refusal(404, "NOT_FOUND"), done: true },
    { name: "404 of another code", device: refusal(404, "DEVICE_NOT_FOUND"), done: true },
    { name: "410", device: refusal(410, "DEVICE_GONE"), done: true },
    { name: "revoked already", device: refusal(403, "device_revoked"), done: true },
    { name: "another 403", device: refusal(403, "DEVICE_PROOF_INVALID"), done: false },
    { name: "a server error", device: refusal(503, "UNAVAILABLE"), done: false },
  ];
  for (const row of rows) {
    const { storage, controller } = await signedInWithSession({ body: {} }, row.device);
    element("revoke-device-button").dispatch("click");
    await quiet(controller);
    assert.equal(storage.getItem(REG_KEY) === null, row.done, row.name);
    assert.equal(nativeCalls.some((c) => c.cmd === "delete_device_credentials"), row.done, `${row.name}: the local keys`);
    assert.equal(element("alert").textContent, row.done ? "Device revoked and local device keys removed." : `${row.device.status}:${(row.device.body as { error_code: string }).error_code}`, row.name);
  }
});

test("a sign-out or a revoke with a pending open whose replay the service refuses: gone drops the open, another final refusal keeps it and signs out, or is ended with the device by a revoke", async () => {
  const pending = { pendingSessionOpen: { connectorKind: "openai_api", requestedModelIdentifier: "gpt-5.6-sol", sessionOpenKey: "session-open-pending-1" }, sessionOpenKeys: {} };
  const revoked = { status: "Signed in · device revoked", alert: "Device revoked and local device keys removed." };
  const rows: { name: string; open: Answer; kept: boolean; alert: string; status: string; revoke: { status: string; alert: string } }[] = [
    { name: "404", open: refusal(404, "SESSION_OPEN_NOT_FOUND"), kept: false, alert: "", status: "Not connected", revoke: revoked },
    { name: "a revoked device", open: refusal(403, "DEVICE_REVOKED"), kept: false, alert: "", status: "Not connected", revoke: revoked },
    { name: "a conflict for good", open: refusal(409, "SESSION_OPEN_CONFLICT"), kept: true, alert: keptSessionText("409:SESSION_OPEN_CONFLICT"), status: "Not connected", revoke: revoked },
    { name: "another final refusal", open: refusal(422, "MODEL_NOT_AVAILABLE"), kept: true, alert: keptSessionText("422:MODEL_NOT_AVAILABLE"), status: "Not connected", revoke: revoked },
    {
      name: "a server error",
      open: refusal(503, "UNAVAILABLE"),
      kept: true,
      alert: stoppedSessionText("503:UNAVAILABLE", SIGN_OUT_AGAIN),
      status: "Signed in · connector stopped",
      revoke: { status: "Signed in · connector stopped", alert: stoppedSessionText("503:UNAVAILABLE", REVOKE_AGAIN) },
    },
  ];
  for (const row of rows) {
    for (const button of ["sign-out-button", "revoke-device-button"] as const) {
      const name = `${row.name}, ${button}`;
      const { storage, service, controller } = await signedInWithSession({ body: {} }, { body: {} }, undefined, pending);
      service.on("POST", /^\/v1\/execution-sessions$/, () => row.open);
      element(button).dispatch("click");
      await quiet(controller);
      const registration = parseDeviceRegistration(storage.getItem(REG_KEY));
      if (button === "sign-out-button") {
        assert.deepEqual([element("connection-status").textContent, element("alert").textContent], [row.status, row.alert], name);
        assert.equal(registration?.pendingSessionOpen !== undefined, row.kept, `${name}: the pending open`);
        continue;
      }
      assert.deepEqual({ status: element("connection-status").textContent, alert: element("alert").textContent }, row.revoke, name);
      const done = row.revoke === revoked;
      // An accepted revoke of the device drops the registration with its open; the next
      // Connect enrols a new device.
      assert.equal(registration === null, done, `${name}: the registration`);
      assert.equal(service.requests.some((r) => r.path === `/v1/devices/${IDS.device}/revoke`), done, `${name}: the device revoked`);
      assert.equal(nativeCalls.some((c) => c.cmd === "delete_device_credentials"), done, `${name}: the local keys`);
    }
  }
});

test("a sign-out or a revoke with a stored delivery asks about it once: a sign-out always goes through, leaving a kept delivery with its session; a revoke waits only for a kept one", async () => {
  const revoked = "Device revoked and local device keys removed.";
  const signedOut = "Not connected";
  const stopped = "Signed in · connector stopped";
  const KEPT = "The result of a claimed research turn is kept on this computer";
  const pending = (kept: string | null) => [stoppedSessionText("CUSTOMER_DELIVERY_PENDING", REVOKE_AGAIN), kept].filter((t) => t !== null).join(" ");
  const rows: {
    name: string;
    settle: () => Promise<DeliverySettlement>;
    signOut: { status: string; alert: string };
    // Whether the sign-out closed the session at the service.
    signOutRevokes: boolean;
    revoke: { status: string; alert: string };
  }[] = [
    {
      name: "closed or gone at the service, with a reply held",
      settle: async () => ({ outcome: "ended", why: "gone", replyLost: true }),
      signOut: { status: signedOut, alert: UNDELIVERED_REPLY_TEXT },
      signOutRevokes: true,
      revoke: { status: "Signed in · device revoked", alert: `${revoked} ${UNDELIVERED_REPLY_TEXT}` },
    },
    {
      name: "let go past its deadline, with a reply held",
      settle: async () => ({ outcome: "ended", why: "lapsed", replyLost: true }),
      signOut: { status: signedOut, alert: LAPSED_REPLY_TEXT },
      signOutRevokes: true,
      revoke: { status: "Signed in · device revoked", alert: `${revoked} ${LAPSED_REPLY_TEXT}` },
    },
    {
      name: "let go with no reply held",
      settle: async () => ({ outcome: "ended", why: "gone", replyLost: false }),
      signOut: { status: signedOut, alert: "" },
      signOutRevokes: true,
      revoke: { status: "Signed in · device revoked", alert: revoked },
    },
    {
      name: "no longer readable on this computer",
      settle: async () => ({ outcome: "ended", why: "unreadable", replyLost: true }),
      signOut: { status: signedOut, alert: UNREADABLE_RESULT_TEXT },
      signOutRevokes: true,
      revoke: { status: "Signed in · device revoked", alert: `${revoked} ${UNREADABLE_RESULT_TEXT}` },
    },
    {
      name: "found recorded at the service and retired",
      settle: async () => ({ outcome: "completed" }),
      signOut: { status: signedOut, alert: "" },
      signOutRevokes: true,
      revoke: { status: "Signed in · device revoked", alert: revoked },
    },
    {
      name: "kept until its deadline",
      settle: async () => ({ outcome: "kept", until: KEPT_UNTIL, reason: new ServiceError(409, "TURN_ATTEMPT_CONFLICT") }),
      signOut: { status: signedOut, alert: keptDeliveryText({ until: KEPT_UNTIL, by: "answer" }) },
      signOutRevokes: false,
      revoke: { status: stopped, alert: pending(keptAtRevokeText({ until: KEPT_UNTIL, by: "answer" })) },
    },
    // Each says what is true of the record: the service reached or not, before or past
    // the deadline.
    {
      name: "kept in an outage before its deadline",
      settle: async () => ({ outcome: "kept", until: KEPT_UNTIL, reason: new ServiceError(503, "SERVICE_UNAVAILABLE") }),
      signOut: { status: signedOut, alert: `Signed out. ${KEPT} until ${keptUntilTime(KEPT_UNTIL)}, with its research session: connecting again delivers it.` },
      signOutRevokes: false,
      revoke: {
        status: stopped,
        alert: pending(`${KEPT} until ${keptUntilTime(KEPT_UNTIL)}; this device can be revoked once it is delivered, or once that time has passed and the service can be reached.`),
      },
    },
    {
      name: "kept in an outage past its deadline",
      settle: async () => ({ outcome: "kept", until: Date.now() - 1, reason: new ServiceError(503, "SERVICE_UNAVAILABLE") }),
      signOut: {
        status: signedOut,
        alert: `Signed out. ${KEPT} until the service can be reached (its time for delivery has passed), with its research session: connecting again delivers it or lets it go.`,
      },
      signOutRevokes: false,
      revoke: { status: stopped, alert: pending(`${KEPT} until the service can be reached (its time for delivery has passed); this device can be revoked once the service can be reached.`) },
    },
    {
      // Only a sign-out keeps it so: a revoke lets a pending delivery go past its deadline.
      name: "the service awaits it past its deadline",
      settle: async () => ({ outcome: "kept", until: Date.now() - 1, reason: new ConnectorError("connector_delivery_pending") }),
      signOut: { status: signedOut, alert: `Signed out. ${KEPT} past its time for delivery, with its research session: connecting again delivers it or lets it go.` },
      signOutRevokes: false,
      revoke: { status: stopped, alert: pending(`${KEPT} past its time for delivery; this device can be revoked once it is delivered or let go.`) },
    },
    {
      name: "a record that cannot be read",
      settle: () => Promise.reject("connector_delivery_key_missing"),
      signOut: { status: signedOut, alert: keptDeliveryText({ until: null, by: "not now" }) },
      signOutRevokes: false,
      revoke: { status: stopped, alert: pending(null) },
    },
  ];
  for (const row of rows) {
    for (const button of ["sign-out-button", "revoke-device-button"] as const) {
      const name = `${row.name}, ${button}`;
      const workers = new FakeWorkers();
      workers.settle = row.settle;
      const { storage, service, controller } = await signedInWithSession({ body: {} }, { body: {} }, workers);
      storage.setItem(DELIVERY_KEY, "sealed-delivery");
      service.requests.length = 0;
      // What the page said of the session before: it holds no longer once the user left.
      controller.showAlert("The local connector stopped (connector_aborted). Saved replies are retained.");
      element(button).dispatch("click");
      await quiet(controller);
      const signOut = button === "sign-out-button";
      const end = signOut ? row.signOut : row.revoke;
      assert.deepEqual({ status: element("connection-status").textContent, alert: element("alert").textContent }, end, name);
      const asker = signOut ? "sign-out" : "revoke";
      assert.deepEqual(workers.summary(), [`settle at ${asker} ${IDS.session} openai_api gpt-5.6-sol reference`], `${name}: asked once, under the stored session`);
      const sessionRevoked = service.requests.some((r) => r.path.endsWith("/revoke") && r.path.startsWith("/v1/execution-sessions/"));
      assert.equal(sessionRevoked, signOut ? row.signOutRevokes : end.status !== stopped, `${name}: the session revoked`);
      if (signOut && !row.signOutRevokes) {
        assert.equal(parseDeviceRegistration(storage.getItem(REG_KEY))?.activeSession?.executionSessionId, IDS.session, `${name}: the session stays recorded`);
      }
      assert.equal(storage.getItem(DELIVERY_KEY) !== null, true, `${name}: the record is the workers' to clear`);
    }
  }
});

test("a close and the signed-out notice ask nothing about a stored delivery", async () => {
  for (const stop of ["close", "notice"] as const) {
    const workers = new FakeWorkers();
    workers.settle = async () => ({ outcome: "ended", why: "gone", replyLost: true });
    const { storage, controller } = await signedInWithSession({ body: {} }, { body: {} }, workers);
    storage.setItem(DELIVERY_KEY, "sealed-delivery");
    if (stop === "close") {
      const handler = nativeCalls.find((c) => c.cmd === "plugin:event|listen")!.args.handler as number;
      deliverEvent(handler, { event: "norva://close-requested", id: 1, payload: null });
      await until(() => nativeCalls.some((c) => c.cmd === "close_interactive_app"));
    } else {
      await controller.auth!.signOut({ scope: "local" });
      await until(() => element("connection-status").textContent === "Session expired");
    }
    await quiet(controller);
    assert.deepEqual(workers.calls, [], stop);
  }
});

test("a close lets a refresh under way store its session, but waits no longer than CLOSE_REFRESH_GRACE_MS for it", async () => {
  for (const refresh of ["answers", "held"] as const) {
    // The account setup came at once; its refresh runs on when the window is closed.
    const order: string[] = [];
    let answer!: () => void;
    const { auth, calls } = fakeAuth(null);
    const refreshed = auth.refreshSession.bind(auth);
    auth.refreshSession = async () => {
      calls.push("refresh");
      await new Promise<void>((resolve) => (answer = resolve));
      const reply = await refreshed();
      order.push("session stored");
      return reply;
    };
    const controller = await startedController(accountService({ status: () => NO_ACCOUNT }), auth);
    assert.deepEqual([visibleScreen(), calls], [["sign-in-panel"], ["refresh"]], refresh);
    nativeCommands.set("close_interactive_app", () => (order.push("closed"), null));
    const handler = nativeCalls.find((c) => c.cmd === "plugin:event|listen")!.args.handler as number;
    const started = performance.now();
    deliverEvent(handler, { event: "norva://close-requested", id: 1, payload: null });
    if (refresh === "answers") setTimeout(answer, 50);
    await until(() => order.includes("closed"));
    await quiet(controller);
    if (refresh === "answers") {
      assert.deepEqual(order, ["session stored", "closed"], "the rotated session is stored before the program ends");
    } else {
      assert.deepEqual(order, ["closed"], "a held refresh does not hold the close");
      assert.ok(performance.now() - started >= CLOSE_REFRESH_GRACE_MS - 50, "the close waited for the refresh a while");
    }
  }
});

test("device keys the keyring has lost: the registration is set aside with its delivery at sign-in or at Connect, the user told, and Connect enrols a new device", async () => {
  const NEW_KEYS = { signing_public_key_b64: "TkVXLVNJR05JTkctS0VZLTMyLUJZVEVTLS0tLS0tLS0tLS0=", encryption_public_key_b64: "TkVXLUVOQ1JZUFRJT04tS0VZLTMyLUJZVEVTLS0tLS0tLS0=" };
  for (const when of ["sign-in", "connect"] as const) {
    // The keyring has no keys for the scope until the enrolment makes them.
    let lost = when === "sign-in";
    const keys = (args: Record<string, unknown>) => {
      if (lost && args.createIfMissing !== true) throw "device_credentials_missing";
      return lost ? NEW_KEYS : KEYS;
    };
    const { service, storage, controller, workers } = await connectWorld({
      registration: { activeSession: { ...ACTIVE, modelAssurance: "reference" } },
      delivery: true,
      native: { device_public_keys: keys },
      opens: [sessionAnswer("gpt-5.6-sol")],
    });
    if (when === "sign-in") {
      assert.deepEqual([visibleScreen(), element("alert").textContent, element("revoke-device-button").hidden], [["connector-panel"], DEVICE_SET_ASIDE_TEXT, true], when);
      assert.deepEqual([storage.getItem(REG_KEY), storage.getItem(DELIVERY_KEY)], [null, null], `${when}: the registration and its delivery set aside`);
    }
    lost = true;
    // With the stored API key: a new one would first shut the recorded session down,
    // which a stored delivery refuses.
    choose("openai_api", null, when === "sign-in" ? "sk-test-key" : "");
    await controller.connect.submit();
    const calls = nativeCalls.filter((c) => c.cmd === "device_public_keys").map((c) => c.args.createIfMissing);
    assert.deepEqual(calls, when === "sign-in" ? [true] : [false, true], `${when}: keys made once nothing was stored`);
    const enrol = service.requests.find((r) => r.path === "/v1/devices/enroll")!;
    assert.equal(enrol.body.signing_public_key_b64, NEW_KEYS.signing_public_key_b64, `${when}: the new keys enrolled`);
    // The old session (which nothing can sign for) is neither resumed nor revoked here.
    assert.equal(service.requests.some((r) => r.path.includes(IDS.session)), false, `${when}: the old session left to the service`);
    assert.equal(workers.summary().some((line) => line.startsWith("recover")), false, `${when}: no recovery of the old delivery`);
    assert.equal(storage.getItem(DELIVERY_KEY), null, `${when}: the old delivery record removed`);
    assert.equal(controller.executionSession, NEW_SESSION, `${when}: research runs on a new session`);
    if (when === "connect") assert.equal(element("connection-confirmation").hidden, false, when);
    controller.workerAbort?.abort();
  }
});
