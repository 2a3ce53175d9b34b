// A research case from the question to the memorandum: create it, follow it by polling,
// answer the intake and confirm its summary, show progress, the terminal states and the
// memorandum, report once that the memorandum was shown, and copy it to the clipboard.
import type { AccountConfiguration } from "../account/types";
import type { TextStorage } from "../account/bootstrap";
import { ResearchCasesApi } from "../api/cases";
import type { ServiceClient } from "../api/client";
import { isNotThere } from "../api/errors";
import type { ActionQueue } from "../controller/action-queue";
import type { ScreenId } from "../controller/context";
import type { StopRules } from "../controller/stop-rules";
import { abortableWait } from "../controller/wait";
import { plainCanonicalJson, sha256Hex } from "../encoding/canonical";
import { byId, buttonById, field, formById, onSubmit } from "../ui/dom";
import {
  buildConfirmation,
  type CaseRecord,
  type CaseView,
  checkIntakeReply,
  intakeHeading,
  isFinal,
  MaxOwnerIntakeFlowError,
  memoAsMarkdown,
  parseMemoAnswer,
  pollDelay,
  progressHeading,
  toCaseView,
} from "./memo";
import { type CaseSelection, type ConnectorFormPreset, requireSavedSelection, restoreSavedSelection, type CaseExecutionBinding } from "./workspace";
import { CURRENT_PROGRESS_NOTE, renderCaseSteps, renderIntake, renderMemorandum, renderProgress, renderTerminal, type CaseViewActions } from "./views";

export const ACTIVE_CASE_SUFFIX = ":agentic-memo-max-owner-v2";
export const COPIED_TEXT = "The memorandum was copied as text.";
export const SUBMIT_ALERT = `Maltese VAT research: ${CURRENT_PROGRESS_NOTE}`;

// What the case flow needs of the controller.
export interface CaseContext {
  readonly queue: ActionQueue;
  readonly storage: TextStorage;
  readonly serviceClient: ServiceClient | null;
  readonly accountConfiguration: AccountConfiguration | null;
  readonly caseWorkspaceKey: string | null;
  readonly executionSession: string | null;
  readonly connectorBusy: boolean;
  // The session epoch an action or follow belongs to (a late answer of an action
  // started under another epoch changes nothing), the follow and when it may poll.
  readonly stops: StopRules;
  // A session is attached and its workers run: only then can a case move on.
  researchRunning(): boolean;
  // The alert line's count of texts shown, and its clearing when nothing came after a mark.
  alertMark(): number;
  clearAlert(mark: number): void;
  showScreen(panel: ScreenId): void;
  shownScreen(): ScreenId | null;
  setConnectionStatus(text: string): void;
  showAlert(text?: string): void;
  showError(failure: unknown): void;
  submitForm(form: HTMLFormElement, action: () => Promise<void>): void;
  newIdempotencyKey(purpose: string): string;
}

export interface CaseFlowOptions {
  wait?: (ms: number, signal: AbortSignal) => Promise<boolean>;
  writeClipboard?: (text: string) => Promise<void>;
  now?: () => number;
}

const ACTIVE_CASE_ID = /^[0-9a-f-]{36}$/;

// The memorandum workflow switch of the account configuration: creating, fetching and
// cancelling a case, and activating a connector, need it on.
export function requireMemoWorkflow(configuration: AccountConfiguration | null): void {
  if (configuration?.max_owner_memo_enabled !== true) throw new MaxOwnerIntakeFlowError("CUSTOMER_V2_UNAVAILABLE");
}

// The web view's clipboard; a page without one says so instead of failing on a missing member.
async function writeClipboardText(text: string): Promise<void> {
  if (typeof navigator === "undefined" || !navigator.clipboard?.writeText) throw new Error("CLIPBOARD_UNAVAILABLE");
  await navigator.clipboard.writeText(text);
}

