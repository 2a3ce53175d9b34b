// A signed-in user on the connector screen for the connect flow's tests: the real
// controller, device sessions and service client over the fake service; the native side
// is scripted and the workers are stand-ins that record their options.
import { element, nativeCalls, type NativeCommand } from "./fake-page";
import assert from "node:assert/strict";
import type { AuthClientPort, AuthSession } from "../src/account/types";
import type { DeliveryAsker, DeliverySettlement, ModelWorkerOptions, WorkerOptionsBase, WorkerPort } from "../src/connect/workers";
import { contractChecksum } from "../src/contract";
import type { Controller } from "../src/controller/controller";
import { parseDeviceRegistration, type DeviceRegistration } from "../src/registration/registration";
import { FakeService, type Answer, type Seen } from "./fake-service";
import { enabledConfiguration } from "./fixtures/account";
import { startedController } from "./fixtures/controller";
import { MapStorage, REG_KEY } from "./fixtures/device";
import { IDS } from "./fixtures/turn";

export const NEW_SESSION = "c0ffee00-1234-4abc-9def-0123456789ab";
export const DELIVERY_KEY = `${REG_KEY}:customer-delivery:${IDS.session}`;
const SCREEN_IDS = ["configuration-panel", "sign-in-panel", "connector-panel", "case-panel", "case-result"];

export type Extra = Partial<Pick<DeviceRegistration, "sessionOpenKeys" | "pendingSessionOpen" | "activeSession">>;

const USER_SESSION: AuthSession = { access_token: "token-1", user: { id: IDS.user } };

