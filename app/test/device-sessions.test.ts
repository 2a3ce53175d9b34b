import assert from "node:assert/strict";
import { test } from "node:test";
import { DevicesApi } from "../src/api/devices";
import { DeviceRegistrations, parseDeviceRegistration, type DeviceRegistration } from "../src/registration/registration";
import { DeviceSessions } from "../src/registration/sessions";
import { FakeService, outcome, type Answer, type Seen } from "./fake-service";
import { ACTIVE, AUTH, KEYS, MapStorage, ORIGIN, REG_KEY as KEY, storedRegistration } from "./fixtures/device";
import { IDS } from "./fixtures/turn";

const REPLAYED = "c0ffee00-1234-4abc-9def-0123456789ab";

type Extra = Partial<Pick<DeviceRegistration, "sessionOpenKeys" | "pendingSessionOpen" | "activeSession">>;

const pending = { connectorKind: "codex_subscription", requestedModelIdentifier: "gpt-6-astra", sessionOpenKey: "session-open-pending-1" } as const;


// A signed-in user whose stored registration (when given) was restored as at sign-in.
async function signedIn(extra: Extra | null, routes: (service: FakeService) => void = () => {}) {
  const service = new FakeService();
  routes(service);
  const storage = new MapStorage();
  const shellScopes: (string | null)[] = [];
  const shell = {
    setDeviceScope: (scope: string | null) => void shellScopes.push(scope),
    devicePublicKeys: async (scope: string) => (shellScopes.push(scope), KEYS),
  };
  if (extra !== null) storage.setItem(KEY, await storedRegistration(extra));
  const api = new DevicesApi(service.client);
  const keys: string[] = [];
  const devices = new DeviceSessions(new DeviceRegistrations(storage, shell, { serviceOrigin: ORIGIN, supabaseUrl: AUTH }, api), api, (purpose) => {
    const key = `${purpose}-${keys.length + 1}`;
    keys.push(key);
    return key;
  });
  await devices.restoreDeviceRegistration(IDS.user);
  service.requests.length = 0;
  return { service, storage, devices };
}

const sessionReply = (model: string): Answer => ({
  body: { execution_session_id: REPLAYED, requested_model_identifier: model, model_assurance: "reference", catalogue_version: "2026.12" },
});
function request(req: Seen): string {
  return `${req.method} ${req.path} ${req.headers["idempotency-key"] ?? "-"}`;
}

