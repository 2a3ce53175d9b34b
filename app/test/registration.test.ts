import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import { MapStorage } from "./fixtures/device";
import {
  deviceRegistrationKey,
  DeviceRegistrations,
  deviceScopeFor,
  enrollmentKeyFor,
  legacyDeviceRegistrationKey,
  loadDeviceRegistration,
  parseDeviceRegistration,
  planSessionOpen,
  planSessionShutdown,
  registrationUsesConnector,
  type DeviceRegistration,
  type EnrolledDevice,
} from "../src/registration/registration";

const ORIGIN = "https://api.norva.example";
const AUTH = "https://auth.norva.example";
const USER = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const SCOPE = "ab".repeat(32);
const DEVICE = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
const SIGNING = "0b9e8d7c-6b5a-4c3d-9e2f-1a0b9c8d7e6f";
const ENCRYPTION = "a1b2c3d4-e5f6-4a7b-8c9d-0e1f2a3b4c5d";
const SESSION = "c0ffee00-1234-4abc-9def-0123456789ab";

const sha256 = (text: string) => createHash("sha256").update(text, "utf8").digest("hex");

function stored(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    deviceScope: SCOPE,
    enrollmentKey: "desktop-enroll-" + "c".repeat(64),
    deviceId: DEVICE,
    signingKeyId: SIGNING,
    encryptionKeyId: ENCRYPTION,
    ...extra,
  };
}

const active = { executionSessionId: SESSION, connectorKind: "openai_api", requestedModelIdentifier: "gpt-5.6-sol", sessionOpenKey: "session-open-1234" };
const pending = { connectorKind: "codex_subscription", requestedModelIdentifier: "gpt-6-astra", sessionOpenKey: "session-open-5678" };

test("scope and enrolment key derivations", async () => {
  const scope = await deviceScopeFor(ORIGIN, AUTH, USER);
  assert.equal(scope, sha256(`norva-device-scope-v2\n${ORIGIN}\n${AUTH}\n${USER.toLowerCase()}`));
  assert.equal(await deviceScopeFor(ORIGIN, AUTH, USER.toLowerCase()), scope, "letter case of the user id");
  assert.notEqual(await deviceScopeFor(ORIGIN, "https://other.example", USER), scope);

  const upper = await enrollmentKeyFor(ORIGIN, AUTH, USER, "U0lHTg==", "RU5D");
  assert.equal(upper, "desktop-enroll-" + sha256(`norva-device-enrollment-v1\n${ORIGIN}\n${AUTH}\n${USER}\nU0lHTg==\nRU5D`));
  assert.notEqual(await enrollmentKeyFor(ORIGIN, AUTH, USER.toLowerCase(), "U0lHTg==", "RU5D"), upper, "the user id as given");
  assert.notEqual(await enrollmentKeyFor(ORIGIN, AUTH, USER, "U0lHTg==", "RU5E"), upper, "another encryption key");

  assert.equal(deviceRegistrationKey(ORIGIN, AUTH, USER), `norva-device-registration-v2:${ORIGIN}:${AUTH}:${USER}`);
  assert.equal(legacyDeviceRegistrationKey(ORIGIN, USER), `norva-device-registration-v1:${ORIGIN}:${USER}`);
});

