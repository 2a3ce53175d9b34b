// The connect flow: from the connector screen to an attached execution session with its
// two workers running, the connection settings on the same screen, and the stop after a
// worker failure that brings the user back to the connector screen.
import type { ServiceClient } from "../api/client";
import { DevicesApi, type ExecutionSessionResponse } from "../api/devices";
import { ServiceError } from "../api/errors";
import { codexAuthStatus, codexLogout, ConnectorRuntime, DeliveryCipher, deleteOpenAiApiKey, storeOpenAiApiKey, type DeviceShell } from "../bridge/bridges";
import * as native from "../bridge/native";
import { authStorageFailure } from "../bridge/credential-store";
import type { CapabilityReceipt } from "../bridge/native";
import { catalogueAssurance, referenceModelIdentifier, type ModelAssurance } from "../contract";
import { requireMemoWorkflow } from "../cases/flow";
import type { ControllerContext, DevicePort, ShutdownAsker, ShutdownNotes } from "../controller/context";
import { fateOf, keptResultOf } from "../kept/rules";
import {
  CONNECT_AGAIN_TEXT,
  DEVICE_SET_ASIDE_TEXT,
  endedDeliveryText,
  endedText,
  keptAtConnectText,
  keptAtSwitchText,
  keptWithSessionText,
  OPEN_REFUSED_TEXT,
  sentences,
  sessionLeftText,
  stoppedConnectText,
} from "../controller/record-texts";
import type { StopKind } from "../controller/stop-rules";
import { caseWorkspaceKey } from "../controller/status";
import { deliveryTexts, hasStoredDelivery } from "../delivery/storage";
import { CustomerDeliveryStore, deliveryRecordKey } from "../delivery/store";
import { planSessionOpen, registrationUsesConnector, type DeviceRegistration } from "../registration/registration";
import { buttonById, byId, field, onSubmit, setFormEnabled } from "../ui/dom";
import { CodexSignInPanel } from "./codex-sign-in";
import {
  adaptConnectorForm,
  connectorForm,
  fillModelOptions,
  isConnectorKind,
  selectedKind,
  setConnectorButtonsEnabled,
  resetSetupStatus,
  setupStatus,
  type ConnectorKind,
} from "./form";
import { ReportLeftToRecord, settlementFailure } from "../workers";
import type { DeliveryAsker, DeliverySettlement, ModelWorkerOptions, WorkerOptionsBase, WorkerPort } from "./workers";

export const CONNECTED_TEXT: Record<ConnectorKind, string> = {
  codex_subscription: "Your Codex subscription is connected. You are ready to continue.",
  openai_api: "Your OpenAI API account is connected. You are ready to continue.",
};
export const CONNECT_FAILED_TEXT = "Connection could not be completed. Check the message above before trying again.";
export const CHECKING_CODEX_TEXT = "Checking your Codex sign-in…";
export const CODEX_SIGN_IN_TEXT = "Complete your ChatGPT sign-in in the authentication window.";
export const RESTORING_DELIVERY_TEXT = "Restoring your saved delivery using its original connection…";
export const PREPARING_CONNECTION_TEXT = "Checking your selected model and preparing your connection…";
export const CONNECTOR_REQUIRED_STATUS = "Signed in · connector required";
export const CONNECTOR_STOPPED_STATUS = "Signed in · connector stopped";
export const ACTION_FAILED_TEXT = "The action could not be completed. Check the message above before trying again.";

const WORKSPACE_SUFFIX = ":agentic-memo-max-owner-v2";

// A selection of connection and model, as the saved case binding is compared with it.
export interface ExecutionSelection {
  connectorKind: string;
  requestedModelIdentifier: string;
  modelAssurance: ModelAssurance;
}

// The saved case's binding, when a case is saved for the user.
export interface SavedSelection extends ExecutionSelection {
  catalogueVersion: string;
}