export class CaseFlow implements CaseViewActions {
  private readonly ctx: CaseContext;
  private readonly wait: (ms: number, signal: AbortSignal) => Promise<boolean>;
  private readonly writeClipboard: (text: string) => Promise<void>;
  private readonly now: () => number;

  currentCase: CaseRecord | null = null;
  currentView: CaseView | null = null;
  questionText: string | null = null;
  private readonly shownReceipts = new Set<string>();

  constructor(ctx: CaseContext, options: CaseFlowOptions = {}) {
    this.ctx = ctx;
    this.wait = options.wait ?? abortableWait;
    this.writeClipboard = options.writeClipboard ?? writeClipboardText;
    this.now = options.now ?? Date.now;
  }

  attachListeners(): void {
    onSubmit("case-form", (form) => this.ctx.submitForm(form, () => this.submitQuestion(field(form, "question").value)));
    buttonById("return-to-enquiry-button").addEventListener("click", () => void this.returnToEnquiry().catch((error) => this.ctx.showError(error)));
  }

  private api(): ResearchCasesApi {
    if (!this.ctx.serviceClient) throw new Error("API unavailable");
    return new ResearchCasesApi(this.ctx.serviceClient);
  }

  // ---- the active case id: never fails; a storage error reads as none and writes nothing ----

  private activeCaseKey(): string | null {
    return this.ctx.caseWorkspaceKey === null ? null : this.ctx.caseWorkspaceKey + ACTIVE_CASE_SUFFIX;
  }

  activeCaseId(): string | null {
    const key = this.activeCaseKey();
    if (key === null) return null;
    try {
      const value = this.ctx.storage.getItem(key);
      return value !== null && ACTIVE_CASE_ID.test(value) ? value : null;
    } catch {
      return null;
    }
  }

  private storeActiveCaseId(caseId: string, key = this.activeCaseKey()): void {
    try {
      if (key !== null) this.ctx.storage.setItem(key, caseId);
    } catch {
      // The case is still followed; it just will not be resumed after a restart.
    }
  }

  private clearActiveCaseId(): void {
    const key = this.activeCaseKey();
    try {
      if (key !== null) this.ctx.storage.removeItem(key);
    } catch {
      // Nothing to do: a stale id only makes the next activation fetch a finished case.
    }
  }

  // ---- question, resume, follow ----

  async submitQuestion(text: string): Promise<void> {
    requireMemoWorkflow(this.ctx.accountConfiguration);
    const api = this.api();
    const question = text.trim();
    if ([...question].length < 3) throw new Error("QUESTION_REQUIRED");
    byId("connection-confirmation").hidden = true;
    this.questionText = question;
    this.stepsForCase(null);
    this.ctx.setConnectionStatus("Submitting");
    this.ctx.showAlert(SUBMIT_ALERT);
    const epoch = this.ctx.stops.sessionEpoch;
    const activeKey = this.activeCaseKey();
    let created: CaseRecord;
    try {
      created = (await api.createMaxOwnerCase(question, this.ctx.newIdempotencyKey("agentic-case"))) as unknown as CaseRecord;
    } catch (error) {
      if (this.ctx.stops.sessionEpoch !== epoch) return;
      throw error;
    }
    if (this.ctx.stops.sessionEpoch !== epoch) {
      // The user signed out, closed or changed the connection meanwhile: nothing is
      // shown or followed, but the case stays the user's active case, which the next
      // activation resumes.
      if (!isFinal(created.status)) this.storeActiveCaseId(created.case_id, activeKey);
      return;
    }
    this.currentCase = created;
    await this.followCase(toCaseView(created));
  }

