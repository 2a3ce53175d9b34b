// The top-level script of the window: start-up in a fixed order, sign-in and sign-out,
// one screen at a time, every failure in the alert line, the user's actions one at a
// time, and the close of the window through the application's own shutdown.
import { CLOSE_REFRESH_GRACE_MS, newIdempotencyKey, ServiceClient } from "../api/client";
import { ServiceError } from "../api/errors";
import { deleteDeviceCredentials, DeviceShell } from "../bridge/bridges";
import * as native from "../bridge/native";
import type { DeploymentConfig } from "../bridge/native";
import { onCloseRequested } from "../bridge/window";
import { referenceModelIdentifier } from "../contract";
import { AccountScreens, isAccountSetupAnswer, NO_ACCOUNT_CODE } from "../account/screens";
import { CaseFlow } from "../cases/flow";
import { removeCaseWorkspace } from "../cases/workspace";
import { hasStoredDelivery } from "../delivery/storage";
import { deliveryRecordKey } from "../delivery/store";
import { ConnectFlow, CONNECTOR_STOPPED_STATUS, type ExecutionSelection, type SavedSelection } from "../connect/connect-flow";
import { adaptConnectorForm, fillModelOptions, resetSetupStatus } from "../connect/form";
import type { AccountApi, AccountConfiguration, AuthClientPort } from "../account/types";
import type { TextStorage } from "../account/bootstrap";
import { byId, buttonById, field, formById, onSubmit, setFormEnabled } from "../ui/dom";
import * as alertLine from "../ui/alert";
import { ActionQueue } from "./action-queue";
import { refreshSessionOrEnd } from "./auth-client";
import type { WorkerEvent } from "../workers/events";
import type { ControllerContext, ControllerServices, DevicePort, ScreenId, ShutdownAsker, ShutdownNotes } from "./context";
import { SCREENS } from "./context";
import { CALL_IN_PROGRESS_TEXT, endFailedJourney, errorText, KEYRING_UNAVAILABLE_AT_START_TEXT } from "./errors";
import { caseWorkspaceKey, connectionSummary } from "./status";
import { StopRules, type StopKind } from "./stop-rules";
import { keptDeliveryStops, keptResultOf, readAnswer, unclosedSessionStops } from "../kept/rules";
import {
  DEVICE_SET_ASIDE_TEXT,
  endedText,
  keptAtRevokeText,
  keptDeliveryText,
  sentences,
  sessionLeftText,
  UNDELIVERED_REPLY_TEXT,
} from "./record-texts";
import { authStorageFailure, isCredentialStoreUnavailable } from "../bridge/credential-store";
import type { DeliverySettlement } from "../workers";

export { UNDELIVERED_REPLY_TEXT };

export const CLOSING_TEXT = "NORVA is finishing any active model task before closing.";
export const SIGNING_OUT_TEXT = "NORVA is finishing any active model task before signing out.";
export const SESSION_ENDED_TEXT = "Your NORVA session ended. Sign in again to continue safely.";
export const SIGN_OUT_AGAIN = "sign out again";
export const REVOKE_AGAIN = "revoke this device again";

// What the page says when the shutdown of a session failed after it had stopped the
// workers: nothing moves the research on until the user connects again.
export function stoppedSessionText(code: string, retry: string): string {
  return `The local connector stopped, but the session could not be closed (${code}). Research is interrupted: connect again to continue and to finish any saved delivery, or ${retry}.`;
}

// What the page says after a sign-out whose session the service refused for good to
// close: the user is signed out of this computer all the same.
export function keptSessionText(code: string): string {
  return `Signed out. ${sessionLeftText(code)}`;
}

function fail(code: string): never {
  throw new Error(code);
}

function noNotes(): ShutdownNotes {
  return { kept: null, ended: null, sessionLeft: null };
}


export class Controller implements ControllerContext {
  readonly queue = new ActionQueue();
  readonly storage: TextStorage;
  private readonly services: ControllerServices;

  deployment: DeploymentConfig | null = null;
  auth: AuthClientPort | null = null;
  serviceClient: ServiceClient | null = null;
  accountApi: AccountApi | null = null;
  accountConfiguration: AccountConfiguration | null = null;
  shell: DeviceShell | null = null;
  devices: DevicePort | null = null;
  private readonly account: AccountScreens;
  readonly cases: CaseFlow;
  readonly connect: ConnectFlow;

