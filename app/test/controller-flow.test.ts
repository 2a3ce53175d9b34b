// The controller's start-up, sign-in and window close with the real account API and
// device sessions over the fake service, the native side and the page faked.
import { deliverEvent, element, nativeCalls, nativeCommands, resetPage } from "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import { DEVICE_SET_ASIDE_TEXT } from "../src/controller/record-texts";
import { KEYRING_UNAVAILABLE_AT_START_TEXT, KEYRING_UNAVAILABLE_TEXT } from "../src/controller/errors";
import type { AuthClientPort, AuthSession } from "../src/account/types";
import { Controller, REVOKE_AGAIN, SIGN_OUT_AGAIN, stoppedSessionText } from "../src/controller/controller";
import { ACTIVE_CASE_SUFFIX } from "../src/cases/flow";
import { caseWorkspaceKey } from "../src/controller/status";
import { caseRecord, researchingCase } from "./fixtures/cases";
import { parseDeviceRegistration } from "../src/registration/registration";
import { controllerServices } from "../src/services";
import { FakeService, type Answer } from "./fake-service";
import { disabledConfiguration, enabledConfiguration } from "./fixtures/account";
import { toCaseView } from "../src/cases/memo";
import { ACTIVE, KEYS, MapStorage, ORIGIN, AUTH, REG_KEY, storedRegistration } from "./fixtures/device";
import { IDS } from "./fixtures/turn";
import { contractChecksum } from "../src/contract";

const SCREEN_IDS = ["configuration-panel", "sign-in-panel", "connector-panel", "case-panel", "case-result"];


const PASSWORD = "correct horse battery";
const USER_SESSION: AuthSession = { access_token: "token-1", user: { id: IDS.user } };

// A stored session, or none until a password sign-in with the right password; behind a
// locked keyring, a read of it fails as the credential store does.
function fakeAuth(stored: boolean, locked = false): AuthClientPort {
  let session = stored ? USER_SESSION : null;
  const reply = <T>(data: T) => Promise.resolve({ data, error: null });
  return {
    getSession: () => (locked ? Promise.reject("credential_store_unavailable") : reply({ session })),
    onAuthStateChange: () => ({}),
    refreshSession: () => reply({ session: null }),
    signInWithPassword: async ({ password }) => {
      if (password !== PASSWORD) return { data: { session: null, user: null }, error: { message: "Invalid login credentials" } };
      session = USER_SESSION;
      return { data: { session, user: session.user }, error: null };
    },
    signOut: async () => {
      session = null;
      return { error: null };
    },
    signUp: () => reply({ session: null, user: null }),
    resetPasswordForEmail: async () => ({ error: null }),
    verifyOtp: () => reply({ session: null, user: null }),
    updateUser: () => reply({ user: null }),
  };
}


const owner = {
  membership_id: IDS.case,
  email: "owner@acme.test",
  role: "account_owner",
  status: "active",
  activated_at: "2026-11-01T10:00:00Z",
  revoked_at: null,
  is_current_user: true,
};

interface World {
  service: FakeService;
  storage: MapStorage;
  controller: Controller;
  closeCallback: () => number;
}

