// The connect flow through the connector form: which requests, native commands, stored
// session entries and workers each selection and service answer leads to.
import { element, nativeCalls, nativeCommands } from "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import type { SavedSelection } from "../src/connect/connect-flow";
import type { DeliverySettlement, ModelWorkerOptions, WorkerOptionsBase } from "../src/connect/workers";
import { ServiceError } from "../src/api/errors";
import { ReportLeftToRecord } from "../src/workers/timing";
import {
  CONNECT_AGAIN_TEXT,
  keptAtConnectText,
  keptAtSwitchText,
  LAPSED_REPLY_TEXT,
  OPEN_REFUSED_TEXT,
  stoppedConnectText,
  UNDELIVERED_REPLY_TEXT,
  UNREADABLE_RESULT_TEXT,
} from "../src/controller/record-texts";
import { KEYRING_UNAVAILABLE_TEXT } from "../src/controller/errors";
import { ACTIVE, REG_KEY } from "./fixtures/device";
import { IDS } from "./fixtures/turn";
import {
  choose,
  connectorCommands,
  connectWorld,
  DELIVERY_KEY,
  gone,
  KEPT_UNTIL,
  NEW_SESSION,
  requestLines,
  sessionAnswer,
  storedSessions,
  visibleScreen,
  type Extra,
  type WorldOptions,
} from "./connect-world";

const resumed = { ...ACTIVE, modelAssurance: "reference", catalogueVersion: "norva-model-catalogue-1.3" } as const;
const openedActive = (model: string, kind: "openai_api" | "codex_subscription" = "openai_api", key = "session-open-*") =>
  ({
    executionSessionId: NEW_SESSION,
    connectorKind: kind,
    requestedModelIdentifier: model,
    sessionOpenKey: key,
    modelAssurance: model === "gpt-6-astra" ? "experimental" : "reference",
    catalogueVersion: "norva-model-catalogue-1.3",
  }) as const;
const pendingCodexAstra = { connectorKind: "codex_subscription", requestedModelIdentifier: "gpt-6-astra", sessionOpenKey: "session-open-pending-1" } as const;

// The two workers of a session, as FakeWorkers.summary lists them.
const both = (session: string, kind: string, model: string) =>
  ["model", "channel"].map((name) => `${name} ${session} ${kind} ${model} ${model === "gpt-6-astra" ? "experimental" : "reference"}`);

const CONNECTED = "Your OpenAI API account is connected. You are ready to continue.";
const FAILED_STATUS = "Connection could not be completed. Check the message above before trying again.";
const PREPARING = "Checking your selected model and preparing your connection…";
const RESTORING = "Restoring your saved delivery using its original connection…";