// The controller as the connect flow uses it: its state, display and the case hooks.
export interface ConnectHost extends ControllerContext {
  connectorBusy: boolean;
  executionSession: string | null;
  activeKind: string | null;
  lastKind: string | null;
  selectedModel: string;
  modelAssurance: ModelAssurance;
  catalogueVersion: string;
  capabilityReceipt: unknown;
  workerAbort: AbortController | null;
  runningWorkers: Promise<unknown> | null;
  caseWorkspaceKey: string | null;
  readonly shell: DeviceShell | null;
  readonly devices: DevicePort | null;
  shutDownSession(asker?: ShutdownAsker): Promise<ShutdownNotes>;
  // Asks for a stop before its action is queued; gives what to call once it has settled.
  requestStop(kind: StopKind): () => void;
  requireSavedSelection(selection: ExecutionSelection): SavedSelection | null;
  restoreSavedSelection(): Promise<void>;
  // The enquiry after an activation: the active case when one is stored, else the
  // question; nothing when the session of `epoch` has ended, and only once they have
  // settled when stops are pending.
  enterEnquiry(epoch: number): Promise<void>;
}

export interface ConnectFlowContext {
  hasPendingDelivery: boolean;
  authStatus(): Promise<string>;
  login(): Promise<string>;
  activate(): Promise<void>;
  progress(text: string): void;
}

function fail(code: string): never {
  throw new Error(code);
}

function upperModel(model: string): string {
  return model.toUpperCase().replaceAll("-", "_");
}

function withoutKind(registration: DeviceRegistration, kind: string): DeviceRegistration {
  const sessionOpenKeys = Object.fromEntries(Object.entries(registration.sessionOpenKeys).filter(([k]) => k !== kind));
  return { ...registration, sessionOpenKeys };
}

// The registration without its session entries of the kind: no active session, no
// pending open, no open key of that kind.
function withoutSession(registration: DeviceRegistration, kind: string): DeviceRegistration {
  const next = withoutKind(registration, kind);
  delete next.activeSession;
  delete next.pendingSessionOpen;
  return next;
}

export async function runConnectFlow(kind: string, context: ConnectFlowContext): Promise<void> {
  if (kind === "codex_subscription" && !context.hasPendingDelivery) {
    context.progress(CHECKING_CODEX_TEXT);
    let status: string;
    try {
      status = await context.authStatus();
    } catch (error) {
      if (error !== "connector_codex_not_authenticated") throw error;
      context.progress(CODEX_SIGN_IN_TEXT);
      status = await context.login();
    }
    if (status !== "connected") fail("CODEX_LOGIN_NOT_CONFIRMED");
  }
  context.progress(context.hasPendingDelivery ? RESTORING_DELIVERY_TEXT : PREPARING_CONNECTION_TEXT);
  await context.activate();
}

export class ConnectFlow {
  readonly codex = new CodexSignInPanel();
  // What the setup status says when the Connect under way fails, in place of the usual
  // line: a stored delivery kept or let go, or the way on from a refused session open.
  private note: string | null = null;
  private readonly host: ConnectHost;
  private readonly workers: WorkerPort;

  constructor(host: ConnectHost, workers: WorkerPort) {
    this.host = host;
    this.workers = workers;
  }

  attachListeners(): void {
    const kindSelect = field(connectorForm(), "connectorKind");
    const setUp = () => {
      adaptConnectorForm(kindSelect.value);
      fillModelOptions(kindSelect.value);
    };
    setUp();
    kindSelect.addEventListener("change", setUp);
    onSubmit("connector-form", (form) => void this.submit(form));
    buttonById("manage-connection-button").addEventListener("click", () => {
      void this.openConnectorSettings().catch((error) => this.host.showError(error));
    });
    this.codex.attachListeners();
    buttonById("codex-login-button").addEventListener("click", () => void this.runConnectorAction(() => this.connectCodex()));
    buttonById("codex-status-button").addEventListener("click", () => void this.runConnectorAction(() => this.checkCodexLogin()));
    // Removing a connection's credentials is a stop, as a sign-out is: it ends a case
    // follow and the delivery retries of a Connect under way at once (the result stays
    // for the next Connect), so that it runs within moments behind whatever holds the
    // queue. The Codex buttons are ignored while a connector operation runs, except
    // Disconnect while a Connect delivers a kept result: it then runs once that Connect
    // has ended.
    buttonById("codex-logout-button").addEventListener("click", () => {
      const behindConnect = this.host.connectorBusy;
      if (behindConnect && !this.deliveringKept) return;
      this.setDeliveringKept(false);
      const settled = this.host.requestStop("release");
      void this.runConnectorAction(() => this.disconnectCodex(), behindConnect).finally(settled);
    });
    buttonById("remove-api-key-button").addEventListener("click", () => {
      const settled = this.host.requestStop("release");
      void this.host.queue
        .run(() => this.removeApiKey())
        .catch((error) => this.actionFailed(error))
        .finally(settled);
    });
  }