  activeKind: string | null = null;
  lastKind: string | null = null;
  selectedModel: string = referenceModelIdentifier;
  modelAssurance: "reference" | "experimental" = "reference";
  catalogueVersion = "unavailable";
  capabilityReceipt: unknown = null;
  executionSession: string | null = null;
  workerAbort: AbortController | null = null;
  runningWorkers: Promise<unknown> | null = null;
  caseWorkspaceKey: string | null = null;
  private handlingSignOutNotice = false;
  private userSignOut = false;
  // Sign-ins under way that read "AUTHENTICATION_REQUIRED" as an account to set up.
  private setupReadings = 0;
  // A start-up failed for a signed-in user: sign-out is offered, nothing that needs a
  // completed sign-in is.
  private signInFailed = false;
  private closeHandlerInstalled = false;
  connectorBusy = false;
  journeyFlag = false;
  private closing = false;
  // The session epoch, the follow, the stops pending and what they decide.
  readonly stops = new StopRules(() => this.researchRunning());
  private alertsShown = 0;

  constructor(services: ControllerServices, storage: TextStorage) {
    this.services = services;
    this.storage = storage;
    this.account = new AccountScreens(this);
    this.cases = new CaseFlow(this);
    this.connect = new ConnectFlow(this, services.workers);
  }

  // ---- display ----

  private alertTarget(): alertLine.AlertTarget {
    return { alert: byId("alert"), confirmation: byId("connection-confirmation") };
  }

  showAlert(text = ""): void {
    this.alertsShown += 1;
    alertLine.showAlert(this.alertTarget(), text);
  }

  showError(failure: unknown): void {
    this.alertsShown += 1;
    alertLine.showError(this.alertTarget(), failure);
  }

  showSecurityAlarm(code: string): void {
    this.alertsShown += 1;
    alertLine.showSecurityAlarm(this.alertTarget(), code);
  }

  alertMark(): number {
    return this.alertsShown;
  }

  // Clears the alert line unless something was shown in it after the mark.
  clearAlert(mark: number): void {
    if (this.alertsShown === mark) this.showAlert();
  }

  errorText(failure: unknown): string {
    return errorText(failure);
  }

  confirm(question: string): boolean {
    return window.confirm(question);
  }

  setConnectionStatus(text: string): void {
    byId("connection-status").textContent = text;
  }

  showScreen(panel: ScreenId): void {
    // The connector screen shown anew (a sign-in, a stop, a removal, a revoke): the
    // progress or failure of a Connect that is over no longer holds under the form.
    if (panel === "connector-panel" && !this.connectorBusy) resetSetupStatus();
    for (const id of SCREENS) byId(id).hidden = id !== panel;
    const previous = document.body.dataset.screen;
    document.body.dataset.screen = panel;
    if (previous !== panel) byId("main-area").scrollTop = 0;
    this.refreshStatusLine();
  }

  shownScreen(): ScreenId | null {
    const shown = document.body.dataset.screen;
    return SCREENS.find((id) => id === shown) ?? null;
  }

  markStep(step: string): void {
    const list = byId("journey-steps");
    if (step === "sign_in" || step === "connector_setup" || step === "capability_check") {
      const active = step === "capability_check" ? "connector_setup" : step;
      const items = [
        ["sign_in", "Sign in"],
        ["connector_setup", "Connect your account"],
      ].map(([id, label]) => {
        const item = document.createElement("li");
        item.dataset.step = id!;
        item.textContent = label!;
        if (id === active) item.classList.add("active");
        return item;
      });
      list.replaceChildren(...items);
      return;
    }
    const mapped = this.memoWorkflowEnabled() ? (STEP_MAP[step] ?? step) : step;
    for (const item of Array.from(list.children) as HTMLElement[]) {
      if (item.dataset.step === mapped) {
        item.classList.add("active");
        item.setAttribute("aria-current", "step");
      } else {
        item.classList.remove("active");
        item.removeAttribute("aria-current");
      }
    }
  }

  memoWorkflowEnabled(): boolean {
    return this.accountConfiguration?.max_owner_memo_enabled === true;
  }

