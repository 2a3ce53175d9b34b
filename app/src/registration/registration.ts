// What this installation keeps about the device it enrolled for the signed-in user: its
// scope, its enrolment key, the service's ids and the state of its execution session.
import { CLIENT_UUID } from "../api/client";
import { ProtocolConstants } from "../contract";
import { codePointLength } from "../contract/formats";
import { fateOf } from "../kept/rules";
import { sha256Hex } from "../encoding/canonical";

export type RegistrationConnectorKind = "openai_api" | "codex_subscription" | "fake_local";
export type ModelAssurance = "reference" | "experimental";

export interface PendingSessionOpen {
  connectorKind: RegistrationConnectorKind;
  requestedModelIdentifier: string;
  sessionOpenKey: string;
}

export interface ActiveSession {
  executionSessionId: string;
  connectorKind: RegistrationConnectorKind;
  requestedModelIdentifier: string;
  sessionOpenKey: string;
  modelAssurance?: ModelAssurance;
  catalogueVersion?: string;
}

export interface DeviceRegistration {
  deviceScope: string;
  enrollmentKey: string;
  deviceId: string;
  signingKeyId: string;
  encryptionKeyId: string;
  sessionOpenKeys: Partial<Record<RegistrationConnectorKind, string>>;
  pendingSessionOpen?: PendingSessionOpen;
  activeSession?: ActiveSession;
}

const REGISTRATION_PREFIX = "norva-device-registration-v2";
const LEGACY_PREFIX = "norva-device-registration-v1";
const MAX_STORED_CHARS = 8192;
export const DEVICE_LABEL = "NORVA desktop";

const DEVICE_SCOPE = /^[0-9a-f]{64}$/;
const MODEL_IDENTIFIER = /^[A-Za-z0-9._-]{1,200}$/;
const CONTROL = /[\u0000-\u001f\u007f]/;
const KIND_ORDER: readonly RegistrationConnectorKind[] = ["openai_api", "codex_subscription", "fake_local"];
const CONNECTOR_KINDS: readonly string[] = ProtocolConstants.connector_kinds;

export function deviceRegistrationKey(serviceOrigin: string, authUrl: string, userId: string): string {
  return [REGISTRATION_PREFIX, serviceOrigin, authUrl, userId].join(":");
}

export function legacyDeviceRegistrationKey(serviceOrigin: string, userId: string): string {
  return `${LEGACY_PREFIX}:${serviceOrigin}:${userId}`;
}

// One device per user and deployment, whatever the letter case of the user id.
export function deviceScopeFor(serviceOrigin: string, authUrl: string, userId: string): Promise<string> {
  return sha256Hex(["norva-device-scope-v2", serviceOrigin, authUrl, userId.toLowerCase()].join("\n"));
}

// Changes exactly when the device's keys change; the user id is taken as given.
export async function enrollmentKeyFor(
  serviceOrigin: string,
  authUrl: string,
  userId: string,
  signingPublicKeyB64: string,
  encryptionPublicKeyB64: string,
): Promise<string> {
  const lines = ["norva-device-enrollment-v1", serviceOrigin, authUrl, userId, signingPublicKeyB64, encryptionPublicKeyB64];
  return "desktop-enroll-" + (await sha256Hex(lines.join("\n")));
}

// ---- reading ----

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isKeyText(value: unknown): value is string {
  if (typeof value !== "string") return false;
  const n = codePointLength(value);
  return n >= 8 && n <= 200;
}

function isKind(value: unknown): value is RegistrationConnectorKind {
  return typeof value === "string" && CONNECTOR_KINDS.includes(value);
}

function isUuid(value: unknown): value is string {
  return typeof value === "string" && CLIENT_UUID.test(value);
}

function isModel(value: unknown): value is string {
  return typeof value === "string" && MODEL_IDENTIFIER.test(value);
}

function readPending(value: unknown): PendingSessionOpen | null {
  if (!isRecord(value)) return null;
  const { connectorKind, requestedModelIdentifier, sessionOpenKey } = value;
  if (!isKind(connectorKind) || !isModel(requestedModelIdentifier) || !isKeyText(sessionOpenKey)) return null;
  return { connectorKind, requestedModelIdentifier, sessionOpenKey };
}