  private setBusy(busy: boolean): void {
    this.host.connectorBusy = busy;
    setConnectorButtonsEnabled(!busy);
  }

  // A Connect under way delivering a kept result, which Disconnect Codex may stop.
  private deliveringKept = false;

  private setDeliveringKept(delivering: boolean): void {
    this.deliveringKept = delivering;
    buttonById("codex-logout-button").disabled = !delivering && this.host.connectorBusy;
  }

  private async whileDeliveringKept<T>(settle: () => Promise<T>): Promise<T> {
    this.setDeliveringKept(true);
    try {
      return await settle();
    } finally {
      this.setDeliveringKept(false);
    }
  }

  // The user of the authentication session, or "sign in required"; a keyring that
  // cannot be reached says so.
  private async sessionUser(): Promise<{ id: string }> {
    let reply;
    try {
      reply = await this.host.auth!.getSession();
    } catch (error) {
      fail(authStorageFailure(error, "sign in required"));
    }
    const user = reply.error ? null : reply.data.session?.user;
    if (!user) fail("sign in required");
    return user;
  }

  // The delivery stored for the registration's active session, settled under that
  // session as far as `asker` may (see the record rules): null when none is stored, or
  // when the session lacks what opening it takes (a session of an earlier version,
  // without its assurance). A delivery's retries end when a stop is asked for. A failure
  // to read the record passes on.
  async settleStoredDelivery(asker: DeliveryAsker): Promise<DeliverySettlement | null> {
    const registration = this.host.devices?.current ?? null;
    const active = registration?.activeSession;
    if (!registration || !active || !(await this.pendingDeliveryOf(registration))) return null;
    const { client, shell, devices } = this.requireSignedIn();
    const registrationKey = devices.currentKey;
    const kind = active.connectorKind;
    if (registrationKey === null || !isConnectorKind(kind)) return null;
    if (active.modelAssurance !== "reference" && active.modelAssurance !== "experimental") return null;
    const user = await this.sessionUser();
    const run = { client, shell, registration, registrationKey, userId: user.id, kind };
    const options = this.modelWorkerOptions(
      { ...run, model: active.requestedModelIdentifier, assurance: active.modelAssurance, session: active.executionSessionId },
      this.host.stops.stopSignal,
    );
    return this.workers.settleStoredDelivery(options, asker);
  }

  // A Connect that changes the connection first delivers the stored delivery under its
  // own session (no provider key is needed for it), or lets it go where the record rules
  // say so, and says what was let go. One that stays stops the Connect, saying until
  // when it is kept. Called where a delivery is stored; gives what came of it.
  async settleBeforeSwitch(): Promise<DeliverySettlement> {
    setupStatus(RESTORING_DELIVERY_TEXT);
    const settled = await this.whileDeliveringKept(() => this.settleStoredDelivery("switch"));
    if (settled === null) fail(keptAtSwitchText(keptResultOf(null)));
    if (settled.outcome === "kept") {
      const kept = keptResultOf(settled);
      // A stop ended the delivery's retries: the result waits for the next Connect.
      fail(settled.reason instanceof ReportLeftToRecord ? stoppedConnectText(kept) : keptAtSwitchText(kept));
    }
    const ended = endedText({ ended: settled.outcome === "ended" ? settled : null });
    if (ended !== null) this.host.showAlert(ended);
    setupStatus(PREPARING_CONNECTION_TEXT);
    return settled;
  }