function fakeAuth(): AuthClientPort {
  let session: AuthSession | null = USER_SESSION;
  const reply = <T>(data: T) => Promise.resolve({ data, error: null });
  return {
    getSession: () => reply({ session }),
    onAuthStateChange: () => ({}),
    refreshSession: () => reply({ session: null }),
    signInWithPassword: () => reply({ session: null, user: null }),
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

// Workers that run until their signal is aborted, unless a test scripts them otherwise.
export class FakeWorkers implements WorkerPort {
  readonly calls: { name: string; options: WorkerOptionsBase }[] = [];
  model: (options: ModelWorkerOptions) => Promise<unknown> = untilAborted;
  channel: (options: WorkerOptionsBase) => Promise<unknown> = untilAborted;
  // What becomes of a stored delivery: a Connect's recovery completes it, a stop's
  // question keeps it (by default).
  settle: (options: ModelWorkerOptions, asker: DeliveryAsker) => Promise<DeliverySettlement> = async (_options, asker) =>
    asker === "connect" || asker === "switch" ? { outcome: "completed" } : { outcome: "kept", until: KEPT_UNTIL, reason: new Error("connector_delivery_pending") };

  runModelTurnWorker(options: ModelWorkerOptions): Promise<unknown> {
    this.calls.push({ name: "model", options });
    return this.model(options);
  }
  runChannelWorker(options: WorkerOptionsBase): Promise<unknown> {
    this.calls.push({ name: "channel", options });
    return this.channel(options);
  }
  settleStoredDelivery(options: ModelWorkerOptions, asker: DeliveryAsker): Promise<DeliverySettlement> {
    this.calls.push({ name: asker === "connect" ? "recover" : `settle at ${asker}`, options });
    return this.settle(options, asker);
  }

  summary(): string[] {
    return this.calls.map(({ name, options: o }) => `${name} ${o.executionSessionId} ${o.connectorKind} ${o.requestedModelIdentifier} ${o.modelAssurance}`);
  }
}

// The deadline of the fake workers' kept deliveries, still ahead while the tests run.
export const KEPT_UNTIL = Date.now() + 3_600_000;

export function untilAborted(options: { signal: AbortSignal }): Promise<unknown> {
  return new Promise((resolve) => options.signal.addEventListener("abort", () => resolve(undefined)));
}

export const sessionAnswer = (model: string, id = NEW_SESSION, assurance = model === "gpt-6-astra" ? "experimental" : "reference"): Answer => ({
  body: { execution_session_id: id, requested_model_identifier: model, model_assurance: assurance, catalogue_version: "norva-model-catalogue-1.3" },
});
export const gone: Answer = { status: 410, body: { error_code: "EXECUTION_SESSION_REPLACEMENT_ALLOWED" } };

export interface World {
  service: FakeService;
  storage: MapStorage;
  controller: Controller;
  workers: FakeWorkers;
}

export interface WorldOptions {
  // Whether the account offers the memorandum workflow (default true).
  memo?: boolean;
  registration?: Extra;
  delivery?: boolean;
  // Answers of the session opens, in order (the last one repeats).
  opens?: Answer[];
  revoke?: Answer;
  native?: Record<string, NativeCommand>;
}

// A signed-in user on the connector screen, with the stored registration restored.
export async function connectWorld(options: WorldOptions = {}): Promise<World> {
  const opens = [...(options.opens ?? [])];
  const service = new FakeService()
    .on("GET", /^\/v1\/account\/configuration$/, () => ({ body: { ...enabledConfiguration(), max_owner_memo_enabled: options.memo !== false } }))
    .on("GET", /^\/v1\/account\/members$/, () => ({ body: { members: [] } }))
    .on("GET", /^\/v1\/account\/member-invitations$/, () => ({ body: { invitations: [] } }))
    .on("GET", /^\/v1\/account\/lifecycle-requests$/, () => ({ body: { requests: [] } }))
    .on("GET", /^\/v1\/desktop-contract$/, () => ({
      body: { schema_version: "norva-desktop-contract-compatibility-v1", contract_checksum_sha256: contractChecksum, active_protocol_version: "v3" },
    }))
    .on("GET", /^\/v1\/account\/status$/, () => ({ body: { tenant_id: IDS.tenant, organization_name: "Acme Ltd", cases_used: 2 } }))
    .on("POST", /^\/v1\/devices\/enroll$/, () => ({ body: { device_id: IDS.device, signing_key_id: IDS.signingKey, encryption_key_id: IDS.run } }))
    .on("POST", /^\/v1\/execution-sessions$/, () => (opens.length > 1 ? opens.shift()! : opens[0] ?? { status: 500, body: { error_code: "NO_ANSWER" } }))
    .on("POST", /^\/v1\/execution-sessions\/[^/]+\/revoke$/, () => options.revoke ?? { body: {} });
  const storage = new MapStorage();
  if (options.delivery) storage.setItem(DELIVERY_KEY, "sealed-delivery");
  const workers = new FakeWorkers();
  const native: Record<string, NativeCommand> = {
    credential_set: () => null,
    credential_delete: () => null,
    codex_auth_status: () => "connected",
    codex_login: () => "connected",
    codex_cancel_login: () => null,
    codex_logout: () => "disconnected",
    connector_preflight: () => null,
    connector_capability_check: (args) => ({ requested_model_identifier: args.requestedModelIdentifier, model_assurance: args.modelAssurance }),
    ...options.native,
  };
  const controller = await startedController(service, fakeAuth(), { registration: options.registration, storage, native, workers });
  assert.equal(element("connection-status").textContent, "Signed in");
  service.requests.length = 0;
  nativeCalls.length = 0;
  return { service, storage, controller, workers };
}

// The connector form as the user fills it in.
export function choose(kind: string, model: string | null, apiKey = ""): void {
  const form = element("connector-form");
  const select = form.elements.namedItem("connectorKind");
  select.value = kind;
  select.dispatch("change");
  if (model !== null) form.elements.namedItem("requestedModelIdentifier").value = model;
  form.elements.namedItem("apiKey").value = apiKey;
}

const WITHOUT_UUID = /-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
export const purpose = (key: string | undefined) => (key ?? "-").replace(WITHOUT_UUID, "-*");

export function requestLines(service: FakeService): string[] {
  return service.requests.map((r: Seen) => `${r.method} ${r.path} ${purpose(r.headers["idempotency-key"])}${r.body?.requested_model_identifier ? " " + r.body.requested_model_identifier : ""}`);
}

const CONNECTOR_COMMANDS = new Set([
  "credential_set",
  "credential_delete",
  "codex_auth_status",
  "codex_login",
  "codex_logout",
  "connector_preflight",
  "connector_capability_check",
  "close_customer_runtime",
]);
export const connectorCommands = () =>
  nativeCalls.filter((c) => CONNECTOR_COMMANDS.has(c.cmd)).map((c) => (c.cmd === "connector_capability_check" ? `${c.cmd} ${c.args.requestedModelIdentifier} ${c.args.modelAssurance}` : c.cmd));

// The session members of the stored registration, open keys written by their purpose.
export function storedSessions(storage: MapStorage): Extra {
  const registration = parseDeviceRegistration(storage.getItem(REG_KEY))!;
  const out: Extra = { sessionOpenKeys: registration.sessionOpenKeys };
  if (registration.pendingSessionOpen) out.pendingSessionOpen = { ...registration.pendingSessionOpen, sessionOpenKey: purpose(registration.pendingSessionOpen.sessionOpenKey) };
  if (registration.activeSession) out.activeSession = { ...registration.activeSession, sessionOpenKey: purpose(registration.activeSession.sessionOpenKey) };
  return out;
}

export const visibleScreen = () => SCREEN_IDS.filter((id) => !element(id).hidden);