test("parsing a stored registration", () => {
  const rows: [string, string | null, "ok" | "null"][] = [
    ["minimal", JSON.stringify(stored()), "ok"],
    ["no text", null, "null"],
    ["not JSON", "{", "null"],
    ["an array", "[]", "null"],
    ["8,193 characters", JSON.stringify(stored({ pad: "x".repeat(8192 - JSON.stringify(stored({ pad: "" })).length + 1) })), "null"],
    ["8,192 characters", JSON.stringify(stored({ pad: "x".repeat(8192 - JSON.stringify(stored({ pad: "" })).length) })), "ok"],
    ["scope in upper case", JSON.stringify(stored({ deviceScope: SCOPE.toUpperCase() })), "null"],
    ["short scope", JSON.stringify(stored({ deviceScope: "ab" })), "null"],
    ["enrolment key of 7", JSON.stringify(stored({ enrollmentKey: "1234567" })), "null"],
    ["enrolment key of 8", JSON.stringify(stored({ enrollmentKey: "12345678" })), "ok"],
    ["enrolment key of 201", JSON.stringify(stored({ enrollmentKey: "k".repeat(201) })), "null"],
    ["device id of version 7", JSON.stringify(stored({ deviceId: "018f3c1e-7b2a-7c3d-9e4f-0a1b2c3d4e5f" })), "null"],
    ["signing key id of variant 0", JSON.stringify(stored({ signingKeyId: "0b9e8d7c-6b5a-4c3d-1e2f-1a0b9c8d7e6f" })), "null"],
    ["encryption key id in upper case", JSON.stringify(stored({ encryptionKeyId: ENCRYPTION.toUpperCase() })), "ok"],
    ["missing device id", JSON.stringify(stored({ deviceId: undefined })), "null"],
    ["legacy key of fake_local", JSON.stringify(stored({ sessionOpenKeys: { fake_local: "session-open-0000" } })), "ok"],
    ["legacy key of an unknown kind", JSON.stringify(stored({ sessionOpenKeys: { anthropic_api: "session-open-0000" } })), "null"],
    ["legacy key too short", JSON.stringify(stored({ sessionOpenKeys: { openai_api: "short" } })), "null"],
    ["legacy keys an array", JSON.stringify(stored({ sessionOpenKeys: [] })), "null"],
    ["pending open", JSON.stringify(stored({ pendingSessionOpen: pending })), "ok"],
    ["pending open of an unknown kind", JSON.stringify(stored({ pendingSessionOpen: { ...pending, connectorKind: "x" } })), "null"],
    ["pending model with a space", JSON.stringify(stored({ pendingSessionOpen: { ...pending, requestedModelIdentifier: "gpt 6" } })), "null"],
    ["pending open null", JSON.stringify(stored({ pendingSessionOpen: null })), "null"],
    ["active session", JSON.stringify(stored({ activeSession: active })), "ok"],
    ["active with assurance and catalogue", JSON.stringify(stored({ activeSession: { ...active, modelAssurance: "experimental", catalogueVersion: "norva-model-catalogue-1.3" } })), "ok"],
    ["active with another assurance", JSON.stringify(stored({ activeSession: { ...active, modelAssurance: "qualified" } })), "null"],
    ["catalogue version with a tab", JSON.stringify(stored({ activeSession: { ...active, catalogueVersion: "v\t1" } })), "null"],
    ["catalogue version with DEL", JSON.stringify(stored({ activeSession: { ...active, catalogueVersion: "v\u007f" } })), "null"],
    ["empty catalogue version", JSON.stringify(stored({ activeSession: { ...active, catalogueVersion: "" } })), "null"],
    ["active session id of version 7", JSON.stringify(stored({ activeSession: { ...active, executionSessionId: "018f3c1e-7b2a-7c3d-9e4f-0a1b2c3d4e5f" } })), "null"],
    ["pending and active", JSON.stringify(stored({ pendingSessionOpen: pending, activeSession: active })), "null"],
  ];
  for (const [name, text, expected] of rows) {
    const parsed = parseDeviceRegistration(text);
    assert.equal(parsed === null ? "null" : "ok", expected, name);
  }

  const parsed = parseDeviceRegistration(JSON.stringify(stored({ extra: 1, activeSession: { ...active, note: "x" } })))!;
  assert.deepEqual(parsed, { ...stored(), sessionOpenKeys: {}, activeSession: active }, "unknown members dropped, legacy keys default");
});