  refreshStatusLine(): void {
    const connected = this.executionSession !== null && this.workerAbort !== null && !this.workerAbort.signal.aborted;
    byId("execution-summary").textContent = connectionSummary(this.activeKind ?? this.lastKind, this.selectedModel, this.modelAssurance === "experimental", connected);
    const manage = buttonById("manage-connection-button");
    // Without an account yet there is no connection to manage: the setup, like a failed
    // start-up, offers only "Sign out".
    manage.hidden = buttonById("sign-out-button").hidden || this.account.setupPending() || this.signInFailed;
    manage.disabled = this.executionSession !== null && this.cases.openCaseView();
    buttonById("return-to-enquiry-button").hidden = this.executionSession === null;
  }

  newIdempotencyKey(purpose: string): string {
    return newIdempotencyKey(purpose);
  }

  // Research moves on only while a session is attached and its workers run.
  researchRunning(): boolean {
    return this.executionSession !== null && this.workerAbort !== null && !this.workerAbort.signal.aborted;
  }

  // Before a close, a sign-out, a revoke, a removal of the connection's credentials or
  // an expired session is queued (the rules end any case follow and a Connect's
  // delivery retries). A Codex browser sign-in (which may wait ten minutes for the
  // browser) would keep a stop that ends the session waiting, so it is cancelled. Gives
  // the function to call when the stop has settled: an enquiry it put off opens then,
  // and after a stop the user may decline, the case on the screen is followed again
  // while its session runs.
  requestStop(kind: StopKind): () => void {
    const stop = this.stops.stopAsked(kind);
    if (stop.endsSession) void this.connect.codex.cancelForShutdown();
    return () => {
      const epoch = stop.settle();
      // Through the queue, as the activation would have opened it.
      if (epoch !== null) void this.queue.run(() => this.enterEnquiry(epoch)).catch((error) => this.showError(error));
      if (!stop.endsSession) this.cases.resumeFollow();
    };
  }

  // ---- start-up ----

  attachListeners(): void {
    onSubmit("sign-in-form", (form) => this.submitForm(form, () => this.passwordSignIn(form)));
    buttonById("sign-out-button").addEventListener("click", () => {
      this.closeSettingsMenu();
      const settled = this.requestStop("sign-out");
      void this.queue
        .run(() => this.signOut())
        .catch((error) => this.showError(error))
        .finally(settled);
    });
    buttonById("revoke-device-button").addEventListener("click", () => {
      this.closeSettingsMenu();
      // Asked inside the queue; a follow that holds the queue would keep the question away.
      const settled = this.requestStop("revoke");
      void this.queue
        .run(() => this.revokeThisDevice())
        .catch((error) => this.showError(error))
        .finally(settled);
    });
    this.account.attachListeners();
    this.cases.attachListeners();
    this.connect.attachListeners();
    window.addEventListener("pagehide", () => this.workerAbort?.abort());
  }

  closeSettingsMenu(): void {
    byId<HTMLDetailsElement>("workspace-settings").open = false;
  }

  // A form submit through the queue with its controls disabled and the alert cleared.
  submitForm(form: HTMLFormElement, action: () => Promise<void>): void {
    setFormEnabled(form, false);
    this.showAlert();
    void this.queue
      .run(action)
      .catch((error) => this.showError(error))
      .finally(() => setFormEnabled(form, true));
  }