async function world(options: {
  session: boolean;
  registration?: Record<string, unknown>;
  status?: Answer;
  configuration?: object;
  // The native answer for the device's public keys (the stored keys by default).
  keys?: () => unknown;
  // The keyring that holds the stored sign-in is locked.
  locked?: boolean;
}): Promise<World> {
  resetPage();
  nativeCalls.length = 0;
  nativeCommands.clear();
  const service = new FakeService()
    .on("GET", /^\/v1\/account\/configuration$/, () => ({ body: options.configuration ?? disabledConfiguration() }))
    .on("GET", /^\/v1\/account\/members$/, () => ({ body: { members: [owner] } }))
    .on("GET", /^\/v1\/account\/member-invitations$/, () => ({ body: { invitations: [] } }))
    .on("GET", /^\/v1\/account\/lifecycle-requests$/, () => ({ body: { requests: [] } }))
    .on("GET", /^\/v1\/desktop-contract$/, () => ({
      body: { schema_version: "norva-desktop-contract-compatibility-v1", contract_checksum_sha256: contractChecksum, active_protocol_version: "v3" },
    }))
    .on("GET", /^\/v1\/account\/status$/, () => options.status ?? { body: { tenant_id: IDS.tenant, organization_name: "Acme Ltd", cases_used: 2 } })
    .on("POST", /^\/v1\/execution-sessions\/[^/]+\/revoke$/, () => ({ body: {} }));
  globalThis.fetch = service.fetch as typeof fetch;
  let closeCallback = -1;
  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    journey_mode_requested: () => false,
    journey_config: () => null,
    deployment_config: () => ({ serviceOrigin: ORIGIN, supabaseUrl: AUTH, supabaseAnonKey: "anon-key" }),
    "plugin:event|listen": (args) => ((closeCallback = args.handler as number), 7),
    device_public_keys: options.keys ?? (() => KEYS),
    next_proof_counter: () => service.device.nextProofCounter(),
    sign_with_device_key: (args) => service.device.signWithDeviceKey(Buffer.from(args.payloadB64 as string, "base64")),
    close_customer_runtime: () => null,
    close_interactive_app: () => null,
  };
  for (const [name, command] of Object.entries(commands)) nativeCommands.set(name, command);
  const storage = new MapStorage();
  if (options.registration) {
    storage.setItem(REG_KEY, await storedRegistration(options.registration));
  }
  const controller = new Controller({ ...controllerServices(storage), createAuthClient: () => fakeAuth(options.session, options.locked) }, storage);
  controller.attachListeners();
  await controller.startUp();
  return { service, storage, controller, closeCallback: () => closeCallback };
}

const requests = (service: FakeService) => service.requests.map((r) => `${r.method} ${r.path}`);
const commandsRun = () => nativeCalls.map((c) => c.cmd);
const visibleScreen = () => SCREEN_IDS.filter((id) => !element(id).hidden);

test("start-up: sign-in state, requests and native commands by stored session and registration", async () => {
  const rows: {
    name: string;
    session: boolean;
    registration?: Record<string, unknown>;
    keys?: () => unknown;
    locked?: boolean;
    status?: Answer;
    startup: string;
    screen: string[];
    connection: string;
    alert: string;
    revokeShown: boolean;
    requests: string[];
    commands: string[];
    // Whether a stored registration stays stored (true by default).
    stored?: boolean;
  }[] = [
    {
      name: "no stored session",
      session: false,
      startup: "done",
      screen: ["sign-in-panel"],
      connection: "Not connected",
      alert: "",
      revokeShown: false,
      requests: ["GET /v1/account/configuration"],
      commands: ["journey_mode_requested", "journey_config", "deployment_config", "plugin:event|listen"],
    },
    {
      name: "stored session, device never enrolled: no keys are made",
      session: true,
      startup: "done",
      screen: ["connector-panel"],
      connection: "Signed in",
      alert: "",
      revokeShown: false,
      requests: ["GET /v1/account/configuration", "GET /v1/desktop-contract", "GET /v1/account/status"],
      commands: ["journey_mode_requested", "journey_config", "deployment_config", "plugin:event|listen"],
    },
    {
      name: "stored session and registration: the device comes back",
      session: true,
      registration: {},
      startup: "done",
      screen: ["connector-panel"],
      connection: "Signed in",
      alert: "",
      revokeShown: true,
      requests: ["GET /v1/account/configuration", "GET /v1/desktop-contract", "GET /v1/account/status"],
      commands: ["journey_mode_requested", "journey_config", "deployment_config", "device_public_keys", "plugin:event|listen"],
    },
    // Keys the keyring clearly no longer has for the registration can never serve it
    // again: it is set aside, the sign-in goes on, and the next Connect enrols anew.
    ...(
      [
        ["a registration of other keys is set aside", { enrollmentKey: "desktop-enroll-" + "0".repeat(64) }, undefined],
        ["a registration whose keys are gone is set aside", {}, () => { throw "device_credentials_missing"; }],
      ] as [string, Record<string, unknown>, (() => unknown) | undefined][]
    ).map(([name, registration, keys]) => ({
      name,
      session: true,
      registration,
      keys,
      startup: "done",
      screen: ["connector-panel"],
      connection: "Signed in",
      alert: DEVICE_SET_ASIDE_TEXT,
      revokeShown: false,
      requests: ["GET /v1/account/configuration", "GET /v1/desktop-contract", "GET /v1/account/status"],
      commands: ["journey_mode_requested", "journey_config", "deployment_config", "device_public_keys", "plugin:event|listen"],
      stored: false,
    })),
    // Keys only out of reach are never replaced: the sign-in stops as before.
    {
      name: "a locked keyring stops the sign-in",
      session: true,
      registration: {},
      keys: () => {
        throw "credential_store_unavailable";
      },
      startup: "failed",
      screen: ["configuration-panel"],
      connection: "Signed in",
      alert: KEYRING_UNAVAILABLE_AT_START_TEXT,
      revokeShown: false,
      requests: ["GET /v1/account/configuration", "GET /v1/desktop-contract", "GET /v1/account/status"],
      commands: ["journey_mode_requested", "journey_config", "deployment_config", "device_public_keys"],
    },
    // A stored sign-in behind a locked keyring is neither there nor gone: no sign-in
    // screen, the words and the way on.
    {
      name: "a locked keyring hides the stored sign-in",
      session: true,
      locked: true,
      startup: "failed",
      screen: ["configuration-panel"],
      connection: "",
      alert: KEYRING_UNAVAILABLE_AT_START_TEXT,
      revokeShown: false,
      requests: ["GET /v1/account/configuration"],
      commands: ["journey_mode_requested", "journey_config", "deployment_config"],
    },
    {
      name: "an account the service does not know, without account setup on offer",
      session: true,
      status: { status: 401, body: { error_code: "AUTHENTICATION_REQUIRED" } },
      startup: "failed",
      screen: ["configuration-panel"],
      connection: "",
      alert: "401:AUTHENTICATION_REQUIRED",
      revokeShown: false,
      requests: ["GET /v1/account/configuration", "GET /v1/desktop-contract", "GET /v1/account/status"],
      commands: ["journey_mode_requested", "journey_config", "deployment_config"],
    },
  ];
  for (const row of rows) {
    const { service, storage } = await world(row);
    assert.equal((document.documentElement as unknown as { dataset: Record<string, string> }).dataset.startup, row.startup, row.name);
    // Whether the stored registration is still there.
    if (row.registration) assert.equal(storage.getItem(REG_KEY) !== null, row.stored ?? true, `${row.name}: registration kept`);
    assert.deepEqual(visibleScreen(), row.screen, row.name);
    assert.equal(element("connection-status").textContent, row.connection, row.name);
    assert.equal(element("alert").textContent, row.alert, row.name);
    assert.equal(!element("revoke-device-button").hidden, row.revokeShown, row.name);
    assert.deepEqual(requests(service), row.requests, row.name);
    assert.deepEqual(commandsRun(), row.commands, row.name);
  }
});