test("loading a stored registration", () => {
  const text = JSON.stringify(stored());
  assert.deepEqual(loadDeviceRegistration(null, SCOPE), { registration: null, createIfMissing: true });
  assert.equal(loadDeviceRegistration(text, SCOPE).createIfMissing, false);
  assert.equal(loadDeviceRegistration(text, SCOPE).registration?.deviceId, DEVICE);
  const throws: [string, string | null, string, string][] = [
    ["scope in upper case", text, SCOPE.toUpperCase(), "DEVICE_SCOPE_INVALID"],
    ["scope too short", null, "abc", "DEVICE_SCOPE_INVALID"],
    ["invalid text", "{}", SCOPE, "DEVICE_REGISTRATION_INVALID"],
    ["empty text", "", SCOPE, "DEVICE_REGISTRATION_INVALID"],
    ["another scope", text, "cd".repeat(32), "DEVICE_REGISTRATION_SCOPE_CONFLICT"],
  ];
  for (const [name, t, scope, message] of throws) assert.throws(() => loadDeviceRegistration(t, scope), { message }, name);
});

function reg(extra: Record<string, unknown> = {}): DeviceRegistration {
  return parseDeviceRegistration(JSON.stringify(stored(extra)))!;
}

test("planning a session open", () => {
  const rows: [string, DeviceRegistration | null, string, string, object][] = [
    ["active, same selection", reg({ activeSession: active }), "openai_api", "gpt-5.6-sol", { decision: "resume_active", executionSessionId: SESSION, sessionOpenKey: "session-open-1234" }],
    ["active, another model", reg({ activeSession: active }), "openai_api", "gpt-6-astra", { decision: "replace_active", session: active }],
    ["active, another kind", reg({ activeSession: active }), "codex_subscription", "gpt-5.6-sol", { decision: "replace_active", session: active }],
    ["active wins over a legacy key", reg({ activeSession: active, sessionOpenKeys: { openai_api: "legacy-key-0001" } }), "openai_api", "gpt-5.6-sol", { decision: "resume_active", executionSessionId: SESSION, sessionOpenKey: "session-open-1234" }],
    ["pending, same selection", reg({ pendingSessionOpen: pending }), "codex_subscription", "gpt-6-astra", { decision: "resume_pending", sessionOpenKey: "session-open-5678" }],
    ["pending, another model", reg({ pendingSessionOpen: pending }), "codex_subscription", "gpt-5.6-sol", { decision: "pending_selection_conflict", connectorKind: "codex_subscription", requestedModelIdentifier: "gpt-6-astra" }],
    ["pending wins over a legacy key", reg({ pendingSessionOpen: pending, sessionOpenKeys: { openai_api: "legacy-key-0001" } }), "openai_api", "gpt-5.6-sol", { decision: "pending_selection_conflict", connectorKind: "codex_subscription", requestedModelIdentifier: "gpt-6-astra" }],
    ["legacy key of the kind", reg({ sessionOpenKeys: { fake_local: "legacy-key-0003", openai_api: "legacy-key-0001" } }), "openai_api", "gpt-6-astra", { decision: "resume_legacy", sessionOpenKey: "legacy-key-0001" }],
    ["legacy keys of other kinds, in kind order", reg({ sessionOpenKeys: { fake_local: "legacy-key-0003", codex_subscription: "legacy-key-0002" } }), "openai_api", "gpt-5.6-sol", { decision: "legacy_connector_conflict", connectorKind: "codex_subscription" }],
    ["only a fake_local key", reg({ sessionOpenKeys: { fake_local: "legacy-key-0003" } }), "codex_subscription", "gpt-5.6-sol", { decision: "legacy_connector_conflict", connectorKind: "fake_local" }],
    ["enrolled only", reg(), "openai_api", "gpt-5.6-sol", { decision: "new" }],
    ["no registration", null, "openai_api", "gpt-5.6-sol", { decision: "new" }],
  ];
  for (const [name, r, kind, model, expected] of rows) assert.deepEqual(planSessionOpen(r, kind, model), expected, name);
});