test("connect flow: selection, stored registration and service answers decide the session", async () => {
  const open = (model: string) => `POST /v1/execution-sessions session-open-* ${model}`;
  const revoke = (id: string, key: string) => `POST /v1/execution-sessions/${id}/revoke ${key}`;
  const enroll = `POST /v1/devices/enroll desktop-enroll-${"*"}`;
  const rows: {
    name: string;
    kind: string;
    model?: string;
    apiKey?: string;
    world?: WorldOptions;
    // What the recovery of the stored delivery comes to (completed by default).
    settled?: DeliverySettlement;
    // The saved case's binding, or a refusal of the selection by the case workspace.
    saved?: SavedSelection | "refuses";
    catalogue?: string;
    alert: string;
    setup: string;
    requests: string[];
    commands: string[];
    stored: Extra;
    workers: string[];
    attached: string | null;
    deliveryKept?: boolean;
  }[] = [
    {
      name: "new API-key connection: key stored, model proved, session opened with a key stored first",
      kind: "openai_api",
      apiKey: "  sk-test-key  ",
      world: { opens: [sessionAnswer("gpt-5.6-sol")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, open("gpt-5.6-sol")],
      commands: ["credential_set", "connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-5.6-sol") },
      workers: both(NEW_SESSION, "openai_api", "gpt-5.6-sol"),
      attached: NEW_SESSION,
    },
    {
      name: "resume the active session: its key, no capability check",
      kind: "openai_api",
      world: { registration: { activeSession: resumed }, opens: [sessionAnswer("gpt-5.6-sol", IDS.session)] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, `POST /v1/execution-sessions session-open-active-1 gpt-5.6-sol`],
      commands: ["connector_preflight"],
      stored: { sessionOpenKeys: {}, activeSession: { ...resumed, sessionOpenKey: "session-open-active-1" } },
      workers: both(IDS.session, "openai_api", "gpt-5.6-sol"),
      attached: IDS.session,
    },
    {
      name: "another model replaces the active session: revoked first, then a new one proved and opened",
      kind: "openai_api",
      model: "gpt-6-astra",
      world: { registration: { activeSession: resumed, sessionOpenKeys: { openai_api: "legacy-open-key-1" } }, opens: [sessionAnswer("gpt-6-astra")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, revoke(IDS.session, "session-revoke-selection-change-*"), open("gpt-6-astra")],
      commands: ["connector_preflight", "connector_capability_check gpt-6-astra experimental"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-6-astra") },
      workers: both(NEW_SESSION, "openai_api", "gpt-6-astra"),
      attached: NEW_SESSION,
    },
    {
      name: "a replaced session that is already gone counts as revoked",
      kind: "openai_api",
      model: "gpt-6-astra",
      world: { registration: { activeSession: resumed }, revoke: gone, opens: [sessionAnswer("gpt-6-astra")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, revoke(IDS.session, "session-revoke-selection-change-*"), open("gpt-6-astra")],
      commands: ["connector_preflight", "connector_capability_check gpt-6-astra experimental"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-6-astra") },
      workers: both(NEW_SESSION, "openai_api", "gpt-6-astra"),
      attached: NEW_SESSION,
    },
    {
      name: "a replaced session the service no longer knows, or whose device it revoked, counts as revoked",
      kind: "openai_api",
      model: "gpt-6-astra",
      world: { registration: { activeSession: resumed }, revoke: { status: 403, body: { error_code: "DEVICE_REVOKED" } }, opens: [sessionAnswer("gpt-6-astra")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, revoke(IDS.session, "session-revoke-selection-change-*"), open("gpt-6-astra")],
      commands: ["connector_preflight", "connector_capability_check gpt-6-astra experimental"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-6-astra") },
      workers: both(NEW_SESSION, "openai_api", "gpt-6-astra"),
      attached: NEW_SESSION,
    },
    {
      name: "a replaced session whose revoke is refused otherwise blocks the connection",
      kind: "openai_api",
      model: "gpt-6-astra",
      world: { registration: { activeSession: resumed }, revoke: { status: 403, body: { error_code: "EXECUTION_SESSION_FORBIDDEN" } }, opens: [sessionAnswer("gpt-6-astra")] },
      alert: "403:EXECUTION_SESSION_FORBIDDEN",
      setup: FAILED_STATUS,
      requests: [enroll, revoke(IDS.session, "session-revoke-selection-change-*")],
      commands: [],
      stored: { sessionOpenKeys: {}, activeSession: resumed },
      workers: [],
      attached: null,
    },
    // Another connection or model delivers the stored delivery first, under the session
    // it was claimed with, and then goes on; one that stays stops the Connect in words.
    {
      name: "a pending delivery of another selection is delivered first under its own session, then the new selection goes on",
      kind: "openai_api",
      model: "gpt-6-astra",
      world: { registration: { activeSession: resumed }, delivery: true, opens: [sessionAnswer("gpt-6-astra")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, revoke(IDS.session, "session-revoke-selection-change-*"), open("gpt-6-astra")],
      commands: ["connector_preflight", "connector_capability_check gpt-6-astra experimental"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-6-astra") },
      workers: [`settle at switch ${IDS.session} openai_api gpt-5.6-sol reference`, ...both(NEW_SESSION, "openai_api", "gpt-6-astra")],
      attached: NEW_SESSION,
      deliveryKept: true,
    },
    {
      name: "a delivery of another selection let go past its deadline: the user learns of the reply, the new selection goes on",
      kind: "openai_api",
      model: "gpt-6-astra",
      world: { registration: { activeSession: resumed }, delivery: true, opens: [sessionAnswer("gpt-6-astra")] },
      settled: { outcome: "ended", why: "lapsed", replyLost: true },
      alert: LAPSED_REPLY_TEXT,
      setup: PREPARING,
      requests: [enroll, revoke(IDS.session, "session-revoke-selection-change-*"), open("gpt-6-astra")],
      commands: ["connector_preflight", "connector_capability_check gpt-6-astra experimental"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-6-astra") },
      workers: [`settle at switch ${IDS.session} openai_api gpt-5.6-sol reference`, ...both(NEW_SESSION, "openai_api", "gpt-6-astra")],
      attached: NEW_SESSION,
      deliveryKept: true,
    },
    ...(
      [
        ["pending in an outage", new ServiceError(503, "UNAVAILABLE"), keptAtSwitchText({ until: KEPT_UNTIL, by: "unreached" })],
        ["refused before its deadline", new ServiceError(409, "TURN_ATTEMPT_CONFLICT"), keptAtSwitchText({ until: KEPT_UNTIL, by: "answer" })],
        ["its tries ended by a stop", new ReportLeftToRecord(new ServiceError(503, "UNAVAILABLE")), stoppedConnectText({ until: KEPT_UNTIL, by: "unreached" })],
      ] as [string, unknown, string][]
    ).map(([what, reason, alert]) => ({
      name: `a delivery of another selection that stays (${what}) stops the Connect, saying until when it is kept`,
      kind: "openai_api",
      model: "gpt-6-astra",
      world: { registration: { activeSession: resumed }, delivery: true } as WorldOptions,
      settled: { outcome: "kept", until: KEPT_UNTIL, reason } as DeliverySettlement,
      alert,
      setup: FAILED_STATUS,
      requests: [enroll],
      commands: [],
      stored: { sessionOpenKeys: {}, activeSession: { ...resumed, sessionOpenKey: "session-open-active-1" } },
      workers: [`settle at switch ${IDS.session} openai_api gpt-5.6-sol reference`],
      attached: null,
      deliveryKept: true,
    })),
    {
      name: "Codex chosen while a delivery of an API-key session is stored: the Codex sign-in is checked, the delivery goes first",
      kind: "codex_subscription",
      world: { registration: { activeSession: resumed }, delivery: true, opens: [sessionAnswer("gpt-5.6-sol")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, revoke(IDS.session, "session-revoke-selection-change-*"), open("gpt-5.6-sol")],
      commands: ["codex_auth_status", "connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-5.6-sol", "codex_subscription") },
      workers: [`settle at switch ${IDS.session} openai_api gpt-5.6-sol reference`, ...both(NEW_SESSION, "codex_subscription", "gpt-5.6-sol")],
      attached: NEW_SESSION,
      deliveryKept: true,
    },
    {
      name: "a pending delivery of the same selection is recovered under its session, then the session resumes",
      kind: "openai_api",
      world: { registration: { activeSession: resumed }, delivery: true, opens: [sessionAnswer("gpt-5.6-sol", IDS.session)] },
      alert: "",
      setup: RESTORING,
      requests: [enroll, `POST /v1/execution-sessions session-open-active-1 gpt-5.6-sol`],
      commands: ["connector_preflight"],
      stored: { sessionOpenKeys: {}, activeSession: { ...resumed, sessionOpenKey: "session-open-active-1" } },
      workers: [`recover ${IDS.session} openai_api gpt-5.6-sol reference`, ...both(IDS.session, "openai_api", "gpt-5.6-sol")],
      attached: IDS.session,
      deliveryKept: true,
    },
    // A recovery that does not complete ends the activation before the preflight, with
    // the record as it left it and a word on what became of it under the form.
    ...(
      [
        ["kept: refused before its deadline", { outcome: "kept", until: KEPT_UNTIL, reason: new ServiceError(409, "TURN_ATTEMPT_CONFLICT") }, "409:TURN_ATTEMPT_CONFLICT", keptAtConnectText({ until: KEPT_UNTIL, by: "answer" })],
        ["kept: an outage before its deadline", { outcome: "kept", until: KEPT_UNTIL, reason: new ServiceError(503, "UNAVAILABLE") }, "503:UNAVAILABLE", keptAtConnectText({ until: KEPT_UNTIL, by: "unreached" })],
        // A stop ended the tries: said in words, never as "connector_aborted".
        ["kept: a stop ended its tries", { outcome: "kept", until: KEPT_UNTIL, reason: new ReportLeftToRecord(new ServiceError(503, "UNAVAILABLE")) }, stoppedConnectText({ until: KEPT_UNTIL, by: "unreached" }), FAILED_STATUS],
        ["let go: closed at the service with a reply", { outcome: "ended", why: "gone", replyLost: true }, "connector_delivery_closed", `${UNDELIVERED_REPLY_TEXT} ${CONNECT_AGAIN_TEXT}`],
        ["let go: past its deadline with a reply", { outcome: "ended", why: "lapsed", replyLost: true }, "connector_delivery_closed", `${LAPSED_REPLY_TEXT} ${CONNECT_AGAIN_TEXT}`],
        ["let go: no reply was held", { outcome: "ended", why: "lapsed", replyLost: false }, "connector_delivery_closed", CONNECT_AGAIN_TEXT],
        ["let go: no longer readable", { outcome: "ended", why: "unreadable", replyLost: true }, "connector_delivery_closed", `${UNREADABLE_RESULT_TEXT} ${CONNECT_AGAIN_TEXT}`],
        ["its failure reported", { outcome: "failed", code: "connector_recovered_before_provider_start" }, "connector_recovered_before_provider_start", CONNECT_AGAIN_TEXT],
      ] as [string, DeliverySettlement, string, string][]
    ).map(([what, settled, alert, setup]) => ({
      name: `a recovery that does not complete ends the activation: ${what}`,
      kind: "openai_api",
      world: { registration: { activeSession: resumed }, delivery: true },
      settled,
      alert,
      setup,
      requests: [enroll],
      commands: [],
      stored: { sessionOpenKeys: {}, activeSession: { ...resumed, sessionOpenKey: "session-open-active-1" } },
      workers: [`recover ${IDS.session} openai_api gpt-5.6-sol reference`],
      attached: null,
      deliveryKept: true,
    })),
    {
      name: "a stored session without a readable assurance cannot carry the delivery",
      kind: "openai_api",
      world: { registration: { activeSession: ACTIVE }, delivery: true },
      alert: "CUSTOMER_DELIVERY_SESSION_BINDING_INVALID",
      setup: FAILED_STATUS,
      requests: [enroll],
      commands: [],
      stored: { sessionOpenKeys: {}, activeSession: ACTIVE },
      workers: [],
      attached: null,
      deliveryKept: true,
    },
    {
      name: "a new API key while a delivery is stored: the delivery goes first under its session, then the key is stored",
      kind: "openai_api",
      apiKey: "sk-new",
      world: { registration: { activeSession: resumed }, delivery: true, opens: [sessionAnswer("gpt-5.6-sol")] },
      alert: "",
      setup: PREPARING,
      requests: [revoke(IDS.session, "session-revoke-*"), enroll, open("gpt-5.6-sol")],
      commands: ["close_customer_runtime", "credential_set", "connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-5.6-sol") },
      workers: [`settle at switch ${IDS.session} openai_api gpt-5.6-sol reference`, ...both(NEW_SESSION, "openai_api", "gpt-5.6-sol")],
      attached: NEW_SESSION,
      deliveryKept: true,
    },
    {
      name: "a new API key while a delivery stays: the Connect stops in words, the key is not stored and stays typed",
      kind: "openai_api",
      apiKey: "sk-new",
      world: { registration: { activeSession: resumed }, delivery: true },
      settled: { outcome: "kept", until: KEPT_UNTIL, reason: new ServiceError(503, "UNAVAILABLE") },
      alert: keptAtSwitchText({ until: KEPT_UNTIL, by: "unreached" }),
      setup: FAILED_STATUS,
      requests: [],
      commands: ["close_customer_runtime"],
      stored: { sessionOpenKeys: {}, activeSession: { ...resumed, sessionOpenKey: "session-open-active-1" } },
      workers: [`settle at switch ${IDS.session} openai_api gpt-5.6-sol reference`],
      attached: null,
      deliveryKept: true,
    },
    {
      name: "a new API key shuts the recorded session down before it is stored",
      kind: "openai_api",
      apiKey: "sk-new",
      world: { registration: { activeSession: resumed }, opens: [sessionAnswer("gpt-5.6-sol")] },
      alert: "",
      setup: PREPARING,
      requests: [revoke(IDS.session, "session-revoke-*"), enroll, open("gpt-5.6-sol")],
      commands: ["close_customer_runtime", "credential_set", "connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-5.6-sol") },
      workers: both(NEW_SESSION, "openai_api", "gpt-5.6-sol"),
      attached: NEW_SESSION,
    },
    {
      name: "409 on the open keeps the begun open for a later replay, and says how a refusal for good is ended",
      kind: "openai_api",
      world: { opens: [{ status: 409, body: { error_code: "EXECUTION_SESSION_SELECTION_CONFLICT" } }] },
      alert: "SESSION_OPEN_SELECTION_RECOVERY_REQUIRED",
      setup: OPEN_REFUSED_TEXT,
      requests: [enroll, open("gpt-5.6-sol")],
      commands: ["connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {}, pendingSessionOpen: { connectorKind: "openai_api", requestedModelIdentifier: "gpt-5.6-sol", sessionOpenKey: "session-open-*" } },
      workers: [],
      attached: null,
    },
    {
      name: "a begun open of the same selection is replayed with its key",
      kind: "codex_subscription",
      model: "gpt-6-astra",
      world: { registration: { pendingSessionOpen: pendingCodexAstra }, opens: [sessionAnswer("gpt-6-astra")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, `POST /v1/execution-sessions session-open-pending-1 gpt-6-astra`],
      commands: ["codex_auth_status", "connector_preflight"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-6-astra", "codex_subscription", "session-open-pending-1") },
      workers: both(NEW_SESSION, "codex_subscription", "gpt-6-astra"),
      attached: NEW_SESSION,
    },
    {
      name: "a begun open of another selection blocks the connection",
      kind: "openai_api",
      world: { registration: { pendingSessionOpen: pendingCodexAstra } },
      alert: "PENDING_SESSION_REQUIRES_CODEX_SUBSCRIPTION_GPT_6_ASTRA",
      setup: FAILED_STATUS,
      requests: [enroll],
      commands: [],
      stored: { sessionOpenKeys: {}, pendingSessionOpen: pendingCodexAstra },
      workers: [],
      attached: null,
    },
    {
      name: "an old open key of the same kind is replayed and then dropped",
      kind: "openai_api",
      world: { registration: { sessionOpenKeys: { openai_api: "legacy-open-key-1" } }, opens: [sessionAnswer("gpt-5.6-sol")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, `POST /v1/execution-sessions legacy-open-key-1 gpt-5.6-sol`],
      commands: ["connector_preflight"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-5.6-sol", "openai_api", "legacy-open-key-1") },
      workers: both(NEW_SESSION, "openai_api", "gpt-5.6-sol"),
      attached: NEW_SESSION,
    },
    {
      name: "an old open key of another kind blocks the connection",
      kind: "openai_api",
      world: { registration: { sessionOpenKeys: { codex_subscription: "legacy-open-key-2" } } },
      alert: "LEGACY_SESSION_REQUIRES_CODEX_SUBSCRIPTION",
      setup: FAILED_STATUS,
      requests: [enroll],
      commands: [],
      stored: { sessionOpenKeys: { codex_subscription: "legacy-open-key-2" } },
      workers: [],
      attached: null,
    },
    {
      name: "410 on a resumed open: the capability check runs and a new session opens with a new key",
      kind: "openai_api",
      world: { registration: { activeSession: resumed }, opens: [gone, sessionAnswer("gpt-5.6-sol")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, `POST /v1/execution-sessions session-open-active-1 gpt-5.6-sol`, open("gpt-5.6-sol")],
      commands: ["connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-5.6-sol") },
      workers: both(NEW_SESSION, "openai_api", "gpt-5.6-sol"),
      attached: NEW_SESSION,
    },
    {
      name: "404 of any code on a resumed open: the session is not there, so a new one is proved and opened",
      kind: "openai_api",
      world: { registration: { activeSession: resumed }, opens: [{ status: 404, body: { error_code: "EXECUTION_SESSION_NOT_FOUND" } }, sessionAnswer("gpt-5.6-sol")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, `POST /v1/execution-sessions session-open-active-1 gpt-5.6-sol`, open("gpt-5.6-sol")],
      commands: ["connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-5.6-sol") },
      workers: both(NEW_SESSION, "openai_api", "gpt-5.6-sol"),
      attached: NEW_SESSION,
    },
    {
      name: "a revoked device on a resumed open ends the connection: no capability check for a new session it cannot have",
      kind: "openai_api",
      world: { registration: { activeSession: resumed }, opens: [{ status: 403, body: { error_code: "DEVICE_REVOKED" } }, sessionAnswer("gpt-5.6-sol")] },
      alert: "403:DEVICE_REVOKED",
      setup: FAILED_STATUS,
      requests: [enroll, `POST /v1/execution-sessions session-open-active-1 gpt-5.6-sol`],
      commands: ["connector_preflight"],
      stored: { sessionOpenKeys: {}, activeSession: resumed },
      workers: [],
      attached: null,
    },
    {
      name: "a resumed open answered with another session is revoked",
      kind: "openai_api",
      world: { registration: { activeSession: resumed }, opens: [sessionAnswer("gpt-5.6-sol", NEW_SESSION)] },
      alert: "CONNECTOR_SESSION_BINDING_INVALID",
      setup: FAILED_STATUS,
      requests: [enroll, `POST /v1/execution-sessions session-open-active-1 gpt-5.6-sol`, revoke(NEW_SESSION, "session-revoke-activation-failed-*")],
      commands: ["connector_preflight"],
      stored: { sessionOpenKeys: {} },
      workers: [],
      attached: null,
    },
    {
      name: "a session of another assurance than the capability receipt is revoked",
      kind: "openai_api",
      world: { opens: [sessionAnswer("gpt-5.6-sol", NEW_SESSION, "experimental")] },
      alert: "CONNECTOR_SESSION_BINDING_INVALID",
      setup: FAILED_STATUS,
      requests: [enroll, open("gpt-5.6-sol"), revoke(NEW_SESSION, "session-revoke-activation-failed-*")],
      commands: ["connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {} },
      workers: [],
      attached: null,
    },
    {
      name: "a session of another model whose revoke fails: the clean-up failure is shown",
      kind: "openai_api",
      world: { opens: [sessionAnswer("gpt-6-astra")], revoke: { status: 503, body: { error_code: "UNAVAILABLE" } } },
      alert: "CONNECTOR_SESSION_ACTIVATION_CLEANUP_FAILED",
      setup: FAILED_STATUS,
      requests: [enroll, open("gpt-5.6-sol"), revoke(NEW_SESSION, "session-revoke-activation-failed-*")],
      commands: ["connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {} },
      workers: [],
      attached: null,
    },
    {
      name: "a kind the form does not offer",
      kind: "fake_local",
      alert: "CUSTOMER_CONNECTOR_UNAVAILABLE",
      setup: FAILED_STATUS,
      requests: [],
      commands: [],
      stored: {},
      workers: [],
      attached: null,
    },
    {
      name: "a saved case of another selection refuses before anything runs",
      kind: "openai_api",
      saved: "refuses",
      alert: "SAVED_CASE_REQUIRES_CODEX_SUBSCRIPTION_GPT_5.6_SOL",
      setup: FAILED_STATUS,
      requests: [],
      commands: [],
      stored: {},
      workers: [],
      attached: null,
    },
    {
      name: "an account without the memorandum workflow cannot connect",
      kind: "openai_api",
      world: { memo: false },
      alert: "CUSTOMER_V2_UNAVAILABLE",
      setup: FAILED_STATUS,
      requests: [],
      commands: [],
      stored: {},
      workers: [],
      attached: null,
    },
    {
      name: "a saved case keeps its catalogue version",
      kind: "openai_api",
      saved: { connectorKind: "openai_api", requestedModelIdentifier: "gpt-5.6-sol", modelAssurance: "reference", catalogueVersion: "norva-model-catalogue-1.2" },
      catalogue: "norva-model-catalogue-1.2",
      world: { opens: [sessionAnswer("gpt-5.6-sol")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, open("gpt-5.6-sol")],
      commands: ["connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-5.6-sol") },
      workers: both(NEW_SESSION, "openai_api", "gpt-5.6-sol"),
      attached: NEW_SESSION,
    },
    {
      name: "a session of another assurance than the saved case is revoked",
      kind: "openai_api",
      saved: { connectorKind: "openai_api", requestedModelIdentifier: "gpt-5.6-sol", modelAssurance: "experimental", catalogueVersion: "norva-model-catalogue-1.2" },
      world: { opens: [sessionAnswer("gpt-5.6-sol")] },
      alert: "CONNECTOR_SESSION_BINDING_INVALID",
      setup: FAILED_STATUS,
      requests: [enroll, open("gpt-5.6-sol"), revoke(NEW_SESSION, "session-revoke-activation-failed-*")],
      commands: ["connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {} },
      workers: [],
      attached: null,
    },
    {
      name: "a failed preflight attaches nothing",
      kind: "openai_api",
      world: { native: { connector_preflight: () => { throw "connector_credential_missing"; } } },
      alert: "connector_credential_missing",
      setup: FAILED_STATUS,
      requests: [enroll],
      commands: ["connector_preflight"],
      stored: { sessionOpenKeys: {} },
      workers: [],
      attached: null,
    },
    {
      name: "Codex without a sign-in runs the browser sign-in first",
      kind: "codex_subscription",
      world: { native: { codex_auth_status: () => { throw "connector_codex_not_authenticated"; } }, opens: [sessionAnswer("gpt-5.6-sol")] },
      alert: "",
      setup: PREPARING,
      requests: [enroll, open("gpt-5.6-sol")],
      commands: ["codex_auth_status", "codex_login", "connector_preflight", "connector_capability_check gpt-5.6-sol reference"],
      stored: { sessionOpenKeys: {}, activeSession: openedActive("gpt-5.6-sol", "codex_subscription") },
      workers: both(NEW_SESSION, "codex_subscription", "gpt-5.6-sol"),
      attached: NEW_SESSION,
    },
    {
      name: "a Codex sign-in that is not confirmed stops before the device is enrolled",
      kind: "codex_subscription",
      world: { native: { codex_auth_status: () => "disconnected" } },
      alert: "CODEX_LOGIN_NOT_CONFIRMED",
      setup: FAILED_STATUS,
      requests: [],
      commands: ["codex_auth_status"],
      stored: {},
      workers: [],
      attached: null,
    },
    {
      name: "another failure of the Codex status ends the flow without a sign-in",
      kind: "codex_subscription",
      world: { native: { codex_auth_status: () => { throw "connector_sidecar_unavailable"; } } },
      alert: "connector_sidecar_unavailable",
      setup: FAILED_STATUS,
      requests: [],
      commands: ["codex_auth_status"],
      stored: {},
      workers: [],
      attached: null,
    },
    {
      name: "Codex with a pending delivery goes straight to activation, even with an expired sign-in",
      kind: "codex_subscription",
      world: {
        registration: { activeSession: { ...resumed, connectorKind: "codex_subscription" } },
        delivery: true,
        native: { codex_auth_status: () => { throw "connector_codex_not_authenticated"; } },
        opens: [sessionAnswer("gpt-5.6-sol", IDS.session)],
      },
      alert: "",
      setup: RESTORING,
      requests: [enroll, `POST /v1/execution-sessions session-open-active-1 gpt-5.6-sol`],
      commands: ["connector_preflight"],
      stored: { sessionOpenKeys: {}, activeSession: { ...resumed, connectorKind: "codex_subscription", sessionOpenKey: "session-open-active-1" } },
      workers: [`recover ${IDS.session} codex_subscription gpt-5.6-sol reference`, ...both(IDS.session, "codex_subscription", "gpt-5.6-sol")],
      attached: IDS.session,
      deliveryKept: true,
    },
  ];
  for (const row of rows) {
    const { service, storage, controller, workers } = await connectWorld(row.world);
    const settled = row.settled;
    if (settled) workers.settle = async () => settled;
    const saved = row.saved;
    if (saved !== undefined) {
      controller.requireSavedSelection = () => {
        if (saved === "refuses") throw new Error("SAVED_CASE_REQUIRES_CODEX_SUBSCRIPTION_GPT_5.6_SOL");
        return saved;
      };
    }
    choose(row.kind, row.model ?? null, row.apiKey ?? "");
    await controller.connect.submit();
    // The setup status ends with the last progress text; the confirmation shows after it.
    assert.equal(element("alert").textContent, row.alert, row.name);
    assert.equal(element("connector-setup-status").textContent, row.setup, row.name);
    assert.deepEqual(requestLines(service).map((line) => line.replace(/desktop-enroll-[0-9a-f]{64}/, "desktop-enroll-*")), row.requests, row.name);
    assert.deepEqual(connectorCommands(), row.commands, row.name);
    if (Object.keys(row.stored).length === 0) assert.equal(storage.getItem(REG_KEY), null, row.name);
    else assert.deepEqual(storedSessions(storage), row.stored, row.name);
    assert.deepEqual(workers.summary(), row.workers, row.name);
    assert.equal(controller.executionSession, row.attached, row.name);
    if (row.catalogue) assert.equal(controller.catalogueVersion, row.catalogue, row.name);
    assert.equal(controller.serviceClient!.attachedExecutionSession, row.attached, row.name);
    assert.equal(storage.getItem(DELIVERY_KEY) !== null, row.deliveryKept === true, row.name);
    const connected = row.attached !== null;
    assert.equal(element("connection-confirmation").hidden, !connected, row.name);
    assert.deepEqual(visibleScreen(), [connected ? "case-panel" : "connector-panel"], row.name);
    if (connected) {
      assert.equal(element("connection-confirmation").textContent, row.kind === "openai_api" ? CONNECTED : "Your Codex subscription is connected. You are ready to continue.", row.name);
      assert.equal(element("connection-status").textContent, "Your enquiry", row.name);
      assert.equal(controller.activeKind, row.kind, row.name);
      assert.equal(element("alert").dataset.tone, "info", row.name);
    } else {
      assert.equal(element("alert").dataset.tone, "error", row.name);
    }
    if (row.apiKey) {
      const stored = nativeCalls.find((c) => c.cmd === "credential_set");
      if (stored) assert.deepEqual(stored.args, { name: "openai-api-key", value: row.apiKey.trim() }, row.name);
      // A key that was not stored stays typed, for the next try.
      else assert.equal(element("connector-form").elements.namedItem("apiKey").value, row.apiKey, row.name);
    }
    // The form is usable again whatever happened.
    assert.equal(controller.connectorBusy, false, row.name);
    assert.equal(element("connect-account-button").disabled, false, row.name);
    controller.workerAbort?.abort();
  }
});

test("activation hands both workers one session, one signal and the controller's event handler", async () => {
  const { controller, workers, storage } = await connectWorld({ opens: [sessionAnswer("gpt-5.6-sol")] });
  choose("openai_api", null);
  await controller.connect.submit();
  const [model, channel] = workers.calls.map((call) => call.options as ModelWorkerOptions);
  const shared = (o: WorkerOptionsBase) => ({
    api: o.api,
    deviceId: o.deviceId,
    signingKeyId: o.signingKeyId,
    authenticatedUserId: o.authenticatedUserId,
    executionSessionId: o.executionSessionId,
    signal: o.signal,
    timing: [o.idleDelayMs, (o as ModelWorkerOptions).terminalRetryDelayMs],
  });
  const expected = {
    api: controller.serviceClient,
    deviceId: IDS.device,
    signingKeyId: IDS.signingKey,
    authenticatedUserId: IDS.user,
    executionSessionId: NEW_SESSION,
    signal: controller.workerAbort!.signal,
    timing: [undefined, undefined],
  };
  assert.deepEqual(shared(model!), expected);
  assert.deepEqual(shared(channel!), expected);
  assert.ok(model!.deliveryStore, "the model-turn worker keeps its deliveries");
  assert.equal("deliveryStore" in channel!, false);
  // The store reads the session's record under the registration key, bound to the session.
  const opened: unknown[] = [];
  storage.setItem(`${REG_KEY}:customer-delivery:${NEW_SESSION}`, "sealed-1");
  nativeCommands.set("open_customer_delivery", (args) => {
    opened.push(args);
    throw "connector_delivery_invalid";
  });
  await model!.deliveryStore.load().catch(() => {});
  const identity = { userId: IDS.user, deviceId: IDS.device, executionSessionId: NEW_SESSION, signingKeyId: IDS.signingKey, connectorKind: "openai_api" };
  assert.deepEqual(opened, [{ identity, ciphertext: "sealed-1" }]);
  // Worker events reach the controller's status line.
  model!.onEvent!({ type: "claimed", taskId: IDS.task });
  assert.equal(element("connection-status").textContent, "Processing your enquiry");
  assert.equal(element("execution-summary").textContent, "OpenAI API · Connected · Model: gpt-5.6-sol");
  controller.workerAbort!.abort();
});

test("a second submit while one is connecting is ignored", async () => {
  let release: (status: string) => void = () => {};
  const { controller } = await connectWorld({
    native: { codex_auth_status: () => new Promise<string>((resolve) => (release = resolve)) },
    opens: [sessionAnswer("gpt-5.6-sol")],
  });
  choose("codex_subscription", null);
  const first = controller.connect.submit();
  for (let i = 0; i < 50 && !connectorCommands().includes("codex_auth_status"); i++) await new Promise((resolve) => setTimeout(resolve, 0));
  await controller.connect.submit();
  assert.equal(element("connect-account-button").disabled, true);
  assert.equal(element("codex-logout-button").disabled, true);
  release("connected");
  await first;
  assert.deepEqual(connectorCommands(), ["codex_auth_status", "connector_preflight", "connector_capability_check gpt-5.6-sol reference"]);
  assert.equal(element("codex-logout-button").disabled, false);
  controller.workerAbort!.abort();
});

test("connecting again while connected shuts the attached session down and opens a new one", async () => {
  const SECOND = "d00dfeed-1234-4abc-9def-0123456789ab";
  const { controller, service, storage, workers } = await connectWorld({ opens: [sessionAnswer("gpt-5.6-sol"), sessionAnswer("gpt-5.6-sol", SECOND)] });
  choose("openai_api", null);
  await controller.connect.submit();
  const first = controller.workerAbort!;
  service.requests.length = 0;
  nativeCalls.length = 0;
  await controller.connect.submit();
  assert.equal(first.signal.aborted, true, "the first session's workers were stopped");
  assert.deepEqual(requestLines(service).map((line) => line.replace(/desktop-enroll-[0-9a-f]{64}/, "desktop-enroll-*")), [
    `POST /v1/execution-sessions/${NEW_SESSION}/revoke session-revoke-*`,
    "POST /v1/devices/enroll desktop-enroll-*",
    "POST /v1/execution-sessions session-open-* gpt-5.6-sol",
  ]);
  assert.deepEqual(connectorCommands(), ["close_customer_runtime", "connector_preflight", "connector_capability_check gpt-5.6-sol reference"]);
  assert.equal(controller.executionSession, SECOND);
  assert.equal(storedSessions(storage).activeSession?.executionSessionId, SECOND);
  assert.deepEqual(workers.summary().slice(2), both(SECOND, "openai_api", "gpt-5.6-sol"));
  controller.workerAbort!.abort();
});

test("a Connect whose sign-in sits behind a locked keyring says so in words, not as a missing sign-in", async () => {
  const { controller, service } = await connectWorld({ opens: [sessionAnswer("gpt-5.6-sol")] });
  controller.auth!.getSession = () => Promise.reject("credential_store_unavailable");
  service.requests.length = 0;
  choose("openai_api", null);
  await controller.connect.submit();
  assert.equal(element("alert").textContent, KEYRING_UNAVAILABLE_TEXT);
  assert.equal(element("connector-setup-status").textContent, FAILED_STATUS);
  assert.deepEqual(requestLines(service), []);
  assert.equal(controller.executionSession, null);
});