  // Whether this Connect resumes the active session to deliver its stored delivery:
  // the same connection and model, no typed key and no session attached. Any other
  // Connect changes the connection (it delivers the record first, see `activateConnector`).
  private async resumesPendingDelivery(kind: string, model: string, apiKeyText: string): Promise<boolean> {
    const registration = this.host.devices?.current ?? null;
    if (apiKeyText.trim() !== "" || this.host.executionSession !== null || registration === null) return false;
    return planSessionOpen(registration, kind, model).decision === "resume_active" && (await this.pendingDeliveryOf(registration));
  }

  private async pendingDeliveryOf(registration: DeviceRegistration | null): Promise<boolean> {
    const active = registration?.activeSession;
    const key = this.host.devices?.currentKey ?? null;
    if (!active || key === null) return false;
    return hasStoredDelivery(this.host.storage, deliveryRecordKey(key, active.executionSessionId));
  }

  // ---- the form ----

  async submit(form: HTMLFormElement = connectorForm()): Promise<void> {
    const host = this.host;
    if (host.connectorBusy) return;
    setFormEnabled(form, false);
    this.setBusy(true);
    byId("connection-confirmation").hidden = true;
    host.showAlert();
    const model = field(form, "requestedModelIdentifier").value || referenceModelIdentifier;
    this.note = null;
    try {
      await host.queue.run(async () => {
        const kind = field(form, "connectorKind").value;
        if (!isConnectorKind(kind)) fail("CUSTOMER_CONNECTOR_UNAVAILABLE");
        host.requireSavedSelection({ connectorKind: kind, requestedModelIdentifier: model, modelAssurance: catalogueAssurance(model) });
        const apiKeyText = field(form, "apiKey").value;
        await runConnectFlow(kind, {
          hasPendingDelivery: await this.resumesPendingDelivery(kind, model, apiKeyText),
          authStatus: codexAuthStatus,
          login: () => this.codex.signIn(),
          activate: () => this.activateConnector(kind, apiKeyText, model),
          progress: setupStatus,
        });
        if (host.executionSession !== null) {
          const confirmation = byId("connection-confirmation");
          confirmation.textContent = CONNECTED_TEXT[kind];
          confirmation.hidden = false;
          byId<HTMLDetailsElement>("connection-settings").open = false;
        }
      });
    } catch (error) {
      setupStatus(this.note ?? CONNECT_FAILED_TEXT);
      host.showError(error);
    } finally {
      setFormEnabled(form, true);
      this.setBusy(false);
      host.refreshStatusLine();
    }
  }

  // ---- activation ----

  private requireSignedIn(): { client: ServiceClient; shell: DeviceShell; devices: DevicePort } {
    const { deployment, auth, shell, serviceClient, devices } = this.host;
    if (!deployment || !auth || !shell || !serviceClient || !devices) fail("sign in required");
    return { client: serviceClient, shell, devices };
  }