test("planning a session shutdown", () => {
  const rows: [string, DeviceRegistration | null, string | null, string | null, object | string][] = [
    ["attached, matching the active session", reg({ activeSession: active }), SESSION, "openai_api", { decision: "revoke", executionSessionId: SESSION, connectorKind: "openai_api" }],
    ["attached, nothing stored", reg(), SESSION, "openai_api", { decision: "revoke", executionSessionId: SESSION, connectorKind: "openai_api" }],
    ["attached, no registration", null, SESSION, "codex_subscription", { decision: "revoke", executionSessionId: SESSION, connectorKind: "codex_subscription" }],
    ["id without kind", reg(), SESSION, null, "EXECUTION_SESSION_STATE_CONFLICT"],
    ["kind without id", reg({ activeSession: active }), null, "openai_api", "EXECUTION_SESSION_STATE_CONFLICT"],
    ["attached while an open is pending", reg({ pendingSessionOpen: pending }), SESSION, "codex_subscription", "EXECUTION_SESSION_STATE_CONFLICT"],
    ["attached, active of another id", reg({ activeSession: active }), "c0ffee00-1234-4abc-9def-0123456789ac", "openai_api", "EXECUTION_SESSION_STATE_CONFLICT"],
    ["attached, active of another kind", reg({ activeSession: active }), SESSION, "codex_subscription", "EXECUTION_SESSION_STATE_CONFLICT"],
    ["nothing attached, active stored", reg({ activeSession: active, sessionOpenKeys: { fake_local: "legacy-key-0003" } }), null, null, { decision: "revoke", executionSessionId: SESSION, connectorKind: "openai_api" }],
    ["nothing attached, pending stored", reg({ pendingSessionOpen: pending }), null, null, { decision: "resolve_pending", connectorKind: "codex_subscription", requestedModelIdentifier: "gpt-6-astra", sessionOpenKey: "session-open-5678" }],
    ["nothing attached, only a legacy key", reg({ sessionOpenKeys: { openai_api: "legacy-key-0001" } }), null, null, "EXECUTION_SESSION_LEGACY_RECOVERY_REQUIRED"],
    ["nothing attached, enrolled only", reg(), null, null, { decision: "none" }],
    ["nothing at all", null, null, null, { decision: "none" }],
  ];
  for (const [name, r, id, kind, expected] of rows) {
    if (typeof expected === "string") assert.throws(() => planSessionShutdown(r, id, kind), { message: expected }, name);
    else assert.deepEqual(planSessionShutdown(r, id, kind), expected, name);
  }
});

test("which connector a registration uses", () => {
  const rows: [string, DeviceRegistration | null, string, boolean][] = [
    ["active", reg({ activeSession: active }), "openai_api", true],
    ["active of another kind", reg({ activeSession: active }), "codex_subscription", false],
    ["pending", reg({ pendingSessionOpen: pending }), "codex_subscription", true],
    ["legacy key", reg({ sessionOpenKeys: { codex_subscription: "legacy-key-0002" } }), "codex_subscription", true],
    ["enrolled only", reg(), "openai_api", false],
    ["none", null, "openai_api", false],
  ];
  for (const [name, r, kind, expected] of rows) assert.equal(registrationUsesConnector(r, kind), expected, name);
});

// ---- restore and enrolment with fakes ----


class FakeShell {
  scope: string | null = "stale";
  calls: [string, boolean][] = [];
  keys = { signing_public_key_b64: "U0lHTi1LRVktMzItQllURVMtLS0tLS0tLS0tLS0tLS0tLS0=", encryption_public_key_b64: "RU5DLUtFWS0zMi1CWVRFUy0tLS0tLS0tLS0tLS0tLS0tLS0=" };
  missing = false;
  // Every answer refused with this code (a locked keyring).
  refusal: string | null = null;
  setDeviceScope(scope: string | null) {
    this.scope = scope;
  }
  async devicePublicKeys(scope: string, createIfMissing: boolean) {
    this.scope = scope;
    this.calls.push([scope, createIfMissing]);
    if (this.refusal !== null) throw this.refusal;
    if (this.missing && !createIfMissing) throw "device_credentials_missing";
    return this.keys;
  }
}

