// The model-turn worker: claims the service's turns for one execution session, runs each
// on the user's own provider through the native customer-turn commands and delivers the
// signed result (or the failure) exactly once. The sealed delivery record is written
// before anything else happens to a claimed turn, and the native journal keeps the
// provider call to at most one, so a crash at any point is finished by
// `recoverPendingDelivery` at the next start.
import type { ServiceClient } from "../api/client";
import { newIdempotencyKey } from "../api/client";
import { ModelTurnsApi, type CustomerDeliveryStatus } from "../api/model-turns";
import type { ClaimedCustomerTurn, ProviderReply } from "../api/records";
import type { ConnectorKindArg, Retirement } from "../bridge/native";
import {
  buildSignedTurnResult,
  checkTurnPayload,
  checkTurnReply,
  ConnectorError,
  type CustomerResponsesTurn,
  type SessionBinding,
} from "../connectors/checks";
import { ProtocolConstants } from "../contract";
import { deliversPending, fateOf, readAnswer, type Answer, type Asker } from "../kept/rules";
import { readDateTime } from "../contract/formats";
import type { WorkerEvent } from "./events";
import type { DeliveryFailure, DeliveryRecord } from "../delivery/store";
import { responseChecksum } from "../proofs/device-proof";
import {
  abortableDelay,
  afterRunningCall,
  connectorFailureCode,
  isPermanentServiceError,
  ReportLeftToRecord,
  retryBriefly,
  retryUntilDeadline,
  systemClock,
  throwIfAborted,
  type WorkerClock,
} from "./timing";

export { newIdempotencyKey };

// The native customer-turn commands the workers use (the ConnectorRuntime bridge).
export interface TurnRuntime {
  validateTurnBeforeProviderStart(kind: ConnectorKindArg, turn: unknown): Promise<unknown>;
  invokeTurn(kind: ConnectorKindArg, turn: unknown): Promise<unknown>;
  recoverTurn(kind: ConnectorKindArg, turn: unknown): Promise<unknown>;
  turnRetirement(kind: ConnectorKindArg, turn: unknown): Promise<Retirement | null>;
  retireTurn(kind: ConnectorKindArg, turn: unknown, expectedResponseChecksum: string | null): Promise<Retirement>;
  assertTurnAbsent(kind: ConnectorKindArg, turn: unknown): Promise<unknown>;
}

// What the worker needs of the session's CustomerDeliveryStore.
export interface DeliveryStorePort {
  load(): Promise<DeliveryRecord | null>;
  save(claim: ClaimedCustomerTurn): Promise<DeliveryRecord>;
  markReady(record: DeliveryRecord): Promise<DeliveryRecord>;
  markFailed(record: DeliveryRecord, failure: DeliveryFailure): Promise<DeliveryRecord>;
  clear(record: DeliveryRecord): Promise<void>;
  discardUnreadable(unreadable: (failure: unknown) => boolean): Promise<boolean>;
}

export interface ModelWorkerOptions {
  api: ServiceClient;
  runtime: TurnRuntime;
  deliveryStore?: DeliveryStorePort | null;
  connectorKind: string;
  requestedModelIdentifier: string;
  modelAssurance: string;
  deviceId: string;
  signingKeyId: string;
  executionSessionId: string;
  authenticatedUserId: string;
  signal: AbortSignal;
  openEnvelope(ciphertextB64: string): Promise<string>;
  signWithDeviceKey(bytes: Uint8Array): Promise<string>;
  onEvent?: (event: WorkerEvent) => void;
  idleDelayMs?: number;
  terminalRetryDelayMs?: number;
  terminalConfirmationGraceMs?: number;
  // Reads the time and waits; the system clock unless a test drives it.
  clock?: WorkerClock;
}

// Who settles a stored delivery: Connect (with the session's own connection, or one that
// changes it), or the question of a sign-out, a removal of the connection's credentials
// or a revoke.
export type DeliveryAsker = Exclude<Asker, "shutdown" | "restore">;