  async startUp(): Promise<void> {
    let signedIn = false;
    try {
      this.journeyFlag = (await native.journeyModeRequested()) === true;
      const journey = await native.journeyConfig();
      if (journey !== null) fail("LEGACY_JOURNEY_NOT_CUSTOMER_PRODUCT");
      this.configureClients(await native.deploymentConfig());
      document.documentElement.dataset.bridge = "ready";
      this.watchSignedOut();
      try {
        await this.account.loadAccountConfiguration();
      } catch {
        this.account.accountConfigurationUnavailable();
      }
      const session = await this.readSession();
      if (session) {
        signedIn = true;
        try {
          await this.signInOrSetUp(session.user.id, true);
        } catch (error) {
          if (!(await this.storedSessionEnded(error))) throw error;
          // Its signed-out notice, queued when the session ended, shows the sign-in screen.
          await this.queue.run(async () => {});
        }
      } else {
        this.setConnectionStatus("Not connected");
        this.showScreen("sign-in-panel");
        this.markStep("sign_in");
        buttonById("sign-out-button").hidden = true;
        this.refreshStatusLine();
      }
      await this.installCloseHandler();
      document.documentElement.dataset.startup = "done";
    } catch (error) {
      document.documentElement.dataset.bridge = "ready";
      document.documentElement.dataset.startup = "failed";
      this.showError(isCredentialStoreUnavailable(error) ? KEYRING_UNAVAILABLE_AT_START_TEXT : error);
      // A failure that comes again at every start would leave a signed-in user no way
      // on: sign-out is offered beside it, and a sign-in after it starts afresh.
      if (signedIn && !this.journeyFlag) {
        this.signInFailed = true;
        buttonById("sign-out-button").hidden = false;
        this.refreshStatusLine();
      }
      await endFailedJourney(error, this.journeyFlag, {
        recordJourneyFailure: native.recordJourneyFailure,
        journeyCleanup: () => this.journeyCleanup(),
        closeRecordedJourney: native.closeRecordedJourney,
      });
    }
  }

  configureClients(config: DeploymentConfig): void {
    this.deployment = config;
    const auth = this.services.createAuthClient(config);
    this.auth = auth;
    this.shell = new DeviceShell(() => this.accessToken());
    // A 401 to the user's token asks the authentication client whether the session still holds.
    this.serviceClient = new ServiceClient(config.serviceOrigin, this.shell, undefined, {
      refresh: () => refreshSessionOrEnd(auth),
      onTokenRefused: (code) => {
        const rule = this.stops.onTokenRefused(this.queue.running);
        // Where a sign-in reads the refusal as an account to set up, the setup comes at
        // once: the refresh runs on, and a refused one ends the session as ever.
        return code === NO_ACCOUNT_CODE && this.readsAccountSetup() ? { ...rule, wait: false } : rule;
      },
    });
    this.accountApi = this.services.createAccountApi(this.serviceClient, this.shell);
    this.devices = this.services.createDevices(this.serviceClient, this.shell, config);
  }

  private async accessToken(): Promise<string> {
    const session = await this.readSession();
    if (!session || typeof session.access_token !== "string" || session.access_token === "") fail("AUTH_SESSION_UNAVAILABLE");
    return session.access_token;
  }

  // The service refused the stored session's token and the refresh that followed ended
  // the session: the user signs in again rather than meeting a failed start-up.
  private async storedSessionEnded(error: unknown): Promise<boolean> {
    if (!(error instanceof ServiceError) || error.status !== 401) return false;
    try {
      return (await this.readSession()) === null;
    } catch {
      return false;
    }
  }

  private async readSession() {
    if (!this.auth) fail("AUTH_CLIENT_UNAVAILABLE");
    let reply;
    try {
      reply = await this.auth.getSession();
    } catch (error) {
      // A stored sign-in behind a locked keyring is neither there nor gone.
      fail(authStorageFailure(error, "AUTH_SESSION_UNAVAILABLE"));
    }
    if (reply.error) fail("AUTH_SESSION_UNAVAILABLE");
    return reply.data.session;
  }

  // The page runs on once the user has signed out (or the session ended), also after a
  // failed start-up, which installed no close handler: a window close then shuts down
  // whatever a later sign-in starts. Journey mode keeps the framework's own close.
  private async closeHandlerOnceSignedOut(): Promise<void> {
    if (!this.journeyFlag) await this.installCloseHandler();
  }

  private watchSignedOut(): void {
    this.auth?.onAuthStateChange((event) => {
      if (event !== "SIGNED_OUT" || this.userSignOut || this.handlingSignOutNotice) return;
      this.handlingSignOutNotice = true;
      const settled = this.requestStop("notice");
      void this.queue
        .run(async () => {
          await this.shutDownSession().catch(() => {});
          this.resetSignedInState();
          this.account.resetSignInPanel();
          this.showSignedOut("Session expired");
          this.showAlert(SESSION_ENDED_TEXT);
          await this.closeHandlerOnceSignedOut();
        })
        .catch((error) => this.showError(error))
        .finally(() => {
          settled();
          this.handlingSignOutNotice = false;
        });
    });
  }