test("closing the execution session: plan, replay, revoke and the stored registration", async () => {
  const openPath = /^\/v1\/execution-sessions$/;
  const revokePath = /^\/v1\/execution-sessions\/[^/]+\/revoke$/;
  const revokeOk = (s: FakeService) => s.on("POST", revokePath, () => ({ body: {} }));
  const rows: {
    name: string;
    extra: Extra | null;
    attached: [string | null, string | null];
    routes?: (s: FakeService) => void;
    result: string;
    requests: string[];
    // The stored record after the call: its session members, or "unchanged".
    stored: Extra | "unchanged";
  }[] = [
    {
      name: "attached session revoked, its kind's old open key dropped",
      extra: { activeSession: ACTIVE, sessionOpenKeys: { openai_api: "legacy-open-key-1", codex_subscription: "legacy-open-key-2" } },
      attached: [IDS.session, "openai_api"],
      routes: revokeOk,
      result: "resolved",
      requests: [`POST /v1/execution-sessions/${IDS.session}/revoke session-revoke-1`],
      stored: { sessionOpenKeys: { codex_subscription: "legacy-open-key-2" } },
    },
    {
      name: "recorded session revoked when none is attached",
      extra: { activeSession: ACTIVE },
      attached: [null, null],
      routes: revokeOk,
      result: "resolved",
      requests: [`POST /v1/execution-sessions/${IDS.session}/revoke session-revoke-1`],
      stored: { sessionOpenKeys: {} },
    },
    {
      name: "a session already gone counts as revoked",
      extra: { activeSession: ACTIVE },
      attached: [IDS.session, "openai_api"],
      routes: (s) => s.on("POST", revokePath, () => ({ status: 410, body: { error_code: "EXECUTION_SESSION_REPLACEMENT_ALLOWED" } })),
      result: "resolved",
      requests: [`POST /v1/execution-sessions/${IDS.session}/revoke session-revoke-1`],
      stored: { sessionOpenKeys: {} },
    },
    {
      name: "a failed revoke keeps the session recorded",
      extra: { activeSession: ACTIVE },
      attached: [IDS.session, "openai_api"],
      routes: (s) => s.on("POST", revokePath, () => ({ status: 503, body: { error_code: "SERVICE_UNAVAILABLE" } })),
      result: "503:SERVICE_UNAVAILABLE",
      requests: [`POST /v1/execution-sessions/${IDS.session}/revoke session-revoke-1`],
      stored: "unchanged",
    },
    {
      name: "a begun open is replayed with its own key, then the session it made is revoked",
      extra: { pendingSessionOpen: pending },
      attached: [null, null],
      routes: (s) => (s.on("POST", openPath, () => sessionReply(pending.requestedModelIdentifier)), revokeOk(s)),
      result: "resolved",
      requests: [`POST /v1/execution-sessions ${pending.sessionOpenKey}`, `POST /v1/execution-sessions/${REPLAYED}/revoke session-revoke-1`],
      stored: { sessionOpenKeys: {} },
    },
    {
      name: "a begun open the service gave up is dropped without a revoke",
      extra: { pendingSessionOpen: pending, sessionOpenKeys: { codex_subscription: "legacy-open-key-2" } },
      attached: [null, null],
      routes: (s) => s.on("POST", openPath, () => ({ status: 410, body: { error_code: "EXECUTION_SESSION_REPLACEMENT_ALLOWED" } })),
      result: "resolved",
      requests: [`POST /v1/execution-sessions ${pending.sessionOpenKey}`],
      stored: { sessionOpenKeys: {} },
    },
    {
      name: "a replay bound to another model is refused and nothing is revoked",
      extra: { pendingSessionOpen: pending },
      attached: [null, null],
      routes: (s) => (s.on("POST", openPath, () => sessionReply("gpt-5.6-sol")), revokeOk(s)),
      result: "CONNECTOR_SESSION_BINDING_INVALID",
      requests: [`POST /v1/execution-sessions ${pending.sessionOpenKey}`],
      stored: "unchanged",
    },
    {
      name: "a failed replay passes on",
      extra: { pendingSessionOpen: pending },
      attached: [null, null],
      routes: (s) => s.on("POST", openPath, () => ({ status: 409, body: { error_code: "SESSION_OPEN_CONFLICT" } })),
      result: "409:SESSION_OPEN_CONFLICT",
      requests: [`POST /v1/execution-sessions ${pending.sessionOpenKey}`],
      stored: "unchanged",
    },
    {
      name: "an attached session beside a begun open is a conflict",
      extra: { pendingSessionOpen: pending },
      attached: [IDS.session, "openai_api"],
      result: "EXECUTION_SESSION_STATE_CONFLICT",
      requests: [],
      stored: "unchanged",
    },
    {
      name: "only an old open key needs recovery",
      extra: { sessionOpenKeys: { openai_api: "legacy-open-key-1" } },
      attached: [null, null],
      result: "EXECUTION_SESSION_LEGACY_RECOVERY_REQUIRED",
      requests: [],
      stored: "unchanged",
    },
    { name: "enrolled without a session: nothing to do", extra: {}, attached: [null, null], result: "resolved", requests: [], stored: "unchanged" },
    { name: "no registration and nothing attached", extra: null, attached: [null, null], result: "resolved", requests: [], stored: "unchanged" },
    {
      name: "an attached session without a registration cannot be shut down",
      extra: null,
      attached: [IDS.session, "openai_api"],
      result: "EXECUTION_SESSION_SHUTDOWN_UNAVAILABLE",
      requests: [],
      stored: "unchanged",
    },
  ];
  for (const row of rows) {
    const { service, storage, devices } = await signedIn(row.extra, row.routes);
    const before = storage.getItem(KEY);
    assert.equal(await outcome(devices.closeExecutionSession(...row.attached)), row.result, row.name);
    assert.deepEqual(service.requests.map(request), row.requests, row.name);
    if (row.stored === "unchanged") {
      assert.equal(storage.getItem(KEY), before, row.name);
      continue;
    }
    const stored = parseDeviceRegistration(storage.getItem(KEY))!;
    assert.deepEqual(
      { sessionOpenKeys: stored.sessionOpenKeys, pendingSessionOpen: stored.pendingSessionOpen, activeSession: stored.activeSession },
      { sessionOpenKeys: row.stored.sessionOpenKeys, pendingSessionOpen: undefined, activeSession: undefined },
      row.name,
    );
    assert.equal(stored.deviceId, IDS.device, row.name);
    assert.deepEqual(devices.current, stored, `${row.name}: the stored registration is the current one`);
  }
});

test("the revoke after a replay is signed for the replayed session", async () => {
  let service!: FakeService;
  const { devices } = await signedIn({ pendingSessionOpen: pending }, (s) => {
    service = s;
    s.on("POST", /^\/v1\/execution-sessions$/, () => sessionReply(pending.requestedModelIdentifier));
    s.on("POST", /\/revoke$/, () => ({ body: {} }));
  });
  await devices.closeExecutionSession(null, null);
  const [open, revoke] = service.requests;
  await service.verifyProof(open!, IDS.device, "execution-session-open", {
    connector_kind: pending.connectorKind,
    device_id: IDS.device,
    requested_model_identifier: pending.requestedModelIdentifier,
  });
  await service.verifyProof(revoke!, IDS.device, "execution-session-revoke", { device_id: IDS.device, execution_session_id: REPLAYED });
  assert.equal(revoke!.headers["x-norva-execution-session"], undefined);
});

test("forget drops the registration in memory and keeps the stored record", async () => {
  const { storage, devices } = await signedIn({ activeSession: ACTIVE });
  const before = storage.getItem(KEY);
  assert.equal(devices.current?.deviceId, IDS.device);
  assert.equal(devices.currentKey, KEY);
  devices.forget();
  assert.equal(devices.current, null);
  assert.equal(devices.currentKey, null);
  assert.equal(storage.getItem(KEY), before);
  assert.equal(await outcome(devices.closeExecutionSession(null, null)), "resolved", "nothing is known to shut down");
});

test("the device revoke goes to the service with the caller's reason and key", async () => {
  let service!: FakeService;
  const { devices } = await signedIn({}, (s) => {
    service = s;
    s.on("POST", /^\/v1\/devices\/[^/]+\/revoke$/, () => ({ body: {} }));
  });
  await devices.revokeDevice(IDS.device, "revoked by desktop user", "device-revoke-1");
  const req = service.last();
  assert.equal(request(req), `POST /v1/devices/${IDS.device}/revoke device-revoke-1`);
  await service.verifyProof(req, IDS.device, "device-revoke", { device_id: IDS.device, reason: "revoked by desktop user" });
});