test("closing the window stops the runtime, revokes the recorded session, stores the registration, then ends the app", async () => {
  const { service, storage, closeCallback } = await world({ session: true, registration: { activeSession: ACTIVE, sessionOpenKeys: {} } });
  service.requests.length = 0;
  nativeCalls.length = 0;
  deliverEvent(closeCallback(), { event: "norva://close-requested", id: 1, payload: null });
  for (let i = 0; i < 50 && !commandsRun().includes("close_interactive_app"); i++) await new Promise((resolve) => setTimeout(resolve, 5));
  assert.equal(element("alert").textContent, "NORVA is finishing any active model task before closing.");
  assert.deepEqual(
    commandsRun().filter((cmd) => cmd.startsWith("close_")),
    ["close_customer_runtime", "close_interactive_app"],
  );
  const revoke = service.requests.find((r) => r.path.endsWith("/revoke"))!;
  assert.deepEqual(requests(service), [`POST /v1/execution-sessions/${IDS.session}/revoke`]);
  assert.match(revoke.headers["idempotency-key"]!, /^session-revoke-[0-9a-f-]{36}$/);
  await service.verifyProof(revoke, IDS.device, "execution-session-revoke", { device_id: IDS.device, execution_session_id: IDS.session });
  // The runtime is closed before the service hears of the revoke.
  const order = nativeCalls.map((c) => c.cmd);
  assert.ok(order.indexOf("close_customer_runtime") < order.indexOf("next_proof_counter"), order.join(","));
  assert.ok(order.indexOf("sign_with_device_key") < order.indexOf("close_interactive_app"), order.join(","));
  assert.equal(parseDeviceRegistration(storage.getItem(REG_KEY))!.activeSession, undefined);
});