class FakeEnroller {
  readonly origin = ORIGIN;
  calls: unknown[][] = [];
  answer: EnrolledDevice | Error = { device_id: DEVICE, signing_key_id: SIGNING, encryption_key_id: ENCRYPTION };
  async enrollDevice(...args: unknown[]) {
    this.calls.push(args);
    if (this.answer instanceof Error) throw this.answer;
    return this.answer;
  }
}

function setup() {
  const storage = new MapStorage();
  const shell = new FakeShell();
  const enroller = new FakeEnroller();
  const forgotten: string[] = [];
  const forgetDelivery = async (key: string, session: string) => void forgotten.push(`${key} ${session}`);
  const registrations = new DeviceRegistrations(storage, shell, { serviceOrigin: ORIGIN, supabaseUrl: AUTH }, enroller, forgetDelivery);
  return { storage, shell, enroller, registrations, forgotten, key: deviceRegistrationKey(ORIGIN, AUTH, USER) };
}

test("sign-in without a registration makes no keys; the first activation does", async () => {
  const { storage, shell, enroller, registrations, key } = setup();
  assert.equal(await registrations.restoreDeviceRegistration(USER), null);
  assert.deepEqual(shell.calls, []);
  assert.equal(shell.scope, null);
  assert.equal(registrations.currentKey, key);

  storage.setItem(legacyDeviceRegistrationKey(ORIGIN, USER), "old");
  const scope = await deviceScopeFor(ORIGIN, AUTH, USER);
  const enrollmentKey = await enrollmentKeyFor(ORIGIN, AUTH, USER, shell.keys.signing_public_key_b64, shell.keys.encryption_public_key_b64);
  const enrolled = await registrations.enrollThisDevice(USER);
  assert.deepEqual(shell.calls, [[scope, true]]);
  assert.deepEqual(enroller.calls, [["NORVA desktop", shell.keys.signing_public_key_b64, shell.keys.encryption_public_key_b64, enrollmentKey]]);
  assert.deepEqual(enrolled, { deviceScope: scope, enrollmentKey, deviceId: DEVICE, signingKeyId: SIGNING, encryptionKeyId: ENCRYPTION, sessionOpenKeys: {} });
  assert.deepEqual(parseDeviceRegistration(storage.getItem(key)), enrolled);
  assert.equal(storage.getItem(legacyDeviceRegistrationKey(ORIGIN, USER)), null, "legacy key removed");
  assert.equal(registrations.current, enrolled);

  // The next sign-in restores it with the same keys, without making any.
  shell.calls = [];
  assert.deepEqual(await registrations.restoreDeviceRegistration(USER), enrolled);
  assert.deepEqual(shell.calls, [[scope, false]]);
  assert.equal(shell.scope, scope);

  // A second activation enrols again with the same key and keeps the session state.
  const withSession = { ...enrolled, activeSession: { ...active }, sessionOpenKeys: { fake_local: "legacy-key-0003" } };
  storage.setItem(key, JSON.stringify({ ...withSession, extra: true }));
  const again = await registrations.enrollThisDevice(USER);
  assert.equal(enroller.calls.length, 2);
  assert.equal(enroller.calls[1]![3], enrollmentKey);
  assert.deepEqual(again, withSession);
  assert.equal(JSON.parse(storage.getItem(key)!).extra, undefined, "unknown member dropped on the next write");
});