  private showSignedOut(status: string): void {
    this.setConnectionStatus(status);
    buttonById("sign-out-button").hidden = true;
    buttonById("revoke-device-button").hidden = true;
    this.showScreen("sign-in-panel");
    this.markStep("sign_in");
  }

  private async journeyCleanup(): Promise<void> {
    const quietly = async (step: () => unknown) => {
      try {
        await step();
      } catch {
        // Each step of the clean-up runs whatever the one before it did.
      }
    };
    const registration = this.devices?.current ?? null;
    const key = this.devices?.currentKey ?? null;
    const workspaceKey = this.caseWorkspaceKey;
    await quietly(() => this.shutDownSession());
    if (this.serviceClient && this.devices && registration) {
      const devices = this.devices;
      await quietly(() => devices.revokeDevice(registration.deviceId, "recorded Windows journey failed", this.newIdempotencyKey("journey-failed-device-revoke")));
      await quietly(() => deleteDeviceCredentials(registration.deviceScope));
    }
    if (key !== null) await quietly(() => this.storage.removeItem(key));
    if (workspaceKey !== null) await quietly(() => removeCaseWorkspace(this.storage, workspaceKey));
    await quietly(() => this.serviceClient?.setExecutionSession(null));
    await quietly(() => this.shell?.setDeviceScope(null));
    this.devices?.forget();
    this.activeKind = null;
    this.executionSession = null;
    await quietly(() => this.signOutLocally());
  }

  // ---- sign-in ----

  async completeSignIn(userId: string, restoreSelection = true): Promise<void> {
    if (!this.deployment || !this.serviceClient) fail("configuration required");
    this.userSignOut = false;
    await this.account.sendPendingBootstrap(userId);
    await this.serviceClient.assertBackendContractCompatible();
    if (!this.accountApi) fail("configuration required");
    const status = await this.accountApi.accountStatus();
    this.account.showAccountStatus(status);
    this.caseWorkspaceKey = `${caseWorkspaceKey(this.deployment.serviceOrigin, this.deployment.supabaseUrl, userId)}:agentic-memo-max-owner-v2`;
    this.setConnectionStatus("Signed in");
    buttonById("sign-out-button").hidden = false;
    if (this.accountConfiguration?.enabled === true) await this.account.loadAccountPanel(status);
    const registration = this.devices ? await this.devices.restoreDeviceRegistration(userId) : null;
    // A registration whose keys the keyring no longer has was set aside: the user learns
    // that the next Connect enrols this computer again.
    const setAside = (this.devices?.setAside ?? null) !== null;
    buttonById("revoke-device-button").hidden = registration === null;
    this.showScreen("connector-panel");
    this.markStep("connector_setup");
    const text = sentences(setAside ? DEVICE_SET_ASIDE_TEXT : null, restoreSelection ? this.savedSelectionText() : null);
    if (text !== "") this.showAlert(text);
  }

  async restoreSavedSelection(): Promise<void> {
    const text = this.savedSelectionText();
    if (text !== null) this.showAlert(text);
  }

  // Presets the connector form to the saved case's selection; gives what to say of it.
  private savedSelectionText(): string | null {
    return this.cases.restoreSavedSelection((kind) => this.prepareConnectorForm(kind));
  }

  // A selection that differs from the saved case's connection is refused.
  requireSavedSelection(selection: ExecutionSelection): SavedSelection | null {
    return this.cases.requireSavedSelection(selection);
  }

  // Adapts the connector form to a kind and refills its model list.
  prepareConnectorForm(kind: string): void {
    fillModelOptions(kind);
    adaptConnectorForm(kind);
  }

  // After an activation: the stored active case is followed again, else the question.
  // Nothing of it once the session of `epoch` has ended; a stop asked for before or
  // while it opens puts it off until the stop has settled.
  async enterEnquiry(epoch: number): Promise<void> {
    if (this.stops.enquiryReached(epoch) !== "open") return;
    if (!(await this.cases.openEnquiry())) {
      this.stops.enquiryCutShort(epoch);
      return;
    }
    this.refreshStatusLine();
  }

  // A sign-in under way reads "AUTHENTICATION_REQUIRED" as an account to set up.
  private readsAccountSetup(): boolean {
    return this.setupReadings > 0 && this.accountConfiguration?.enabled === true;
  }