test("closing with a delivery still pending keeps the session and ends the app without a word of the record", async () => {
  const { service, storage, closeCallback } = await world({ session: true, registration: { activeSession: ACTIVE, sessionOpenKeys: {} } });
  storage.setItem(`${REG_KEY}:customer-delivery:${IDS.session}`, "{}");
  service.requests.length = 0;
  nativeCalls.length = 0;
  deliverEvent(closeCallback(), { event: "norva://close-requested", id: 1, payload: null });
  for (let i = 0; i < 50 && !commandsRun().includes("close_interactive_app"); i++) await new Promise((resolve) => setTimeout(resolve, 5));
  assert.deepEqual(commandsRun(), ["close_customer_runtime", "close_interactive_app"]);
  assert.deepEqual(requests(service), []);
  // A close leaves the record for the next Connect: nothing refused, no code shown.
  assert.equal(element("alert").textContent, "NORVA is finishing any active model task before closing.");
  assert.equal(parseDeviceRegistration(storage.getItem(REG_KEY))!.activeSession?.executionSessionId, IDS.session);
});

// The queued sign-in ends when the form's controls are enabled again.
async function settled(check: () => boolean): Promise<void> {
  for (let i = 0; i < 100 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 5));
}

test("password sign-in through the form, with the account panel of an owner", async () => {
  const rows: { name: string; password: string; screen: string[]; alert: string; connection: string; requests: string[]; members: number }[] = [
    {
      name: "wrong password",
      password: "wrong",
      screen: ["sign-in-panel"],
      alert: "SIGN_IN_FAILED",
      connection: "Not connected",
      requests: [],
      members: 0,
    },
    {
      name: "right password",
      password: PASSWORD,
      screen: ["connector-panel"],
      alert: "",
      connection: "Signed in",
      requests: [
        "GET /v1/desktop-contract",
        "GET /v1/account/status",
        "GET /v1/account/members",
        "GET /v1/account/member-invitations",
        "GET /v1/account/lifecycle-requests",
      ],
      members: 1,
    },
  ];
  for (const row of rows) {
    const { service } = await world({ session: false, configuration: enabledConfiguration() });
    assert.deepEqual(visibleScreen(), ["sign-in-panel"], row.name);
    service.requests.length = 0;
    const form = element("sign-in-form");
    form.elements.namedItem("email").value = "owner@acme.test";
    form.elements.namedItem("password").value = row.password;
    form.dispatch("submit");
    assert.equal(form.elements.namedItem("password").disabled, true, `${row.name}: controls disabled while it runs`);
    await settled(() => !form.elements.namedItem("password").disabled);
    assert.deepEqual(visibleScreen(), row.screen, row.name);
    assert.equal(element("alert").textContent, row.alert, row.name);
    assert.equal(element("connection-status").textContent, row.connection, row.name);
    assert.deepEqual(requests(service), row.requests, row.name);
    assert.equal(element("account-member-list").children.length, row.members, row.name);
    if (row.members > 0) {
      assert.equal(element("account-status").textContent, "Acme Ltd", row.name);
      assert.equal(element("owner-account-controls").hidden, false, row.name);
    }
  }
});

test("sign-out and device revoke shut the recorded session down first", async () => {
  const rows: { name: string; button: string; requests: string[]; commands: string[]; registrationKept: boolean; connection: string; screen: string[] }[] = [
    {
      name: "sign-out keeps the registration for the next sign-in",
      button: "sign-out-button",
      requests: [`POST /v1/execution-sessions/${IDS.session}/revoke`],
      commands: ["close_customer_runtime", "next_proof_counter", "sign_with_device_key"],
      registrationKept: true,
      connection: "Not connected",
      screen: ["sign-in-panel"],
    },
    {
      name: "device revoke removes the keys and the registration",
      button: "revoke-device-button",
      requests: [`POST /v1/execution-sessions/${IDS.session}/revoke`, `POST /v1/devices/${IDS.device}/revoke`],
      commands: ["close_customer_runtime", "next_proof_counter", "sign_with_device_key", "next_proof_counter", "sign_with_device_key", "delete_device_credentials"],
      registrationKept: false,
      connection: "Signed in · device revoked",
      screen: ["connector-panel"],
    },
  ];
  for (const row of rows) {
    const { service, storage } = await world({ session: true, registration: { activeSession: ACTIVE, sessionOpenKeys: {} } });
    service.on("POST", /^\/v1\/devices\/[^/]+\/revoke$/, () => ({ body: {} }));
    nativeCommands.set("delete_device_credentials", () => null);
    service.requests.length = 0;
    nativeCalls.length = 0;
    element(row.button).dispatch("click");
    await settled(() => element("connection-status").textContent === row.connection);
    assert.deepEqual(requests(service), row.requests, row.name);
    assert.deepEqual(commandsRun(), row.commands, row.name);
    assert.equal(element("connection-status").textContent, row.connection, row.name);
    assert.deepEqual(visibleScreen(), row.screen, row.name);
    const stored = storage.getItem(REG_KEY);
    assert.equal(stored !== null, row.registrationKept, row.name);
    if (stored !== null) assert.equal(parseDeviceRegistration(stored)!.activeSession, undefined, row.name);
  }
});