  // False when a stop ended the read of the case before anything was shown.
  async resumeActiveCase(): Promise<boolean> {
    const caseId = this.activeCaseId();
    if (caseId === null || !this.ctx.serviceClient) return true;
    requireMemoWorkflow(this.ctx.accountConfiguration);
    // A close or a sign-out meanwhile ends the fetch as it ends a follow.
    const stops = this.ctx.stops;
    const generation = stops.followGeneration;
    const epoch = stops.sessionEpoch;
    const ended = () => !stops.followCurrent(generation) || stops.sessionEpoch !== epoch;
    let record: CaseRecord;
    try {
      record = (await this.api().maxOwnerCase(caseId, stops.followSignal)) as unknown as CaseRecord;
    } catch (error) {
      if (ended()) return false;
      // A case the service no longer knows, or no longer has (a 404 or a 410, whatever
      // its code), would fail every later activation at this step: forget it and ask for
      // a new question instead. A 403 may be the session's and is healed by connecting
      // again, so the case is kept.
      if (!isNotThere(error)) throw error;
      this.clearActiveCaseId();
      this.ctx.showScreen("case-panel");
      this.stepsForCase(null);
      return true;
    }
    if (ended()) return false;
    this.currentCase = record;
    await this.followCase(toCaseView(record));
    return true;
  }

  // The end of an activation: the stored case is followed again, else a new question.
  // False when a stop cut it short before anything was shown.
  async openEnquiry(): Promise<boolean> {
    if (this.activeCaseId() !== null) return this.resumeActiveCase();
    this.ctx.showScreen("case-panel");
    this.stepsForCase(null);
    return true;
  }

  private waitsForUser(caseId: string): boolean {
    const current = this.currentCase;
    return current !== null && current.case_id === caseId && current.intake.status === "awaiting_user";
  }

  async followCase(view: CaseView): Promise<void> {
    const stops = this.ctx.stops;
    const epoch = stops.sessionEpoch;
    this.currentView = view;
    await this.showCase(view);
    if (isFinal(view.status)) {
      this.clearActiveCaseId();
      return;
    }
    this.storeActiveCaseId(view.case_id);
    // No follow starts once a stop is asked for, or while nothing can move the case on.
    if (this.waitsForUser(view.case_id) || !stops.followMayPoll(epoch)) return;
    const { generation, signal } = stops.followStarts();
    let round = 0;
    let latest = view;
    // The alert a failed poll showed, cleared by the next poll that succeeds.
    let failedPoll: number | null = null;
    const keepsPolling = () => {
      const current = this.currentCase;
      const otherCase = current === null || current.case_id !== view.case_id;
      return !isFinal(latest.status) && stops.followCurrent(generation) && stops.followMayPoll(epoch) && (otherCase || !(isFinal(current.status) || this.waitsForUser(view.case_id)));
    };
    while (keepsPolling()) {
      await this.wait(pollDelay(round), signal);
      if (!stops.followCurrent(generation) || !stops.followMayPoll(epoch)) return;
      round += 1;
      let record: CaseRecord;
      try {
        requireMemoWorkflow(this.ctx.accountConfiguration);
        record = (await this.api().maxOwnerCase(view.case_id, signal)) as unknown as CaseRecord;
      } catch (error) {
        if (!stops.followCurrent(generation)) return;
        this.ctx.showError(error);
        failedPoll = this.ctx.alertMark();
        continue;
      }
      // A reply that arrives after the user moved on must not draw the old case again.
      if (!stops.followCurrent(generation)) return;
      if (failedPoll !== null) this.ctx.clearAlert(failedPoll);
      failedPoll = null;
      this.currentCase = record;
      latest = toCaseView(record);
      this.currentView = latest;
      // A poll redraws the result screen while it is shown and never switches to it:
      // whoever left it ("Connection and model", a stop) is not pulled back.
      if (this.ctx.shownScreen() === "case-result") await this.showCase(latest);
    }
    if (isFinal(latest.status)) this.clearActiveCaseId();
  }

  // After a stop that did not end the session (a declined revoke, a removal of the
  // credentials of another connection), which ended the follow: the case on the result
  // screen is followed again while its workers run.
  resumeFollow(): void {
    const view = this.currentView;
    if (view === null || isFinal(view.status) || !this.ctx.researchRunning() || this.ctx.shownScreen() !== "case-result") return;
    void this.followCase(view).catch((error) => this.ctx.showError(error));
  }