  async signInOrSetUp(userId: string, restoreSelection = true): Promise<boolean> {
    this.setupReadings += 1;
    try {
      await this.completeSignIn(userId, restoreSelection);
    } catch (error) {
      if (!isAccountSetupAnswer(error) || this.accountConfiguration?.enabled !== true) throw error;
      this.account.showAccountSetup(userId);
      return false;
    } finally {
      this.setupReadings -= 1;
    }
    // Signed in although the account details sent were refused: the user learns why.
    const refused = this.account.takeBootstrapRefusal(userId);
    if (refused) this.showError(refused.refusal);
    return true;
  }

  private async passwordSignIn(form: HTMLFormElement): Promise<void> {
    if (!this.auth) fail("AUTH_CLIENT_UNAVAILABLE");
    const email = field(form, "email").value;
    const password = field(form, "password").value;
    let reply;
    try {
      reply = await this.auth.signInWithPassword({ email, password });
    } catch (error) {
      // Signed in at the service, but the session could not be kept.
      fail(authStorageFailure(error, "SIGN_IN_FAILED"));
    }
    if (reply.error || !reply.data.session) fail("SIGN_IN_FAILED");
    // The password has done its work; it does not stay in the page.
    field(form, "password").value = "";
    await this.signInOrSetUp(reply.data.session.user.id, true);
  }

  // ---- session shutdown, sign-out, revoke ----

  // What the last shutdown of a user's action (a sign-out, a revoke, a removal, a
  // Connect) did with what the session left behind; the action tells the user.
  private shutdownNotes: ShutdownNotes = noNotes();

  // Stops the workers (a delivery they were reporting stays in its record) and closes
  // the session. A stored delivery of the session is first settled as far as `asker`
  // may (the record rules): a close and the signed-out notice ask the service nothing, a
  // sign-out, a removal and a revoke ask only for its status, and a Connect that
  // changes the connection delivers it. Where it stays, a sign-out, a removal, a close
  // or the notice go on and leave it with its session for the next Connect; a Connect
  // stops, saying until when it is kept, and a revoke stops until it is delivered or
  // its deadline has passed. A session the service does not close stops what the rules
  // say it stops: a sign-out or a removal only when the next try may be answered
  // otherwise (else it stays recorded), a revoke not when the device's revoke ends it.
  // Gives what the shutdown left behind or let go.
  async shutDownSession(asker: ShutdownAsker = "shutdown"): Promise<ShutdownNotes> {
    const notes = noNotes();
    if (asker !== "shutdown") this.shutdownNotes = notes;
    // No case is followed, and no late answer is shown, for a session that is going away.
    this.stops.sessionEnded();
    const abort = this.workerAbort;
    abort?.abort();
    if (this.runningWorkers) await this.runningWorkers.catch(() => {});
    this.workerAbort = null;
    this.runningWorkers = null;
    try {
      await native.closeCustomerRuntime();
      const registration = this.devices?.current ?? null;
      const key = this.devices?.currentKey ?? null;
      const active = registration?.activeSession;
      if (active && key !== null && (await hasStoredDelivery(this.storage, deliveryRecordKey(key, active.executionSessionId)))) {
        const settled = await this.settleStoredDelivery(asker);
        if (settled === null || settled.outcome === "kept") {
          notes.kept = keptResultOf(settled);
          // Left with its session for the next Connect, which delivers it or lets it go.
          if (!keptDeliveryStops(asker)) return notes;
          // A revoke: a Connect that changes the connection has stopped already, in words.
          fail("CUSTOMER_DELIVERY_PENDING");
        }
        if (settled.outcome === "ended") notes.ended = { why: settled.why, replyLost: settled.replyLost };
      }
      const needsShutdown = registration !== null || this.executionSession !== null;
      if (needsShutdown) {
        try {
          if (!this.serviceClient || !this.devices || registration === null || key === null) fail("EXECUTION_SESSION_SHUTDOWN_UNAVAILABLE");
          await this.devices.closeExecutionSession(this.executionSession, this.activeKind);
        } catch (error) {
          if (unclosedSessionStops(asker, error)) throw error;
          notes.sessionLeft = { failure: error };
        }
      }
      return notes;
    } finally {
      // The workers are stopped whatever the service said. A session that could not be
      // closed stays the registration's active session, so that connecting again resumes
      // it and first finishes a stored delivery; the page no longer uses it.
      this.serviceClient?.setExecutionSession(null);
      this.executionSession = null;
      this.activeKind = null;
      this.refreshStatusLine();
    }
  }