// The page as activation leaves it: the session attached and its workers running.
function connected(controller: Controller): void {
  controller.executionSession = IDS.session;
  controller.serviceClient!.setExecutionSession(IDS.session);
  controller.workerAbort = new AbortController();
  controller.activeKind = "openai_api";
  controller.lastKind = "openai_api";
  controller.accountConfiguration = { ...controller.accountConfiguration!, max_owner_memo_enabled: true };
}

test("a sign-out or revoke whose shutdown fails after the workers stopped: the connector screen, the session detached, a way on", async () => {
  const unavailable: Answer = { status: 503, body: { error_code: "SCRIPTED_FAULT" } };
  const rows: { name: string; button: string; delivery: boolean; alert: string }[] = [
    { name: "revoke with a stored delivery", button: "revoke-device-button", delivery: true, alert: stoppedSessionText("CUSTOMER_DELIVERY_PENDING", REVOKE_AGAIN) },
    { name: "sign-out whose session revoke is refused", button: "sign-out-button", delivery: false, alert: stoppedSessionText("503:SCRIPTED_FAULT", SIGN_OUT_AGAIN) },
    { name: "revoke whose session revoke is refused", button: "revoke-device-button", delivery: false, alert: stoppedSessionText("503:SCRIPTED_FAULT", REVOKE_AGAIN) },
  ];
  for (const row of rows) {
    const { service, storage, controller } = await world({ session: true, registration: { activeSession: ACTIVE, sessionOpenKeys: {} } });
    let revoke = unavailable;
    service.on("POST", /^\/v1\/execution-sessions\/[^/]+\/revoke$/, () => revoke);
    const record = `${REG_KEY}:customer-delivery:${IDS.session}`;
    if (row.delivery) storage.setItem(record, "{}");
    (globalThis as { window?: { confirm?: () => boolean } }).window!.confirm = () => true;
    connected(controller);
    controller.cases.currentCase = researchingCase();
    controller.cases.currentView = toCaseView(researchingCase());
    controller.showScreen("case-result");
    const workers = controller.workerAbort!;
    element(row.button).dispatch("click");
    await settled(() => element("connection-status").textContent === "Signed in · connector stopped");
    assert.deepEqual(visibleScreen(), ["connector-panel"], row.name);
    assert.equal(element("alert").textContent, row.alert, row.name);
    assert.equal(workers.signal.aborted, true, `${row.name}: workers stopped`);
    assert.equal(controller.executionSession, null, `${row.name}: detached`);
    assert.equal(controller.researchRunning(), false, row.name);
    assert.match(element("execution-summary").textContent!, /^OpenAI API · Disconnected/, row.name);
    assert.deepEqual([element("manage-connection-button").hidden, element("manage-connection-button").disabled], [false, false], `${row.name}: "Connection and model" usable`);
    assert.equal(element("sign-out-button").hidden, false, row.name);
    assert.ok(!requests(service).some((r) => r.startsWith("GET /v3/")), `${row.name}: no case poll`);
    assert.ok(!requests(service).some((r) => r.startsWith("POST /v1/devices/")), `${row.name}: the device stays`);
    // Still the registration's active session: connecting again resumes it.
    assert.equal(parseDeviceRegistration(storage.getItem(REG_KEY))!.activeSession?.executionSessionId, IDS.session, row.name);

    if (row.button !== "sign-out-button") continue;
    // Once the service answers (and the delivery is done) a second sign-out goes through.
    storage.removeItem(record);
    revoke = { body: {} };
    element("sign-out-button").dispatch("click");
    await settled(() => element("connection-status").textContent === "Not connected");
    assert.deepEqual(visibleScreen(), ["sign-in-panel"], row.name);
  }
});