  // ---- the views ----

  private result(): HTMLElement {
    return byId("case-result");
  }

  async showCase(view: CaseView): Promise<void> {
    this.stepsForCase(this.currentCase);
    const hasAnswer = view.status === "completed" && view.answer !== null;
    const outcome = hasAnswer ? "answer" : view.status === "completed" || view.status === "failed" ? "failed" : view.status === "cancelled" ? "cancelled" : "in_progress";
    const current = this.currentCase !== null && this.currentCase.case_id === view.case_id ? this.currentCase : null;
    let receipt: Promise<void> | null = null;
    if (current && current.intake.status !== "confirmed" && outcome === "in_progress") {
      this.ctx.setConnectionStatus(intakeHeading(current));
      renderIntake(this.result(), current, this);
    } else if (outcome === "answer") {
      this.ctx.setConnectionStatus("Memorandum ready");
      if (renderMemorandum(this.result(), view, this)) receipt = this.recordRenderingReceipt(view, new Date(this.now()));
      else renderTerminal(this.result(), { ...view, status: "failed", answer: null }, this);
    } else if (outcome === "failed" || outcome === "cancelled") {
      this.ctx.setConnectionStatus(outcome === "failed" ? "Not published" : "Cancelled");
      renderTerminal(this.result(), view, this);
    } else {
      // Nothing moves the research on without a session and its workers.
      const interrupted = !this.ctx.researchRunning();
      this.ctx.setConnectionStatus(interrupted ? "Research interrupted" : progressHeading(view));
      renderProgress(this.result(), view, this.questionText, interrupted, this.now(), this);
    }
    this.ctx.showScreen("case-result");
    if (receipt) await receipt;
  }

  stepsForCase(record: CaseRecord | null): void {
    renderCaseSteps(byId("journey-steps"), this.ctx.accountConfiguration?.max_owner_memo_enabled === true, record);
  }

  // Sent at most once per case and answer in the page's lifetime, never retried; its
  // reply and any failure are ignored.
  async recordRenderingReceipt(view: CaseView, renderedAt: Date): Promise<void> {
    if (!this.ctx.serviceClient || view.answer === null) return;
    try {
      const checksum = await sha256Hex(plainCanonicalJson(view.answer));
      const key = `${view.case_id}:${checksum}`;
      if (this.shownReceipts.has(key)) return;
      this.shownReceipts.add(key);
      await this.api().recordMaxOwnerRenderingReceipt(view.case_id, checksum, this.ctx.newIdempotencyKey("rendering-receipt"), renderedAt);
    } catch {
      // The memorandum is shown whatever the service makes of the receipt.
    }
  }

  // ---- what the controller asks of the case ----

  // Presets the connector form from the saved case's binding: the alert to show, or none.
  restoreSavedSelection(prepare: (kind: string) => void): string | null {
    return restoreSavedSelection(this.ctx.storage, this.ctx.caseWorkspaceKey, connectorFormPreset(prepare));
  }

  requireSavedSelection(selection: CaseSelection): CaseExecutionBinding | null {
    return requireSavedSelection(this.ctx.storage, this.ctx.caseWorkspaceKey, selection);
  }

  // A case is open while its view is shown and not final.
  openCaseView(): boolean {
    return this.currentView !== null && !isFinal(this.currentView.status);
  }

  currentCaseHeading(): string | null {
    const current = this.currentCase;
    if (!current) return null;
    if (current.intake.status === "confirmed") return this.currentView ? progressHeading(this.currentView) : "Processing your enquiry";
    return intakeHeading(current);
  }

  // Drops the case from the page; the stored id stays, so the case is resumed after
  // the next sign-in and activation.
  forget(): void {
    this.ctx.stops.endFollow();
    this.currentView = null;
    this.currentCase = null;
    this.questionText = null;
  }

