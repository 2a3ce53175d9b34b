// The one delivery record of a claimed model turn, kept sealed in the page's record
// storage (storage.ts): the native side seals it with a key bound to the record's
// identity, so the stored text cannot move to another user, device, session, signing
// key or connector. Every write checks that the stored text did not change during the
// native calls and reads its own write back, so a concurrent writer fails instead of
// being overwritten.
import type { ClaimedCustomerTurn } from "../api/records";
import { conformsToContract, ProtocolConstants } from "../contract";
import { readDateTime } from "../contract/formats";
import { ConnectorError } from "../connectors/checks";
import { asciiCanonicalJson } from "../encoding/canonical";
import { LocalTexts, type DeliveryStorage, type SealedTextStore } from "./storage";

export type { DeliveryStorage, SealedTextStore };

export interface DeliveryIdentity {
  userId: string;
  deviceId: string;
  executionSessionId: string;
  signingKeyId: string;
  connectorKind: string;
}

export interface DeliveryFailure {
  code: string;
  providerCallConclusivelyAbsent: boolean;
}

export interface DeliveryRecord {
  version: 1;
  identity: DeliveryIdentity;
  claim: ClaimedCustomerTurn;
  claimedAt: number;
  completedAt: string | null;
  failure: DeliveryFailure | null;
  completionKey: string;
  failureKey: string;
}

export interface DeliverySealer {
  seal(identity: DeliveryIdentity, value: unknown): Promise<string>;
  open(identity: DeliveryIdentity, sealed: string): Promise<unknown>;
}

const MAX_SEALED_CHARS = 12_000_000;
const RECORD_MEMBERS = "claim,claimedAt,completedAt,completionKey,failure,failureKey,identity,version";
const FAILURE_CODE = /^[a-z0-9_:-]{1,200}$/;
const OUTCOME_KEY = /^[a-z]+-[0-9a-f-]{36}$/;