test("a close or sign-out asked for while the question's creation is held runs once it answers; the late case is stored, not shown or followed", async () => {
  const rows: { name: string; stop: (w: World) => void; done: () => boolean; screen: string[] }[] = [
    {
      name: "close",
      stop: (w) => deliverEvent(w.closeCallback(), { event: "norva://close-requested", id: 1, payload: null }),
      done: () => commandsRun().includes("close_interactive_app"),
      screen: ["case-panel"],
    },
    {
      name: "sign-out",
      stop: () => element("sign-out-button").dispatch("click"),
      done: () => element("connection-status").textContent === "Not connected",
      screen: ["sign-in-panel"],
    },
  ];
  for (const row of rows) {
    const w = await world({ session: true, registration: { activeSession: ACTIVE, sessionOpenKeys: {} } });
    const { service, storage, controller } = w;
    service
      .on("POST", /^\/v3\/vat-research-cases$/, () => ({ body: caseRecord({}, { status: "awaiting_owner", latest_understanding_checksum_sha256: null }) }))
      .on("GET", /^\/v3\/vat-research-cases\//, () => ({ body: researchingCase() }));
    connected(controller);
    controller.showScreen("case-panel");
    service.requests.length = 0;
    nativeCalls.length = 0;
    let release!: () => void;
    service.hold = new Promise<void>((resolve) => (release = resolve));
    const asking = controller.queue.run(() => controller.cases.submitQuestion("Is a yacht charter exempt?"));
    await new Promise((resolve) => setTimeout(resolve, 5));
    row.stop(w);
    release();
    service.hold = null;
    await asking;
    await settled(row.done);
    assert.ok(row.done(), `${row.name}: ran within the time a poll would take`);
    assert.deepEqual(visibleScreen(), row.screen, `${row.name}: the late case switches no screen`);
    assert.ok(!requests(service).some((r) => r.startsWith("GET /v3/")), `${row.name}: no follow`);
    const key = `${caseWorkspaceKey(ORIGIN, AUTH, IDS.user)}:agentic-memo-max-owner-v2${ACTIVE_CASE_SUFFIX}`;
    assert.equal(storage.getItem(key), IDS.case, `${row.name}: the next activation resumes it`);
  }
});

test("a keyring that cannot be reached is said in words where sign-in and sign-out meet it, and changes nothing", async () => {
  const locked = () => Promise.reject("credential_store_unavailable");
  const submit = (id: string, values: Record<string, string>) => {
    const form = element(id);
    for (const [name, value] of Object.entries(values)) form.elements.namedItem(name).value = value;
    form.dispatch("submit");
  };
  const rows: { name: string; session: boolean; lock: (auth: AuthClientPort) => void; act: () => void; screen: string[]; connection: string }[] = [
    {
      name: "a sign-up whose session cannot be kept",
      session: false,
      lock: (auth) => (auth.signUp = locked),
      act: () => submit("sign-up-form", { organizationName: "Acme Ltd", email: "owner@acme.test", password: PASSWORD }),
      screen: ["sign-in-panel"],
      connection: "Not connected",
    },
    {
      name: "a recovery code whose session cannot be kept",
      session: false,
      lock: (auth) => (auth.verifyOtp = locked),
      act: () => submit("password-recovery-complete-form", { email: "owner@acme.test", token: "123456", password: PASSWORD }),
      screen: ["sign-in-panel"],
      connection: "Not connected",
    },
    {
      name: "a password sign-in whose session cannot be kept",
      session: false,
      lock: (auth) => (auth.signInWithPassword = locked),
      act: () => {
        const form = element("sign-in-form");
        form.elements.namedItem("email").value = "owner@acme.test";
        form.elements.namedItem("password").value = PASSWORD;
        form.dispatch("submit");
      },
      screen: ["sign-in-panel"],
      connection: "Not connected",
    },
    {
      name: "a sign-out whose stored session cannot be removed",
      session: true,
      lock: (auth) => (auth.signOut = locked),
      act: () => element("sign-out-button").dispatch("click"),
      screen: ["connector-panel"],
      connection: "Signed in",
    },
  ];
  for (const row of rows) {
    const { controller } = await world({ session: row.session, configuration: enabledConfiguration() });
    row.lock(controller.auth!);
    row.act();
    await settled(() => element("alert").textContent !== "");
    await controller.queue.run(async () => {});
    assert.equal(element("alert").textContent, KEYRING_UNAVAILABLE_TEXT, row.name);
    assert.deepEqual(visibleScreen(), row.screen, row.name);
    assert.equal(element("connection-status").textContent, row.connection, row.name);
  }
});