  // The stored delivery settled as far as `asker` may; null where nothing is asked (a
  // close, the notice). A stop's question that fails keeps the record (its deadline
  // unknown); a Connect that changes the connection delivers first and stops where the
  // result stays.
  private async settleStoredDelivery(asker: ShutdownAsker): Promise<DeliverySettlement | null> {
    if (asker === "shutdown") return null;
    if (asker === "switch") return this.connect.settleBeforeSwitch();
    try {
      return await this.connect.settleStoredDelivery(asker);
    } catch {
      return null;
    }
  }

  // A sign-out or revoke whose shutdown failed: as after a worker failure, the
  // connector screen, with the failure and the ways on in the alert.
  private showStoppedSession(failure: unknown, retry: string): void {
    byId("connection-confirmation").hidden = true;
    this.setConnectionStatus(CONNECTOR_STOPPED_STATUS);
    this.showScreen("connector-panel");
    this.markStep("connector_setup");
    const notes = this.shutdownNotes;
    const kept = notes.kept !== null && notes.kept.until !== null ? keptAtRevokeText(notes.kept) : null;
    this.showAlert(sentences(stoppedSessionText(this.errorText(failure), retry), endedText(notes), kept));
  }

  async signOutLocally(): Promise<void> {
    if (!this.auth) fail("AUTH_CLIENT_UNAVAILABLE");
    let reply;
    try {
      reply = await this.auth.signOut({ scope: "local" });
    } catch (error) {
      // A keyring that cannot be reached has deleted nothing: the user unlocks it and
      // signs out again.
      fail(authStorageFailure(error, "SIGN_OUT_FAILED"));
    }
    if (reply.error) fail(authStorageFailure(reply.error, "SIGN_OUT_FAILED"));
    let session;
    try {
      session = await this.readSession();
    } catch (error) {
      fail(authStorageFailure(error, "SIGN_OUT_NOT_CONFIRMED"));
    }
    if (session) fail("SIGN_OUT_NOT_CONFIRMED");
  }

  async signOut(): Promise<void> {
    // A provider call under way is waited for; the user is told so meanwhile.
    if (this.runningWorkers !== null) this.showAlert(SIGNING_OUT_TEXT);
    let notes: ShutdownNotes;
    try {
      notes = await this.shutDownSession("sign-out");
    } catch (error) {
      // Only what may answer otherwise on the next try (an outage, the runtime's
      // clean-up) keeps the user signed in; the workers are stopped.
      this.showStoppedSession(error, SIGN_OUT_AGAIN);
      return;
    }
    this.userSignOut = true;
    try {
      await this.signOutLocally();
    } catch (error) {
      this.userSignOut = false;
      throw error;
    }
    this.resetSignedInState();
    this.account.resetSignInPanel();
    this.showSignedOut("Not connected");
    const left = notes.kept !== null ? keptDeliveryText(notes.kept) : notes.sessionLeft !== null ? keptSessionText(this.errorText(notes.sessionLeft.failure)) : null;
    // What the page said of the session just left no longer holds: the line is cleared
    // unless there is something to say of what stays behind.
    this.showAlert(sentences(left, endedText(notes)));
    await this.closeHandlerOnceSignedOut();
  }

  resetSignedInState(): void {
    this.stops.sessionEnded();
    this.signInFailed = false;
    this.serviceClient?.setExecutionSession(null);
    this.shell?.setDeviceScope(null);
    this.activeKind = null;
    this.lastKind = null;
    byId("connection-confirmation").hidden = true;
    this.selectedModel = referenceModelIdentifier;
    this.modelAssurance = "reference";
    this.catalogueVersion = "unavailable";
    this.capabilityReceipt = null;
    this.devices?.forget();
    this.executionSession = null;
    this.workerAbort = null;
    this.runningWorkers = null;
    this.caseWorkspaceKey = null;
    field(formById("connector-form"), "apiKey").value = "";
    byId("case-result").replaceChildren();
    this.cases.forget();
    this.account.resetAccountPanel();
    this.refreshStatusLine();
  }