// One key, and so at most one record, per execution session.
export function deliveryRecordKey(registrationKey: string, executionSessionId: string): string {
  return `${registrationKey}:customer-delivery:${executionSessionId}`;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function memberNames(value: Record<string, unknown>): string {
  return Object.keys(value).sort().join(",");
}

function invalid(): ConnectorError {
  return new ConnectorError("connector_delivery_invalid");
}

function writeFailed(): ConnectorError {
  return new ConnectorError("connector_delivery_write_failed");
}

function sameRecord(a: unknown, b: unknown): boolean {
  try {
    return asciiCanonicalJson(a) === asciiCanonicalJson(b);
  } catch {
    return false;
  }
}

export class CustomerDeliveryStore {
  private readonly texts: SealedTextStore;
  private readonly key: string;
  private readonly identity: DeliveryIdentity;
  private readonly cipher: DeliverySealer;

  // `storage` is the record storage of the page (deliveryTexts) or any store with the
  // local storage's three calls.
  constructor(storage: SealedTextStore | DeliveryStorage, key: string, identity: DeliveryIdentity, cipher: DeliverySealer) {
    this.texts = "getItem" in storage ? new LocalTexts(storage) : storage;
    this.key = key;
    this.identity = { ...identity };
    this.cipher = cipher;
  }

  validate(value: unknown): DeliveryRecord {
    if (!isRecord(value) || memberNames(value) !== RECORD_MEMBERS) throw invalid();
    if (value.version !== 1) throw invalid();
    const identity = value.identity;
    const own = this.identity as unknown as Record<string, unknown>;
    if (!isRecord(identity) || memberNames(identity) !== memberNames(own)) throw invalid();
    for (const name of Object.keys(own)) if (identity[name] !== own[name]) throw invalid();
    const claim = value.claim;
    if (!conformsToContract("ClaimedCustomerTurnResponse", claim) || !isRecord(claim)) throw invalid();
    if (claim.protocol_version !== ProtocolConstants.protocol_version_v3) throw invalid();
    const claimedAt = value.claimedAt;
    if (typeof claimedAt !== "number" || !Number.isSafeInteger(claimedAt) || claimedAt < 1) throw invalid();
    const completedAt = value.completedAt;
    if (completedAt !== null && (typeof completedAt !== "string" || readDateTime(completedAt) === null)) throw invalid();
    const failure = value.failure;
    if (failure !== null) {
      if (!isRecord(failure) || memberNames(failure) !== "code,providerCallConclusivelyAbsent") throw invalid();
      if (typeof failure.code !== "string" || !FAILURE_CODE.test(failure.code)) throw invalid();
      if (typeof failure.providerCallConclusivelyAbsent !== "boolean") throw invalid();
      if (completedAt !== null) throw invalid();
    }
    for (const key of [value.completionKey, value.failureKey]) {
      if (typeof key !== "string" || !OUTCOME_KEY.test(key)) throw invalid();
    }
    return value as unknown as DeliveryRecord;
  }

  async load(): Promise<DeliveryRecord | null> {
    return this.open(await this.stored());
  }

  // The stored text; a storage that cannot be read leaves the store unavailable.
  private async stored(): Promise<string | null> {
    try {
      return await this.texts.get(this.key);
    } catch {
      throw new ConnectorError("connector_delivery_store_unavailable");
    }
  }

  private async open(text: string | null): Promise<DeliveryRecord | null> {
    if (text === null) return null;
    if (typeof text !== "string" || text.length === 0 || text.length > MAX_SEALED_CHARS) throw invalid();
    return this.validate(await this.cipher.open(this.identity, text));
  }

  async save(claim: ClaimedCustomerTurn): Promise<DeliveryRecord> {
    if ((await this.stored()) !== null) throw new ConnectorError("connector_delivery_pending");
    const record = this.validate({
      version: 1,
      identity: { ...this.identity },
      claim,
      claimedAt: Date.now(),
      completedAt: null,
      failure: null,
      completionKey: "complete-" + crypto.randomUUID(),
      failureKey: "fail-" + crypto.randomUUID(),
    });
    const sealed = await this.seal(record);
    if (!(await this.write(null, sealed))) throw new ConnectorError("connector_delivery_pending");
    return record;
  }

  async markReady(record: DeliveryRecord): Promise<DeliveryRecord> {
    const before = await this.stored();
    const current = await this.open(before);
    if (current === null || current.failure !== null || !sameRecord(current, record)) throw invalid();
    // A second delivery keeps the first completion time.
    if (current.completedAt !== null) return current;
    const next: DeliveryRecord = { ...current, completedAt: new Date().toISOString() };
    await this.replace(before, next);
    return next;
  }

  async markFailed(record: DeliveryRecord, failure: DeliveryFailure): Promise<DeliveryRecord> {
    const before = await this.stored();
    const current = await this.open(before);
    if (current === null || current.completedAt !== null || !sameRecord(current, record)) throw invalid();
    if (current.failure !== null) {
      if (!sameRecord(current.failure, failure)) throw invalid();
      return current;
    }
    const next = this.validate({ ...current, failure });
    await this.replace(before, next);
    return next;
  }

  async clear(record: DeliveryRecord): Promise<void> {
    const before = await this.stored();
    const current = await this.open(before);
    if (current === null || !sameRecord(current, record)) throw invalid();
    if (!(await this.write(before, null))) throw invalid();
  }

  // Removes the stored text when it still does not open as a record of this store for a
  // reason `unreadable` accepts (a text nothing can read is of no use to anyone). True
  // when it was removed; a text that opens now, or fails otherwise, is left.
  async discardUnreadable(unreadable: (failure: unknown) => boolean): Promise<boolean> {
    const before = await this.stored();
    if (before === null) return false;
    try {
      await this.open(before);
      return false;
    } catch (error) {
      if (!unreadable(error)) return false;
    }
    if (!(await this.write(before, null))) throw invalid();
    return true;
  }

  private async seal(record: DeliveryRecord): Promise<string> {
    const sealed = await this.cipher.seal(this.identity, record);
    if (typeof sealed !== "string" || sealed.length === 0 || sealed.length > MAX_SEALED_CHARS) throw invalid();
    return sealed;
  }

  private async replace(before: string | null, next: DeliveryRecord): Promise<void> {
    const sealed = await this.seal(next);
    if (!(await this.write(before, sealed))) throw invalid();
  }

  // Writes `next` (null removes) over `before` and reads the write back; false when the
  // stored text was no longer `before`.
  private async write(before: string | null, next: string | null): Promise<boolean> {
    let written: boolean;
    try {
      written = await this.texts.replace(this.key, before, next);
    } catch {
      throw writeFailed();
    }
    if (!written) return false;
    let readBack: string | null;
    try {
      readBack = await this.texts.get(this.key);
    } catch {
      throw writeFailed();
    }
    if (readBack !== next) throw writeFailed();
    return true;
  }
}
