// What becomes of a record the page keeps: a claimed turn's delivery record, the
// device's execution session or its begun session open (kept in the device
// registration), and the device registration itself. Each is meant to end with the
// agreement of the service or of the credential store, and some answers never give it:
// a refusal that is the same on every retry, a service that no longer knows a task,
// keys the keyring has lost. So every record also has an end that the user reaches
// without deleting files, and this module alone decides it, from the record's state,
// the answer and the clock. Connect, the question a sign-out and a revoke ask, recovery
// and the restore at sign-in carry out what it says.
import { isFinalRefusal, isGone, saysGone, ServiceError } from "../api/errors";
import { ReportLeftToRecord } from "../workers/timing";

// How an answer reads for a kept record:
// - transient: the next try may be answered otherwise (no connection, a time-out, 408,
//   425, 429, 5xx, the client's own failures, a 401 whose refresh decides, a busy
//   runtime or a locked keyring): an outage is not a lockout;
// - gone: the service says that what the request names is gone for good: 410 whatever
//   its code, 404 "NOT_FOUND", 403 "DEVICE_REVOKED";
// - final: the same on every retry without saying gone (another 404 among them, as from
//   a service in the middle of a deploy), or a local check that fails the same way again;
// - keys absent, keys differ: the credential store clearly answers that the device keys
//   are not there, or are others than those the registration was enrolled with.
export type Reading = "transient" | "gone" | "final" | "keys absent" | "keys differ";

// Local failures that say "not now" rather than "never".
const NOT_NOW = new Set([
  "credential_store_unavailable",
  "connector_runtime_busy",
  "connector_runtime_unavailable",
  "connector_journal_io_failed",
  "connector_delivery_store_unavailable",
  "connector_delivery_write_failed",
  "connector_aborted",
  "connector_provider_call_in_progress",
  "AUTH_SESSION_UNAVAILABLE",
  "DEVICE_SCOPE_UNAVAILABLE",
]);
const CODE = /^[A-Za-z][A-Za-z0-9_:.-]{0,199}$/;

function codeOf(failure: unknown): string | null {
  const text = typeof failure === "string" ? failure : failure instanceof Error ? failure.message : null;
  return text !== null && CODE.test(text) ? text : null;
}

// What kept a record, as far as what the page says of it depends on it:
// - answer: the service answered (it awaits the result and was sent nothing, or it
//   refused for good), or a check on this computer fails the same way every time; past
//   the deadline such a record is let go by the askers that may let it go;
// - unreached: the service could not be reached (no answer, a time-out, a 5xx, a 429...),
//   also where a stop then ended the tries: an outage ends nothing;
// - not now: a step on this computer was not possible then (a locked keyring, a busy
//   runtime).
export type KeptBy = "answer" | "unreached" | "not now";

export function keptBy(failure: unknown): KeptBy {
  const met = failure instanceof ReportLeftToRecord ? failure.last : failure;
  if (readAnswer(met) !== "transient") return "answer";
  return met instanceof ServiceError ? "unreached" : "not now";
}

// A result kept on this computer: its record's deadline, when the record could be read,
// and what kept it.
export interface KeptResult {
  until: number | null;
  by: KeptBy;
}

// The kept result of a settlement that kept its record, or of a question that could not
// be asked (null).
export function keptResultOf(settled: { until: number; reason: unknown } | null): KeptResult {
  return settled === null ? { until: null, by: "not now" } : { until: settled.until, by: keptBy(settled.reason) };
}

// `wide`: any 404 counts as gone. Only callers who lose nothing by it read so: the
// revoke of a session, the replay of a begun open and the revoke of the device.
export function readAnswer(failure: unknown, wide = false): Reading {
  if (failure instanceof ServiceError) {
    if (wide ? isGone(failure) : saysGone(failure)) return "gone";
    return isFinalRefusal(failure) ? "final" : "transient";
  }
  const code = codeOf(failure);
  // Anything that is not a code (a script error, an aborted wait) keeps what it met.
  if (code === null || NOT_NOW.has(code)) return "transient";
  if (code === "device_credentials_missing") return "keys absent";
  if (code === "DEVICE_REGISTRATION_KEY_MISMATCH") return "keys differ";
  return "final";
}