  async activateConnector(kind: ConnectorKind, apiKeyText: string, model: string = referenceModelIdentifier): Promise<void> {
    const host = this.host;
    const { client, shell, devices } = this.requireSignedIn();
    requireMemoWorkflow(host.accountConfiguration);
    const user = await this.sessionUser();
    const deployment = host.deployment!;
    host.caseWorkspaceKey = caseWorkspaceKey(deployment.serviceOrigin, deployment.supabaseUrl, user.id) + WORKSPACE_SUFFIX;

    const assurance = catalogueAssurance(model);
    const saved = host.requireSavedSelection({ connectorKind: kind, requestedModelIdentifier: model, modelAssurance: assurance });

    const keyText = apiKeyText.trim();
    const before = devices.current;
    const sessionRecorded =
      before !== null && (before.activeSession !== undefined || before.pendingSessionOpen !== undefined || Object.keys(before.sessionOpenKeys).length > 0);
    // A stored delivery of that session is delivered first (`settleBeforeSwitch`).
    if (host.executionSession !== null || (keyText !== "" && sessionRecorded)) await host.shutDownSession("switch");
    // The session opened below belongs to this activation; a stop asked for from here on
    // that ends it takes the enquiry with it, one that is declined gives it back.
    const epoch = host.stops.sessionEpoch;
    if (kind === "openai_api" && keyText !== "") {
      await storeOpenAiApiKey(keyText);
      // Kept by the credential store now; the page holds no copy.
      field(connectorForm(), "apiKey").value = "";
    }

    host.markStep("capability_check");
    let registration = await devices.enrollThisDevice(user.id);
    if (devices.setAside !== null) host.showAlert(DEVICE_SET_ASIDE_TEXT);
    buttonById("revoke-device-button").hidden = false;
    const registrationKey = devices.currentKey;
    if (registrationKey === null) fail("DEVICE_REGISTRATION_UNAVAILABLE");
    const store = (next: DeviceRegistration) => {
      devices.store(next);
      registration = next;
    };
    const runOf = (session: string, assurance: ModelAssurance, runModel: string): WorkerRun => ({
      client,
      shell,
      registration,
      registrationKey,
      userId: user.id,
      kind,
      model: runModel,
      assurance,
      session,
    });

    let plan = planSessionOpen(registration, kind, model);
    const active = registration.activeSession;
    if (active && (await this.pendingDeliveryOf(registration))) {
      if (active.modelAssurance !== "reference" && active.modelAssurance !== "experimental") fail("CUSTOMER_DELIVERY_SESSION_BINDING_INVALID");
      if (plan.decision !== "resume_active") {
        // Another connection or model: the delivery goes first, under its own session.
        await this.settleBeforeSwitch();
      } else {
        // Under the session it was claimed with; only a stop ends its retries.
        const run = runOf(active.executionSessionId, active.modelAssurance, model);
        const settled = await this.whileDeliveringKept(() => this.workers.settleStoredDelivery(this.modelWorkerOptions(run, host.stops.stopSignal), "connect"));
        const failure = settlementFailure(settled);
        if (failure !== null) {
          if (settled.outcome === "kept") {
            // A stop ended the delivery's retries: said in words, never as the bare code
            // the stop leaves. Otherwise the failure that kept it, and the words under
            // the form.
            if (settled.reason instanceof ReportLeftToRecord) fail(stoppedConnectText(keptResultOf(settled)));
            this.note = keptAtConnectText(keptResultOf(settled));
          } else if (settled.outcome === "ended") this.note = [endedDeliveryText(settled.why, settled.replyLost), CONNECT_AGAIN_TEXT].filter((t) => t !== null).join(" ");
          else this.note = CONNECT_AGAIN_TEXT;
          throw failure.error;
        }
      }
    }

    const sessions = new DevicesApi(client);
    if (plan.decision === "replace_active") {
      try {
        await sessions.revokeExecutionSession(registration.deviceId, plan.session.executionSessionId, host.newIdempotencyKey("session-revoke-selection-change"));
      } catch (error) {
        // A session the service says is gone is as good as revoked.
        if (fateOf({ kind: "session" }, "connect", { failure: error }, Date.now()) === "keep") throw error;
      }
      const next = withoutKind(registration, plan.session.connectorKind);
      delete next.activeSession;
      store(next);
      plan = { decision: "new" };
    }

    let key: string | null = null;
    let expected: string | null = null;
    switch (plan.decision) {
      case "resume_active":
        key = plan.sessionOpenKey;
        expected = plan.executionSessionId;
        break;
      case "resume_pending":
      case "resume_legacy":
        key = plan.sessionOpenKey;
        break;
      case "pending_selection_conflict":
        fail(`PENDING_SESSION_REQUIRES_${plan.connectorKind.toUpperCase()}_${upperModel(plan.requestedModelIdentifier)}`);
      case "legacy_connector_conflict":
        fail(`LEGACY_SESSION_REQUIRES_${plan.connectorKind.toUpperCase()}`);
      default:
        break;
    }

    await native.connectorPreflight(kind, model);
    let receipt: CapabilityReceipt | null = null;
    if (plan.decision === "new") {
      receipt = await native.connectorCapabilityCheck(kind, model, assurance);
      host.capabilityReceipt = receipt;
    }
    const beginOpen = () => {
      const fresh = host.newIdempotencyKey("session-open");
      store({ ...registration, pendingSessionOpen: { connectorKind: kind, requestedModelIdentifier: model, sessionOpenKey: fresh } });
      return fresh;
    };
    if (key === null) key = beginOpen();

    let opened: ExecutionSessionResponse;
    try {
      opened = await sessions.openExecutionSession(registration.deviceId, kind, model, key);
    } catch (error) {
      if (error instanceof ServiceError && error.status === 409) {
        // Kept for a later replay; a revoke of the device ends it when it never comes.
        this.note = OPEN_REFUSED_TEXT;
        fail("SESSION_OPEN_SELECTION_RECOVERY_REQUIRED");
      }
      const resumed = plan.decision === "resume_active" || plan.decision === "resume_pending" || plan.decision === "resume_legacy";
      // A revoked device gets no new session: the capability check would pay a provider
      // call for nothing.
      const revoked = error instanceof ServiceError && error.status === 403;
      if (!resumed || revoked || fateOf({ kind: "session" }, "connect", { failure: error }, Date.now()) === "keep") throw error;
      // The session the key opened is gone, or can no longer be resumed: prove the model
      // again and open a new one.
      receipt = await native.connectorCapabilityCheck(kind, model, assurance);
      host.capabilityReceipt = receipt;
      store(withoutSession(registration, kind));
      expected = null;
      key = beginOpen();
      opened = await sessions.openExecutionSession(registration.deviceId, kind, model, key);
    }

    const session = opened.execution_session_id;
    try {
      const fits =
        (expected === null || session === expected) &&
        opened.requested_model_identifier === model &&
        (receipt === null ||
          (receipt.requested_model_identifier === opened.requested_model_identifier && receipt.model_assurance === opened.model_assurance)) &&
        (saved === null || saved.modelAssurance === opened.model_assurance);
      if (!fits) fail("CONNECTOR_SESSION_BINDING_INVALID");
      host.selectedModel = opened.requested_model_identifier;
      host.modelAssurance = opened.model_assurance;
      host.catalogueVersion = saved?.catalogueVersion ?? opened.catalogue_version;
      const next = withoutSession(registration, kind);
      next.activeSession = {
        executionSessionId: session,
        connectorKind: kind,
        requestedModelIdentifier: opened.requested_model_identifier,
        sessionOpenKey: key,
        modelAssurance: opened.model_assurance,
        catalogueVersion: opened.catalogue_version,
      };
      store(next);
    } catch (failure) {
      let cleanup: unknown = failure;
      try {
        await sessions.revokeExecutionSession(registration.deviceId, session, host.newIdempotencyKey("session-revoke-activation-failed"));
      } catch (error) {
        if (fateOf({ kind: "session" }, "connect", { failure: error }, Date.now()) === "keep") cleanup = new Error("CONNECTOR_SESSION_ACTIVATION_CLEANUP_FAILED");
      }
      store(withoutSession(registration, kind));
      throw cleanup;
    }

    client.setExecutionSession(session);
    host.executionSession = session;
    host.activeKind = kind;
    host.lastKind = kind;
    this.startWorkers(runOf(session, host.modelAssurance, host.selectedModel));

    host.setConnectionStatus("Your enquiry");
    buttonById("revoke-device-button").hidden = false;
    field(connectorForm(), "apiKey").value = "";
    await host.enterEnquiry(epoch);
    host.refreshStatusLine();
  }