function readActive(value: unknown): ActiveSession | null {
  if (!isRecord(value)) return null;
  const { executionSessionId, connectorKind, requestedModelIdentifier, sessionOpenKey, modelAssurance, catalogueVersion } = value;
  if (!isUuid(executionSessionId) || !isKind(connectorKind) || !isModel(requestedModelIdentifier) || !isKeyText(sessionOpenKey)) {
    return null;
  }
  const active: ActiveSession = { executionSessionId, connectorKind, requestedModelIdentifier, sessionOpenKey };
  if (modelAssurance !== undefined) {
    if (modelAssurance !== "reference" && modelAssurance !== "experimental") return null;
    active.modelAssurance = modelAssurance;
  }
  if (catalogueVersion !== undefined) {
    if (typeof catalogueVersion !== "string" || CONTROL.test(catalogueVersion)) return null;
    const n = codePointLength(catalogueVersion);
    if (n < 1 || n > 200) return null;
    active.catalogueVersion = catalogueVersion;
  }
  return active;
}

function readSessionOpenKeys(value: unknown): Partial<Record<RegistrationConnectorKind, string>> | null {
  if (value === undefined) return {};
  if (!isRecord(value)) return null;
  const keys: Partial<Record<RegistrationConnectorKind, string>> = {};
  for (const [kind, key] of Object.entries(value)) {
    if (!isKind(kind) || !isKeyText(key)) return null;
    keys[kind] = key;
  }
  return keys;
}

// The stored text as a normalised registration, or null when any rule is broken.
export function parseDeviceRegistration(text: string | null | undefined): DeviceRegistration | null {
  if (typeof text !== "string" || text.length > MAX_STORED_CHARS) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(value)) return null;
  const { deviceScope, enrollmentKey, deviceId, signingKeyId, encryptionKeyId } = value;
  if (typeof deviceScope !== "string" || !DEVICE_SCOPE.test(deviceScope)) return null;
  if (!isKeyText(enrollmentKey) || !isUuid(deviceId) || !isUuid(signingKeyId) || !isUuid(encryptionKeyId)) return null;
  const sessionOpenKeys = readSessionOpenKeys(value.sessionOpenKeys);
  if (sessionOpenKeys === null) return null;
  if (value.pendingSessionOpen !== undefined && value.activeSession !== undefined) return null;
  const registration: DeviceRegistration = { deviceScope, enrollmentKey, deviceId, signingKeyId, encryptionKeyId, sessionOpenKeys };
  if (value.pendingSessionOpen !== undefined) {
    const pending = readPending(value.pendingSessionOpen);
    if (pending === null) return null;
    registration.pendingSessionOpen = pending;
  }
  if (value.activeSession !== undefined) {
    const active = readActive(value.activeSession);
    if (active === null) return null;
    registration.activeSession = active;
  }
  return registration;
}

export function serializeDeviceRegistration(registration: DeviceRegistration): string {
  return JSON.stringify(registration);
}

export interface LoadedRegistration {
  registration: DeviceRegistration | null;
  createIfMissing: boolean;
}

export function loadDeviceRegistration(text: string | null, expectedScope: string): LoadedRegistration {
  if (typeof expectedScope !== "string" || !DEVICE_SCOPE.test(expectedScope)) throw new Error("DEVICE_SCOPE_INVALID");
  if (text === null || text === undefined) return { registration: null, createIfMissing: true };
  const registration = parseDeviceRegistration(text);
  if (registration === null) throw new Error("DEVICE_REGISTRATION_INVALID");
  if (registration.deviceScope !== expectedScope) throw new Error("DEVICE_REGISTRATION_SCOPE_CONFLICT");
  return { registration, createIfMissing: false };
}

// ---- session plans ----

export type SessionOpenPlan =
  | { decision: "resume_active"; executionSessionId: string; sessionOpenKey: string }
  | { decision: "replace_active"; session: ActiveSession }
  | { decision: "resume_pending"; sessionOpenKey: string }
  | { decision: "pending_selection_conflict"; connectorKind: RegistrationConnectorKind; requestedModelIdentifier: string }
  | { decision: "resume_legacy"; sessionOpenKey: string }
  | { decision: "legacy_connector_conflict"; connectorKind: RegistrationConnectorKind }
  | { decision: "new" };

export function planSessionOpen(
  registration: DeviceRegistration | null,
  connectorKind: string,
  requestedModelIdentifier: string,
): SessionOpenPlan {
  const active = registration?.activeSession;
  if (active) {
    if (active.connectorKind === connectorKind && active.requestedModelIdentifier === requestedModelIdentifier) {
      return { decision: "resume_active", executionSessionId: active.executionSessionId, sessionOpenKey: active.sessionOpenKey };
    }
    return { decision: "replace_active", session: active };
  }
  const pending = registration?.pendingSessionOpen;
  if (pending) {
    if (pending.connectorKind === connectorKind && pending.requestedModelIdentifier === requestedModelIdentifier) {
      return { decision: "resume_pending", sessionOpenKey: pending.sessionOpenKey };
    }
    return {
      decision: "pending_selection_conflict",
      connectorKind: pending.connectorKind,
      requestedModelIdentifier: pending.requestedModelIdentifier,
    };
  }
  const legacy = registration?.sessionOpenKeys ?? {};
  const own = isKind(connectorKind) ? legacy[connectorKind] : undefined;
  if (own !== undefined) return { decision: "resume_legacy", sessionOpenKey: own };
  const other = KIND_ORDER.find((kind) => legacy[kind] !== undefined);
  if (other !== undefined) return { decision: "legacy_connector_conflict", connectorKind: other };
  return { decision: "new" };
}