// Who asks: Connect (activation and its recovery) with the connection the session was
// opened with; a Connect that changes it ("switch": a typed API key, another connection
// or model, or a Connect while connected); a session's shutdown that asks the service
// nothing (a close, the signed-out notice); the user's sign-out; the removal of the
// stored API key or the Codex disconnect ("release"); the user's revoke; the restore of
// the registration at sign-in.
export type Asker = "connect" | "switch" | "shutdown" | "sign-out" | "release" | "revoke" | "restore";

// Whether the asker sends a pending delivery's outcome to the service. The others only
// ask for its status: a stop must not wait on a delivery.
export function deliversPending(asker: Asker): boolean {
  return asker === "connect" || asker === "switch";
}

// What a delivery record that stays does to the action that asked. "leave": the action
// goes on and leaves the record with its session for the next Connect, which delivers
// it or lets it go (a delivery needs neither the sign-in nor the provider's key). "stop":
// the action cannot go on while the record stays: a Connect would replace or reuse the
// session the record must be delivered under, a revoke would delete the keys that
// deliver it.
export function keptDeliveryStops(asker: Asker): boolean {
  return asker === "connect" || asker === "switch" || asker === "revoke";
}

export type KeptRecord =
  // A claimed turn's delivery record, with its deadline: the last moment at which the
  // service still takes the turn's outcome.
  | { kind: "delivery"; deadline: number }
  // A stored delivery record that did not open as a record of its session, so that
  // neither its deadline nor its turn can be read.
  | { kind: "unreadable delivery" }
  // The registration's execution session, or the session open it began.
  | { kind: "session" }
  | { kind: "registration" };

// What the record met: the service's disposition of a delivery, or a failure.
export type Answer = { disposition: "pending" | "recorded" | "closed" } | { failure: unknown };

// "end": the delivery record is let go (the turn retired with no checksum where it can
// still be reopened, the record cleared), the session or open is dropped (by a revoke:
// with the device), the registration is set aside. "keep": it stays as it is.
export type Fate = "keep" | "end";

export function fateOf(record: KeptRecord, asker: Asker, answer: Answer, now: number): Fate {
  switch (record.kind) {
    case "delivery":
      return deliveryFate(record.deadline, asker, answer, now);
    case "unreadable delivery":
      // Nothing can ever deliver what nothing can read; a keyring that is only locked
      // may open it later.
      return "failure" in answer && readAnswer(answer.failure) !== "transient" ? "end" : "keep";
    case "session": {
      if (!("failure" in answer)) return "keep";
      const reading = readAnswer(answer.failure, true);
      if (reading === "gone") return "end";
      // An accepted revoke of the device ends every session of it at the service.
      return asker === "revoke" && reading !== "transient" ? "end" : "keep";
    }
    case "registration": {
      // Keys that are only out of reach (a locked keyring) are never replaced.
      if (!("failure" in answer)) return "keep";
      const reading = readAnswer(answer.failure);
      return reading === "keys absent" || reading === "keys differ" ? "end" : "keep";
    }
  }
}

function deliveryFate(deadline: number, asker: Asker, answer: Answer, now: number): Fate {
  const past = !(now < deadline);
  if ("disposition" in answer) {
    if (answer.disposition === "closed") return "end";
    // A recorded outcome is finished (retired with its checksum), not let go. A pending
    // one is delivered by Connect; any other stop leaves it for the next Connect. A
    // revoke, which deletes the keys the delivery needs, waits only until the deadline.
    return answer.disposition === "pending" && asker === "revoke" && past ? "end" : "keep";
  }
  const reading = readAnswer(answer.failure);
  if (reading === "gone") return "end";
  if (reading === "transient") return "keep";
  // Refused for good, or no longer able to reopen or check its turn: before the deadline
  // the service may still take the outcome; after it, nothing will.
  return past ? "end" : "keep";
}

// Whether a session the service did not close stops the action that asked to close it.
// A sign-out and a removal of the connection's credentials go on and leave it recorded
// for the next Connect, unless the next try may be answered otherwise; a revoke goes on
// where the device's revoke ends it; a Connect, a close and the signed-out notice stop
// (a close and the notice report it and end all the same).
export function unclosedSessionStops(asker: Asker, failure: unknown): boolean {
  switch (asker) {
    case "sign-out":
    case "release":
      return readAnswer(failure, true) === "transient";
    case "revoke":
      return fateOf({ kind: "session" }, asker, { failure }, Date.now()) === "keep";
    default:
      return true;
  }
}