  private workerOptions(run: WorkerRun, signal: AbortSignal): WorkerOptionsBase {
    return {
      api: run.client,
      runtime: new ConnectorRuntime(),
      connectorKind: run.kind,
      requestedModelIdentifier: run.model,
      modelAssurance: run.assurance,
      deviceId: run.registration.deviceId,
      signingKeyId: run.registration.signingKeyId,
      executionSessionId: run.session,
      authenticatedUserId: run.userId,
      signal,
      openEnvelope: (ciphertextB64) => run.shell.openTaskEnvelope(ciphertextB64),
      signWithDeviceKey: (bytes) => run.shell.signWithDeviceKey(bytes),
      onEvent: (event) => this.host.handleWorkerEvent(event),
    };
  }

  private modelWorkerOptions(run: WorkerRun, signal: AbortSignal): ModelWorkerOptions {
    const identity = {
      userId: run.userId,
      deviceId: run.registration.deviceId,
      executionSessionId: run.session,
      signingKeyId: run.registration.signingKeyId,
      connectorKind: run.kind,
    };
    const deliveryStore = new CustomerDeliveryStore(deliveryTexts(this.host.storage), deliveryRecordKey(run.registrationKey, run.session), identity, new DeliveryCipher());
    return { ...this.workerOptions(run, signal), deliveryStore };
  }