export type SessionShutdownPlan =
  | { decision: "revoke"; executionSessionId: string; connectorKind: string }
  | { decision: "resolve_pending"; connectorKind: RegistrationConnectorKind; requestedModelIdentifier: string; sessionOpenKey: string }
  | { decision: "none" };

export function planSessionShutdown(
  registration: DeviceRegistration | null,
  attachedSessionId: string | null,
  attachedConnectorKind: string | null,
): SessionShutdownPlan {
  const hasId = attachedSessionId !== null && attachedSessionId !== undefined;
  const hasKind = attachedConnectorKind !== null && attachedConnectorKind !== undefined;
  if (hasId !== hasKind) throw new Error("EXECUTION_SESSION_STATE_CONFLICT");
  const active = registration?.activeSession;
  const pending = registration?.pendingSessionOpen;
  if (hasId && hasKind) {
    if (pending) throw new Error("EXECUTION_SESSION_STATE_CONFLICT");
    if (active && (active.executionSessionId !== attachedSessionId || active.connectorKind !== attachedConnectorKind)) {
      throw new Error("EXECUTION_SESSION_STATE_CONFLICT");
    }
    return { decision: "revoke", executionSessionId: attachedSessionId, connectorKind: attachedConnectorKind };
  }
  if (active) return { decision: "revoke", executionSessionId: active.executionSessionId, connectorKind: active.connectorKind };
  if (pending) {
    return {
      decision: "resolve_pending",
      connectorKind: pending.connectorKind,
      requestedModelIdentifier: pending.requestedModelIdentifier,
      sessionOpenKey: pending.sessionOpenKey,
    };
  }
  if (Object.keys(registration?.sessionOpenKeys ?? {}).length > 0) throw new Error("EXECUTION_SESSION_LEGACY_RECOVERY_REQUIRED");
  return { decision: "none" };
}

export function registrationUsesConnector(registration: DeviceRegistration | null, connectorKind: string): boolean {
  if (!registration) return false;
  return (
    registration.activeSession?.connectorKind === connectorKind ||
    registration.pendingSessionOpen?.connectorKind === connectorKind ||
    (isKind(connectorKind) && registration.sessionOpenKeys[connectorKind] !== undefined)
  );
}

// ---- restore at sign-in and enrolment at activation ----

export interface RegistrationStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface DevicePublicKeys {
  signing_public_key_b64: string;
  encryption_public_key_b64: string;
}

export interface RegistrationShell {
  setDeviceScope(scope: string | null): void;
  devicePublicKeys(scope: string, createIfMissing: boolean): Promise<DevicePublicKeys>;
}

export interface EnrolledDevice {
  device_id: string;
  signing_key_id: string;
  encryption_key_id: string;
}

// The service side of an enrolment: the client's origin and its enrol request.
export interface DeviceEnroller {
  readonly origin: string;
  enrollDevice(label: string, signingPublicKeyB64: string, encryptionPublicKeyB64: string, idempotencyKey: string): Promise<EnrolledDevice>;
}

export interface DeploymentUrls {
  serviceOrigin: string;
  supabaseUrl: string;
}

// Removes the delivery record of a session of a registration that was set aside.
export type ForgetDelivery = (registrationKey: string, executionSessionId: string) => Promise<void>;

export class DeviceRegistrations {
  private readonly storage: RegistrationStorage;
  private readonly shell: RegistrationShell;
  private readonly config: DeploymentUrls;
  private readonly enroller: DeviceEnroller;
  private readonly forgetDelivery: ForgetDelivery;
  private registrationKey: string | null = null;
  private registration: DeviceRegistration | null = null;
  private setAsideRegistration: DeviceRegistration | null = null;

  constructor(storage: RegistrationStorage, shell: RegistrationShell, config: DeploymentUrls, enroller: DeviceEnroller, forgetDelivery: ForgetDelivery = async () => {}) {
    this.storage = storage;
    this.shell = shell;
    this.config = config;
    this.enroller = enroller;
    this.forgetDelivery = forgetDelivery;
  }

  get currentKey(): string | null {
    return this.registrationKey;
  }

  // The registration in use; while it is set the revoke-device action is offered.
  get current(): DeviceRegistration | null {
    return this.registration;
  }