  async returnToEnquiry(): Promise<void> {
    if (this.ctx.connectorBusy || this.ctx.executionSession === null) return;
    if (this.currentView) {
      await this.showCase(this.currentView);
      return;
    }
    this.ctx.showScreen("case-panel");
    this.stepsForCase(null);
  }

  // ---- the buttons inside the views ----

  private async shown(action: () => Promise<void>): Promise<void> {
    try {
      await action();
    } catch (error) {
      this.ctx.showError(error);
    }
  }

  private currentOrFail(): CaseRecord {
    if (!this.ctx.serviceClient || !this.currentCase) throw new Error("MAX_OWNER_INTAKE_CASE_MISSING");
    return this.currentCase;
  }

  // A button's action on the case: its answer (or failure) counts only while the
  // session it started under is current; after a sign-out, a revoke, a change of the
  // connection or a close it switches no screen, shows nothing and starts no follow.
  private act(request: () => Promise<CaseRecord | null>): Promise<void> {
    const epoch = this.ctx.stops.sessionEpoch;
    return this.shown(async () => {
      let record: CaseRecord | null;
      try {
        record = await request();
      } catch (error) {
        if (this.ctx.stops.sessionEpoch !== epoch) return;
        throw error;
      }
      if (record === null || this.ctx.stops.sessionEpoch !== epoch) return;
      this.currentCase = record;
      await this.followCase(toCaseView(record));
    });
  }

  reply(text: string): Promise<void> {
    return this.act(async () => {
      const record = this.currentOrFail();
      const message = checkIntakeReply(text);
      return (await this.api().submitMaxOwnerIntakeMessage(record.case_id, message.text, this.ctx.newIdempotencyKey("max-owner-message"))) as unknown as CaseRecord;
    });
  }

  confirm(): Promise<void> {
    return this.act(async () => {
      const record = this.currentOrFail();
      const confirmation = buildConfirmation(record);
      return (await this.api().confirmMaxOwnerUnderstanding(
        record.case_id,
        confirmation.understanding_checksum_sha256,
        this.ctx.newIdempotencyKey("max-owner-confirm"),
      )) as unknown as CaseRecord;
    });
  }

  cancel(): Promise<void> {
    return this.act(async () => {
      const view = this.currentView;
      if (!this.ctx.serviceClient || !view) return null;
      requireMemoWorkflow(this.ctx.accountConfiguration);
      return (await this.api().cancelMaxOwnerCase(view.case_id, this.ctx.newIdempotencyKey("agentic-cancel"))) as unknown as CaseRecord;
    });
  }

  startAnother(): void {
    this.forget();
    this.clearActiveCaseId();
    byId("connection-confirmation").hidden = true;
    this.stepsForCase(null);
    this.result().replaceChildren();
    this.ctx.showAlert();
    this.ctx.showScreen("case-panel");
  }

  copy(): Promise<void> {
    return this.shown(async () => {
      const view = this.currentView;
      const memo = view ? parseMemoAnswer(view.answer) : null;
      if (!view || !memo) return;
      await this.writeClipboard(memoAsMarkdown(view, memo));
      this.ctx.showAlert(COPIED_TEXT);
    });
  }
}

// The connector form as the saved selection presets it; `prepare` adapts the form to a
// kind and refills its model list.
export function connectorFormPreset(prepare: (kind: string) => void): ConnectorFormPreset {
  const form = formById("connector-form");
  const select = (name: string) => field(form, name) as unknown as HTMLSelectElement;
  const values = (name: string) => Array.from(select(name).options, (option) => option.value);
  return {
    kindOptions: () => values("connectorKind"),
    selectKind: (kind) => {
      select("connectorKind").value = kind;
      prepare(kind);
    },
    modelOptions: () => values("requestedModelIdentifier"),
    selectModel: (model) => {
      select("requestedModelIdentifier").value = model;
    },
  };
}