  // Both workers under one abort handle: the first failure stops the other, and once
  // both have ended the stop procedure is queued behind whatever holds the queue.
  private startWorkers(run: WorkerRun): void {
    const host = this.host;
    const handle = new AbortController();
    let failure: { error: unknown } | null = null;
    const guarded = (start: () => Promise<unknown>) =>
      Promise.resolve()
        .then(start)
        .then(
          () => undefined,
          (error: unknown) => {
            if (handle.signal.aborted) return;
            failure = { error };
            handle.abort();
          },
        );
    host.workerAbort = handle;
    const running: Promise<void> = Promise.all([
      guarded(() => this.workers.runModelTurnWorker(this.modelWorkerOptions(run, handle.signal))),
      guarded(() => this.workers.runChannelWorker(this.workerOptions(run, handle.signal))),
    ]).then(() => {
      if (host.runningWorkers === running) host.runningWorkers = null;
      const ended = failure;
      if (ended === null) return;
      // A case follow may hold the queue until the case ends: it ends now, so the stop
      // runs at once, and neither a later poll nor a late answer draws over the
      // connector screen.
      host.stops.sessionEnded();
      void host.queue.run(() => this.stopConnectorAfterFailure(ended.error, handle, run.session)).catch((error) => host.showError(error));
    });
    host.runningWorkers = running;
  }

  async stopConnectorAfterFailure(failure: unknown, handle: AbortController, session: string): Promise<void> {
    const host = this.host;
    if (host.executionSession !== session) return;
    host.stops.sessionEnded();
    host.serviceClient?.setExecutionSession(null);
    host.executionSession = null;
    host.activeKind = null;
    if (host.workerAbort === handle) host.workerAbort = null;
    let cleanup: { error: unknown } | null = null;
    try {
      await native.closeCustomerRuntime();
    } catch (error) {
      cleanup = { error };
    }
    // The confirmation of the connection no longer holds.
    byId("connection-confirmation").hidden = true;
    host.setConnectionStatus(CONNECTOR_STOPPED_STATUS);
    host.showScreen("connector-panel");
    host.markStep("connector_setup");
    const text = host.errorText(failure);
    if (cleanup !== null) {
      host.showAlert(
        `The local connector stopped, but process cleanup was not confirmed (${host.errorText(cleanup.error)}). Close and reopen NORVA before activating it again. Your saved case and pending delivery are retained.`,
      );
    } else if (text === "connector_tool_action_rejected") {
      host.showSecurityAlarm(text);
    } else {
      host.showAlert(
        `The local connector stopped (${text}). Research cannot advance while it is disconnected. Saved replies are retained; reactivation does not guarantee recovery of an interrupted model session.`,
      );
    }
  }