  // The registration that the last restore or enrolment set aside because the
  // credential store answered that its keys are gone or are others; null when none.
  get setAside(): DeviceRegistration | null {
    return this.setAsideRegistration;
  }

  // Forgets the registration and its key in memory; the stored record stays for the
  // next sign-in.
  forget(): void {
    this.registration = null;
    this.registrationKey = null;
  }

  // Stores a changed registration of the current user under the current key.
  store(registration: DeviceRegistration): void {
    if (this.registrationKey === null) throw new Error("DEVICE_REGISTRATION_UNAVAILABLE");
    this.storage.setItem(this.registrationKey, serializeDeviceRegistration(registration));
    this.registration = registration;
  }

  // Holds the stored registration to the device keys the credential store has for its
  // scope: gives them when they are the ones it was enrolled with. Keys the store
  // clearly answers as absent or other can never serve that registration again, so it
  // is set aside (and null given); any other failure, a locked keyring among them,
  // passes on and leaves it as it is.
  private async keysOf(asker: "restore" | "connect", key: string, registration: DeviceRegistration, userId: string, origin: string): Promise<DevicePublicKeys | null> {
    try {
      const keys = await this.shell.devicePublicKeys(registration.deviceScope, false);
      const enrollmentKey = await enrollmentKeyFor(origin, this.config.supabaseUrl, userId, keys.signing_public_key_b64, keys.encryption_public_key_b64);
      if (enrollmentKey !== registration.enrollmentKey) throw new Error("DEVICE_REGISTRATION_KEY_MISMATCH");
      return keys;
    } catch (error) {
      if (fateOf({ kind: "registration" }, asker, { failure: error }, Date.now()) === "keep") throw error;
      // Its session can no longer be closed from here (nothing can sign for it) and its
      // delivery can never be signed or reported: the record goes with it. The service
      // ends the session when the device is revoked there.
      const active = registration.activeSession;
      if (active) await this.forgetDelivery(key, active.executionSessionId);
      this.storage.removeItem(key);
      this.shell.setDeviceScope(null);
      this.setAsideRegistration = registration;
      return null;
    }
  }

  async restoreDeviceRegistration(userId: string): Promise<DeviceRegistration | null> {
    const { serviceOrigin, supabaseUrl } = this.config;
    const key = deviceRegistrationKey(serviceOrigin, supabaseUrl, userId);
    this.registrationKey = key;
    this.registration = null;
    this.setAsideRegistration = null;
    const scope = await deviceScopeFor(serviceOrigin, supabaseUrl, userId);
    const { registration } = loadDeviceRegistration(this.storage.getItem(key), scope);
    if (registration === null) {
      // No keys are made at sign-in: the first activation makes them.
      this.shell.setDeviceScope(null);
      return null;
    }
    if ((await this.keysOf("restore", key, registration, userId, serviceOrigin)) === null) return null;
    this.registration = registration;
    return registration;
  }

  async enrollThisDevice(userId: string): Promise<DeviceRegistration> {
    const origin = this.enroller.origin;
    const { supabaseUrl } = this.config;
    const key = deviceRegistrationKey(this.config.serviceOrigin, supabaseUrl, userId);
    this.registrationKey = key;
    this.setAsideRegistration = null;
    const scope = await deviceScopeFor(origin, supabaseUrl, userId);
    let { registration: stored } = loadDeviceRegistration(this.storage.getItem(key), scope);
    let keys = stored === null ? null : await this.keysOf("connect", key, stored, userId, origin);
    if (keys === null) {
      // Nothing stored (any more): the keys are made on first use.
      stored = null;
      keys = await this.shell.devicePublicKeys(scope, true);
    }
    const enrollmentKey = await enrollmentKeyFor(origin, supabaseUrl, userId, keys.signing_public_key_b64, keys.encryption_public_key_b64);
    const enrolled = await this.enroller.enrollDevice(
      DEVICE_LABEL,
      keys.signing_public_key_b64,
      keys.encryption_public_key_b64,
      enrollmentKey,
    );
    const next: DeviceRegistration = {
      deviceScope: scope,
      enrollmentKey,
      deviceId: enrolled.device_id,
      signingKeyId: enrolled.signing_key_id,
      encryptionKeyId: enrolled.encryption_key_id,
      sessionOpenKeys: { ...(stored?.sessionOpenKeys ?? {}) },
    };
    if (stored?.pendingSessionOpen) next.pendingSessionOpen = stored.pendingSessionOpen;
    if (stored?.activeSession) next.activeSession = stored.activeSession;
    this.storage.setItem(key, serializeDeviceRegistration(next));
    this.storage.removeItem(legacyDeviceRegistrationKey(origin, userId));
    this.registration = next;
    return next;
  }
}