  async revokeThisDevice(): Promise<void> {
    const registration = this.devices?.current ?? null;
    if (!this.serviceClient || !this.devices || !registration) fail("DEVICE_REGISTRATION_UNAVAILABLE");
    if (!this.confirm("Revoke this device and remove its local keys? This cannot be undone.")) return;
    try {
      // A session, or a begun open, that the service refuses for good to close does not
      // stop it: the device's revoke ends every session of the device.
      await this.shutDownSession("revoke");
    } catch (error) {
      this.showStoppedSession(error, REVOKE_AGAIN);
      return;
    }
    try {
      await this.devices.revokeDevice(registration.deviceId, "revoked by desktop user", this.newIdempotencyKey("device-revoke"));
    } catch (error) {
      // A device the service no longer knows, or has revoked already, is revoked.
      if (readAnswer(error, true) !== "gone") throw error;
    }
    try {
      await deleteDeviceCredentials(registration.deviceScope);
    } catch {
      fail("DEVICE_REVOKED_LOCAL_CREDENTIAL_DELETE_FAILED");
    }
    const key = this.devices.currentKey;
    if (key !== null) this.storage.removeItem(key);
    this.serviceClient.setExecutionSession(null);
    this.shell?.setDeviceScope(null);
    this.devices.forget();
    this.executionSession = null;
    byId("connection-confirmation").hidden = true;
    buttonById("revoke-device-button").hidden = true;
    buttonById("return-to-enquiry-button").hidden = true;
    this.setConnectionStatus("Signed in · device revoked");
    this.showScreen("connector-panel");
    this.markStep("connector_setup");
    this.showAlert(sentences("Device revoked and local device keys removed.", endedText(this.shutdownNotes)));
  }

  // ---- worker events ----

  handleWorkerEvent(event: WorkerEvent): void {
    if (this.memoWorkflowEnabled() && (event.type === "claimed" || event.type === "completed")) {
      this.setConnectionStatus(this.cases.currentCaseHeading() ?? "Processing your enquiry");
      this.refreshStatusLine();
      return;
    }
    if (event.type === "claimed") {
      this.setConnectionStatus("Research in progress");
      this.showAlert("NORVA is securely researching your question. This may take several minutes.");
      this.markStep("progress");
    } else if (event.type === "completed") {
      this.setConnectionStatus("Processing your enquiry");
      this.refreshStatusLine();
    } else if (event.type === "waiting") {
      this.showAlert(CALL_IN_PROGRESS_TEXT);
    } else if (event.type === "failed" && event.taskId !== undefined) {
      if (event.code === "connector_tool_action_rejected") this.showSecurityAlarm(event.code);
      else this.showAlert(`Local execution stopped safely: ${this.errorText(event.code)}`);
    }
  }

  // ---- window close ----

  // Installs the close handler once; later calls do nothing.
  async installCloseHandler(): Promise<void> {
    if (this.closeHandlerInstalled) return;
    this.closeHandlerInstalled = true;
    try {
      await onCloseRequested((event) => {
        event.preventDefault();
        if (this.closing) return;
        this.closing = true;
        this.showAlert(CLOSING_TEXT);
        // Neither a case that waits for the service nor a browser sign-in holds the window open.
        const settled = this.requestStop("close");
        void this.queue
          .run(async () => {
            // Said again: an action that the close stopped may have shown its own end
            // meanwhile, and a provider call under way is still waited for.
            this.showAlert(CLOSING_TEXT);
            try {
              await this.shutDownSession();
            } catch (error) {
              this.showError(error);
            }
            // A refresh that is about to store a rotated session is let finish, briefly.
            await this.serviceClient?.refreshSettled(CLOSE_REFRESH_GRACE_MS);
            await native.closeInteractiveApp();
          })
          .catch((error) => this.showError(error))
          .finally(() => {
            settled();
            this.closing = false;
          });
      });
    } catch (error) {
      this.showError(error);
    }
  }
}

const STEP_MAP: Record<string, string> = {
  case_entry: "question",
  clarification: "question",
  progress: "research",
  memorandum: "memo",
};