  // ---- connection settings ----

  // A connection setting, busy from the click; one queued behind the Connect under way
  // (`behindConnect`) is busy from its own start, once that Connect has ended.
  async runConnectorAction(action: () => Promise<void>, behindConnect = false): Promise<void> {
    const host = this.host;
    if (host.connectorBusy && !behindConnect) return;
    if (!behindConnect) this.setBusy(true);
    try {
      await host.queue.run(async () => {
        this.setBusy(true);
        await action();
      });
    } catch (error) {
      this.actionFailed(error);
    } finally {
      this.setBusy(false);
    }
  }

  // A connection setting that failed: the setup line no longer speaks of a Connect.
  private actionFailed(error: unknown): void {
    setupStatus(ACTION_FAILED_TEXT);
    this.host.showError(error);
  }

  async connectCodex(): Promise<void> {
    if ((await this.codex.signIn()) !== "connected") fail("CODEX_LOGIN_FAILED");
    this.host.showAlert("ChatGPT / Codex is connected for NORVA.");
  }

  async checkCodexLogin(): Promise<void> {
    if ((await codexAuthStatus()) !== "connected") fail("CODEX_LOGIN_UNAVAILABLE");
    this.host.showAlert("ChatGPT / Codex login is active.");
  }

  // Takes the connection of a kind out of use before its credentials go. A kept
  // delivery does not stop it: it stays with its session for the next Connect, which
  // needs no key to deliver it. Gives what is to be said of what stayed or went.
  private async releaseConnector(kind: ConnectorKind): Promise<string> {
    const host = this.host;
    if (host.activeKind !== kind && !registrationUsesConnector(host.devices?.current ?? null, kind)) return "";
    const notes = await host.shutDownSession("release");
    host.setConnectionStatus(CONNECTOR_REQUIRED_STATUS);
    host.showScreen("connector-panel");
    host.markStep("connector_setup");
    const left = notes.kept !== null ? keptWithSessionText(notes.kept) : notes.sessionLeft !== null ? sessionLeftText(host.errorText(notes.sessionLeft.failure)) : null;
    return sentences(left, endedText(notes));
  }

  // The setup line after a removal: what the form offers now.
  private released(done: string, left: string): void {
    resetSetupStatus();
    this.host.showAlert(sentences(done, left));
  }

  async disconnectCodex(): Promise<void> {
    if (!this.host.confirm("Disconnect the NORVA Codex connector and remove its official login?")) return;
    const left = await this.releaseConnector("codex_subscription");
    await codexLogout();
    this.released("ChatGPT / Codex disconnected; NORVA-owned Codex metadata was removed.", left);
  }

  async removeApiKey(): Promise<void> {
    if (!this.host.confirm("Remove the OpenAI API key stored by the system keyring?")) return;
    const left = await this.releaseConnector("openai_api");
    await deleteOpenAiApiKey();
    field(connectorForm(), "apiKey").value = "";
    this.released("Stored OpenAI API key removed.", left);
  }

  // "Connection and model": the form preset to the connection in use, then the saved
  // case's selection, if any, over it.
  async openConnectorSettings(): Promise<void> {
    const host = this.host;
    if (host.connectorBusy) return;
    byId<HTMLDetailsElement>("workspace-settings").open = false;
    byId("connection-confirmation").hidden = true;
    const form = connectorForm();
    if (isConnectorKind(host.activeKind)) field(form, "connectorKind").value = host.activeKind;
    const kind = selectedKind();
    fillModelOptions(kind);
    field(form, "requestedModelIdentifier").value = host.selectedModel;
    adaptConnectorForm(kind);
    await host.restoreSavedSelection();
    host.showScreen("connector-panel");
    host.markStep("connector_setup");
  }
}

interface WorkerRun {
  client: ServiceClient;
  shell: DeviceShell;
  registration: DeviceRegistration;
  registrationKey: string;
  userId: string;
  kind: ConnectorKind;
  model: string;
  assurance: ModelAssurance;
  session: string;
}