// What came of a stored delivery.
export type DeliverySettlement =
  | { outcome: "none" }
  // Delivered, or found recorded at the service, and retired.
  | { outcome: "completed" }
  // Its failure reported and the record cleared.
  | { outcome: "failed"; code: string }
  // Let go: closed or gone at the service ("gone"), past its deadline with an answer
  // that will not change ("lapsed"), or no longer readable ("unreadable"). `replyLost`:
  // a reply was held, or may have been, that now goes undelivered.
  | { outcome: "ended"; why: "gone" | "lapsed" | "unreadable"; replyLost: boolean }
  // Kept for a later Connect, until `until` at the latest; `reason` is what kept it.
  | { outcome: "kept"; until: number; reason: unknown };

// What a recovery that came to `settled` fails with, or null when it delivered (or found
// nothing to deliver).
export function settlementFailure(settled: DeliverySettlement): { error: unknown } | null {
  switch (settled.outcome) {
    case "none":
    case "completed":
      return null;
    case "failed":
      return { error: new ConnectorError(settled.code) };
    case "ended":
      return { error: new ConnectorError("connector_delivery_closed") };
    case "kept":
      return { error: settled.reason };
  }
}

export const HEARTBEAT_INTERVAL_MS = 20_000;
const DEFAULT_IDLE_DELAY_MS = 750;
const DEFAULT_RETRY_BASE_MS = 250;
const DEFAULT_GRACE_MS = 90_000;
const USER_ID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

// The last moment at which the service still takes the turn's outcome.
export function terminalDeadline(claim: ClaimedCustomerTurn, grace: number, start: number): number {
  const expires = (typeof claim.expires_at === "string" ? readDateTime(claim.expires_at) : null) ?? NaN;
  const timeout = typeof claim.timeout_seconds === "number" ? claim.timeout_seconds : NaN;
  const byExpiry = expires + grace;
  const byTimeout = start + Math.ceil(timeout * 1000) + grace;
  if (!Number.isFinite(byExpiry) || !Number.isFinite(byTimeout)) throw new ConnectorError("connector_task_expiry_invalid");
  return Math.min(byExpiry, byTimeout);
}

// Counted from the record's first write, so a restart does not extend it.
export function recordDeadline(record: DeliveryRecord, grace: number = DEFAULT_GRACE_MS): number {
  return terminalDeadline(record.claim, grace, record.claimedAt);
}

// Opens a turn's envelope and holds it to the claim and to the session the worker serves.
export async function openSessionTurn(
  o: Omit<ModelWorkerOptions, "api">,
  ciphertextB64: string,
  claim: ClaimedCustomerTurn,
): Promise<CustomerResponsesTurn> {
  const binding: SessionBinding = {
    connectorKind: o.connectorKind,
    userId: o.authenticatedUserId,
    deviceId: o.deviceId,
    executionSessionId: o.executionSessionId,
    requestedModelIdentifier: o.requestedModelIdentifier,
    modelAssurance: o.modelAssurance,
  };
  return checkTurnPayload(await o.openEnvelope(ciphertextB64), claim, binding);
}