test("restore and enrolment failures leave the stored registration as it was", async () => {
  // A locked keyring answers nothing about the keys: they are only out of reach.
  const cases: [string, (s: ReturnType<typeof setup>) => Promise<unknown>][] = [
    ["restore with the keyring locked", async ({ registrations }) => registrations.restoreDeviceRegistration(USER)],
    ["enrol with the keyring locked", async ({ registrations }) => registrations.enrollThisDevice(USER)],
  ];
  for (const [name, run] of cases) {
    const s = setup();
    s.shell.refusal = "credential_store_unavailable";
    const text = JSON.stringify(stored({ deviceScope: await deviceScopeFor(ORIGIN, AUTH, USER), activeSession: { ...active } }));
    s.storage.setItem(s.key, text);
    await assert.rejects(run(s), (e: unknown) => e === "credential_store_unavailable", name);
    assert.equal(s.storage.getItem(s.key), text, name);
    assert.equal(s.enroller.calls.length, 0, name);
    assert.deepEqual([s.forgotten, s.registrations.setAside], [[], null], name);
  }

  const s = setup();
  s.storage.setItem(s.key, JSON.stringify(stored()));
  await assert.rejects(s.registrations.restoreDeviceRegistration(USER), { message: "DEVICE_REGISTRATION_SCOPE_CONFLICT" });
  await assert.rejects(s.registrations.enrollThisDevice(USER), { message: "DEVICE_REGISTRATION_SCOPE_CONFLICT" });

  const refused = setup();
  refused.enroller.answer = new Error("0:DEVICE_ENROLLMENT_RESPONSE_INVALID");
  await assert.rejects(refused.registrations.enrollThisDevice(USER), { message: "0:DEVICE_ENROLLMENT_RESPONSE_INVALID" });
  assert.equal(refused.storage.items.size, 0, "nothing stored after a refused enrolment");
});

test("a registration whose keys the keyring no longer has, or has others for, is set aside with its delivery; the next enrolment is a new device", async () => {
  const rows: { name: string; keys: "missing" | "other"; run: "restore" | "enrol" }[] = [
    { name: "restore, keys gone", keys: "missing", run: "restore" },
    { name: "restore, other keys", keys: "other", run: "restore" },
    { name: "enrol, keys gone", keys: "missing", run: "enrol" },
    { name: "enrol, other keys", keys: "other", run: "enrol" },
  ];
  for (const row of rows) {
    const s = setup();
    const scope = await deviceScopeFor(ORIGIN, AUTH, USER);
    const old = stored({ deviceScope: scope, deviceId: "00000000-0000-4000-8000-0000000000aa", activeSession: { ...active } });
    if (row.keys === "other") old.enrollmentKey = "desktop-enroll-" + "0".repeat(64);
    else s.shell.missing = true;
    s.storage.setItem(s.key, JSON.stringify(old));
    const forgotten = [`${s.key} ${active.executionSessionId}`];
    if (row.run === "restore") {
      assert.equal(await s.registrations.restoreDeviceRegistration(USER), null, row.name);
      assert.equal(s.storage.getItem(s.key), null, `${row.name}: set aside`);
      assert.equal(s.shell.scope, null, `${row.name}: no device scope in use`);
      assert.deepEqual(s.shell.calls, [[scope, false]], `${row.name}: no keys made at sign-in`);
      assert.deepEqual(s.enroller.calls, [], row.name);
    } else {
      const enrolled = await s.registrations.enrollThisDevice(USER);
      // Keys are made (or the keyring's own taken) and enrolled; nothing of the old
      // registration's sessions is carried over.
      assert.deepEqual(s.shell.calls, [[scope, false], [scope, true]], row.name);
      assert.equal(s.enroller.calls.length, 1, row.name);
      assert.deepEqual({ ...enrolled, enrollmentKey: "-" }, { deviceScope: scope, enrollmentKey: "-", deviceId: DEVICE, signingKeyId: SIGNING, encryptionKeyId: ENCRYPTION, sessionOpenKeys: {} }, row.name);
      assert.deepEqual(parseDeviceRegistration(s.storage.getItem(s.key)), enrolled, row.name);
    }
    assert.deepEqual(s.registrations.setAside, parseDeviceRegistration(JSON.stringify(old)), `${row.name}: what was set aside`);
    assert.deepEqual(s.forgotten, forgotten, `${row.name}: its session's delivery record removed`);
  }
});