function option(value: number | undefined, fallback: number, floor: number): number {
  return typeof value === "number" && Number.isFinite(value) ? Math.max(value, floor) : fallback;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// One worker's settings and the steps it shares with recovery.
class ModelTurnContext {
  readonly api: ModelTurnsApi;
  readonly kind: ConnectorKindArg;
  readonly clock: WorkerClock;
  readonly idleDelay: number;
  readonly retryBase: number;
  readonly grace: number;

  constructor(readonly options: ModelWorkerOptions) {
    this.api = new ModelTurnsApi(options.api);
    this.kind = options.connectorKind as ConnectorKindArg;
    this.clock = options.clock ?? systemClock;
    this.idleDelay = option(options.idleDelayMs, DEFAULT_IDLE_DELAY_MS, 100);
    this.retryBase = option(options.terminalRetryDelayMs, DEFAULT_RETRY_BASE_MS, 1);
    this.grace = option(options.terminalConfirmationGraceMs, DEFAULT_GRACE_MS, 0);
  }

  get store(): DeliveryStorePort {
    const store = this.options.deliveryStore;
    if (!store) throw new ConnectorError("connector_delivery_store_unavailable");
    return store;
  }

  emit(event: WorkerEvent): void {
    this.options.onEvent?.(event);
  }

  async openTurn(claim: ClaimedCustomerTurn): Promise<CustomerResponsesTurn> {
    return openSessionTurn(this.options, claim.ciphertext_b64, claim);
  }

  // Every journal call after the claim sends the turn exactly as it was prepared.
  reopenClaimedTurn(record: DeliveryRecord): Promise<CustomerResponsesTurn> {
    return this.openTurn(record.claim);
  }

  async retireDeliveredTurn(record: DeliveryRecord, expected: string | null): Promise<void> {
    const turn = await this.reopenClaimedTurn(record);
    const retirement = await this.options.runtime.retireTurn(this.kind, turn, expected);
    if (expected !== null && (!isObject(retirement) || retirement.response_checksum_sha256 !== expected)) {
      throw new ConnectorError("connector_delivery_checksum_mismatch");
    }
  }

  recordDeadline(record: DeliveryRecord): number {
    return recordDeadline(record, this.grace);
  }

  // A journal query of the record's turn that waits while the turn's provider call still
  // runs in the program (a page loaded again meanwhile), until the worker's stop.
  afterRunningCall<T>(record: DeliveryRecord, ask: () => Promise<T>): Promise<T> {
    const taskId = record.claim.task_id;
    return afterRunningCall(ask, this.options.signal, this.clock, this.recordDeadline(record), () => this.emit({ type: "waiting", taskId }));
  }

  async deliverTurnResult(record: DeliveryRecord, reply: ProviderReply): Promise<void> {
    const o = this.options;
    const ready = await this.store.markReady(record);
    const result = await buildSignedTurnResult({
      claimed: ready.claim,
      deviceId: o.deviceId,
      signingKeyId: o.signingKeyId,
      reply,
      shell: { signWithDeviceKey: (bytes) => o.signWithDeviceKey(bytes) },
      completedAt: ready.completedAt ?? undefined,
    });
    const signed = { ...result, protocol_version: ProtocolConstants.protocol_version_v3 };
    await retryUntilDeadline(
      () => this.api.completeTurn(signed, ready.completionKey),
      this.recordDeadline(ready),
      this.retryBase,
      this.clock,
      o.signal,
    );
    await this.retireDeliveredTurn(ready, await responseChecksum(reply.content));
    await this.store.clear(ready);
    this.emit({ type: "completed", taskId: ready.claim.task_id });
  }

  async deliverTurnFailure(record: DeliveryRecord): Promise<void> {
    const o = this.options;
    const failure = record.failure;
    if (failure === null) throw new ConnectorError("connector_delivery_invalid");
    const claim = record.claim;
    await retryUntilDeadline(
      () =>
        this.api.failTurn(
          claim.task_id,
          o.deviceId,
          claim.attempt,
          failure.code,
          failure.providerCallConclusivelyAbsent,
          record.failureKey,
        ),
      this.recordDeadline(record),
      this.retryBase,
      this.clock,
      o.signal,
    );
    if (failure.providerCallConclusivelyAbsent) {
      const turn = await this.reopenClaimedTurn(record);
      await this.afterRunningCall(record, () => o.runtime.assertTurnAbsent(this.kind, turn));
    } else {
      await this.retireDeliveredTurn(record, null);
    }
    await this.store.clear(record);
  }

  // The stored record of the worker's session, or null; one of another identity fails.
  async loadOwnRecord(): Promise<DeliveryRecord | null> {
    const o = this.options;
    const record = await this.store.load();
    if (record === null) return null;
    const identity = record.identity;
    if (
      identity.userId !== o.authenticatedUserId ||
      identity.deviceId !== o.deviceId ||
      identity.executionSessionId !== o.executionSessionId ||
      identity.signingKeyId !== o.signingKeyId ||
      identity.connectorKind !== o.connectorKind
    ) {
      throw new ConnectorError("connector_delivery_invalid");
    }
    return record;
  }

  // Lets the stored record go: its turn is retired with no checksum (a reply the journal
  // holds leaves its checksum there) and the record cleared. A turn that can no longer
  // be reopened (its envelope no longer opens, or no longer passes its checks) cannot be
  // named to the journal: the record is cleared and the journal left as it is. Gives
  // whether a reply was lost with it. A transient failure passes on, the record kept.
  async letGo(): Promise<boolean> {
    const record = await this.loadOwnRecord();
    if (record === null) return false;
    let replied = record.completedAt !== null;
    let turn: CustomerResponsesTurn | null = null;
    try {
      turn = await this.reopenClaimedTurn(record);
    } catch (error) {
      if (readAnswer(error) === "transient") throw error;
    }
    if (turn !== null) {
      try {
        const retirement = await this.options.runtime.retireTurn(this.kind, turn, null);
        if (isObject(retirement) && typeof retirement.response_checksum_sha256 === "string") replied = true;
      } catch (error) {
        // A journal that refuses for good (its key gone, an entry it cannot read) would
        // keep the record for ever; the journal keeps what it holds.
        if (readAnswer(error) === "transient") throw error;
      }
    }
    await this.store.clear(record);
    return replied;
  }

  // The steps of recovery that follow the service's disposition and the journal. Gives
  // what came of the record, or throws with the record kept. With `send` false (a stop's
  // question) nothing is sent: a pending delivery is left as "unsent".
  private async finish(first: DeliveryRecord, status: CustomerDeliveryStatus, send: boolean): Promise<"completed" | "unsent" | { failed: string }> {
    const o = this.options;
    const store = this.store;
    let record = first;
    const claim = record.claim;
    const recorded = status.disposition === "recorded";
    if (!recorded && !send) return "unsent";
    if (record.failure === null || recorded) {
      const turn = await this.reopenClaimedTurn(record);
      const retirement = await o.runtime.turnRetirement(this.kind, turn);
      if (retirement !== null && retirement !== undefined) {
        if (!recorded) throw new ConnectorError("connector_turn_retired");
        const checksum = status.response_checksum_sha256;
        if (retirement.response_checksum_sha256 !== checksum || checksum === null) {
          throw new ConnectorError("connector_delivery_checksum_mismatch");
        }
        await this.retireDeliveredTurn(record, checksum);
        await store.clear(record);
        this.emit({ type: "completed", taskId: claim.task_id });
        return "completed";
      }
      let reply: ProviderReply | null;
      try {
        // Only a Connect waits for a call still under way; a stop's question keeps the record.
        const recover = () => o.runtime.recoverTurn(this.kind, turn);
        reply = (await (send ? this.afterRunningCall(record, recover) : recover())) as ProviderReply | null;
      } catch (error) {
        const uncertain = connectorFailureCode(error) === "connector_provider_outcome_uncertain";
        if (!uncertain || status.disposition !== "pending" || record.completedAt !== null) throw error;
        record = await store.markFailed(record, { code: "connector_provider_outcome_uncertain", providerCallConclusivelyAbsent: false });
        reply = null;
      }
      if (recorded) {
        if (reply === null || reply === undefined) throw new ConnectorError("connector_delivery_response_missing");
        const checked = checkTurnReply(o.connectorKind, claim, reply);
        const checksum = await responseChecksum(checked.content);
        if (checksum !== status.response_checksum_sha256) throw new ConnectorError("connector_delivery_checksum_mismatch");
        await this.retireDeliveredTurn(record, checksum);
        await store.clear(record);
        this.emit({ type: "completed", taskId: claim.task_id });
        return "completed";
      }
      if (reply !== null && reply !== undefined) {
        await this.deliverTurnResult(record, checkTurnReply(o.connectorKind, claim, reply));
        return "completed";
      }
      if (record.failure === null) {
        if (record.completedAt !== null) throw new ConnectorError("connector_delivery_response_missing");
        record = await store.markFailed(record, {
          code: "connector_recovered_before_provider_start",
          providerCallConclusivelyAbsent: true,
        });
      }
    }
    await this.deliverTurnFailure(record);
    return { failed: record.failure!.code };
  }

  // Finishes the stored record as far as `asker` may, from the service's delivery status
  // and the journal, and lets it go where the record rules say so. Connect delivers a
  // pending outcome, until the worker's signal stops it; a stop's question sends nothing
  // but the status query. A failure to read the record passes on.
  async settle(asker: DeliveryAsker): Promise<DeliverySettlement> {
    const o = this.options;
    let record: DeliveryRecord | null;
    try {
      record = await this.loadOwnRecord();
    } catch (error) {
      // A record that no longer opens (its sealing key gone, sealed for another identity,
      // or of another form) can tell neither its turn nor its deadline: it goes, and the
      // journal is left as it is. A locked keyring keeps it.
      const unreadable = (failure: unknown) => fateOf({ kind: "unreadable delivery" }, asker, { failure }, this.clock.now()) === "end";
      if (unreadable(error) && (await this.store.discardUnreadable(unreadable))) return { outcome: "ended", why: "unreadable", replyLost: true };
      throw error;
    }
    if (record === null) return { outcome: "none" };
    const deadline = this.recordDeadline(record);
    const fate = (answer: Answer) => fateOf({ kind: "delivery", deadline }, asker, answer, this.clock.now());
    const letGo = async (why: "gone" | "lapsed"): Promise<DeliverySettlement> => {
      try {
        return { outcome: "ended", why, replyLost: await this.letGo() };
      } catch (error) {
        return { outcome: "kept", until: deadline, reason: error };
      }
    };
    let met: unknown;
    try {
      const claim = record.claim;
      const status = await this.api.customerDeliveryStatus(claim.task_id, o.deviceId, claim.attempt, o.executionSessionId, newIdempotencyKey("delivery-status"));
      if (fate({ disposition: status.disposition }) === "end") return await letGo(status.disposition === "closed" ? "gone" : "lapsed");
      const done = await this.finish(record, status, deliversPending(asker));
      if (done === "completed") return { outcome: "completed" };
      if (done !== "unsent") return { outcome: "failed", code: done.failed };
      met = new ConnectorError("connector_delivery_pending");
    } catch (error) {
      if (fate({ failure: error }) === "end") return await letGo(readAnswer(error) === "gone" ? "gone" : "lapsed");
      // A stop that ended the wait for a call under way left the outcome to the record,
      // as one that cut a report short does.
      met = o.signal.aborted && error === o.signal.reason ? new ReportLeftToRecord(error) : error;
    }
    return { outcome: "kept", until: deadline, reason: met };
  }

  // Recovery as the worker and Connect run it: resolves when nothing was stored or the
  // stored turn was delivered; otherwise rejects with what it came to.
  async recover(): Promise<void> {
    const failure = settlementFailure(await this.settle("connect"));
    if (failure !== null) throw failure.error;
  }

  // Heartbeats while the provider is invoked; a failure is shown but fails nothing.
  async heartbeats(claim: ClaimedCustomerTurn, signal: AbortSignal): Promise<void> {
    const o = this.options;
    try {
      for (let n = 1; ; n++) {
        await abortableDelay(HEARTBEAT_INTERVAL_MS, signal, this.clock);
        const key = `${claim.task_id}-heartbeat-${n}`;
        await retryBriefly(() => this.api.heartbeatTurn(claim.task_id, o.deviceId, claim.attempt, key), signal, this.clock);
      }
    } catch (error) {
      if (signal.aborted) return;
      this.emit({ type: "failed", taskId: claim.task_id, code: connectorFailureCode(error) });
    }
  }

  async runTurn(record: DeliveryRecord): Promise<void> {
    const o = this.options;
    const claim = record.claim;
    let acknowledged = false;
    let replyHeld = false;
    try {
      throwIfAborted(o.signal);
      if (
        claim.requested_model_identifier !== o.requestedModelIdentifier ||
        claim.required_provider_model_revision !== o.requestedModelIdentifier ||
        claim.model_assurance !== o.modelAssurance
      ) {
        throw new ConnectorError("connector_task_session_binding_mismatch");
      }
      const turn = await this.openTurn(claim);
      await o.runtime.validateTurnBeforeProviderStart(this.kind, turn);
      throwIfAborted(o.signal);
      const startedKey = newIdempotencyKey("provider-started");
      await retryBriefly(
        () => this.api.markTurnProviderStarted(claim.task_id, o.deviceId, claim.attempt, startedKey),
        o.signal,
        this.clock,
      );
      acknowledged = true;
      const beats = new AbortController();
      const heartbeats = this.heartbeats(claim, beats.signal);
      let reply: ProviderReply;
      try {
        reply = checkTurnReply(o.connectorKind, claim, (await o.runtime.invokeTurn(this.kind, turn)) as ProviderReply);
      } finally {
        beats.abort();
        await heartbeats;
      }
      replyHeld = true;
      await this.deliverTurnResult(record, reply);
    } catch (error) {
      // A stop cut the report of the reply short: the turn has not failed, its result
      // waits in the record for the next Connect.
      if (replyHeld && error instanceof ReportLeftToRecord) return;
      // A stop before the provider start is reported as such whatever reason it carries.
      const stopped = o.signal.aborted && error === o.signal.reason;
      const code = stopped ? "connector_aborted" : connectorFailureCode(error);
      if (!replyHeld) {
        const failed = await this.store.markFailed(record, { code, providerCallConclusivelyAbsent: !acknowledged });
        await this.deliverTurnFailure(failed);
      }
      this.emit({ type: "failed", taskId: claim.task_id, code });
      throw new ConnectorError(code);
    }
  }

  async run(): Promise<void> {
    const o = this.options;
    if (typeof o.authenticatedUserId !== "string" || !USER_ID.test(o.authenticatedUserId)) {
      throw new ConnectorError("connector_user_identity_invalid");
    }
    const store = this.store;
    await this.recover();
    let claimKey = newIdempotencyKey("claim");
    for (;;) {
      throwIfAborted(o.signal);
      let claim: ClaimedCustomerTurn | null;
      try {
        claim = await this.api.claimTurn(o.deviceId, o.executionSessionId, o.connectorKind, claimKey);
      } catch (error) {
        this.emit({ type: "failed", code: connectorFailureCode(error) });
        if (isPermanentServiceError(error)) throw error;
        await abortableDelay(this.idleDelay, o.signal, this.clock);
        continue;
      }
      claimKey = newIdempotencyKey("claim");
      if (claim === null) {
        this.emit({ type: "idle" });
        await abortableDelay(this.idleDelay, o.signal, this.clock);
        continue;
      }
      this.emit({ type: "claimed", taskId: claim.task_id, profileId: claim.profile_id });
      terminalDeadline(claim, this.grace, this.clock.now());
      const record = await store.save(claim);
      await this.runTurn(record);
      // A stop during a turn that reached the provider lets it finish, then ends here.
      if (o.signal.aborted) return;
    }
  }
}

export function runModelTurnWorker(options: ModelWorkerOptions): Promise<void> {
  return new ModelTurnContext(options).run();
}

export function recoverPendingDelivery(options: ModelWorkerOptions): Promise<void> {
  return new ModelTurnContext(options).recover();
}

// Finishes, lets go or keeps the stored delivery, as far as `asker` may (see `settle`).
export function settleStoredDelivery(options: ModelWorkerOptions, asker: DeliveryAsker): Promise<DeliverySettlement> {
  return new ModelTurnContext(options).settle(asker);
}
