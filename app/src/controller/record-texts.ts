// What the page tells the user about the records it keeps or lets go: a claimed turn's
// result that waits for delivery, a reply that could not be delivered, a session open the
// service refuses, and a registration whose device keys are gone.
import type { ShutdownNotes } from "./context";
import type { KeptResult } from "../kept/rules";

export const UNDELIVERED_REPLY_TEXT = "A saved reply could not be delivered: its task has ended at the service.";
export const LAPSED_REPLY_TEXT = "A saved reply could not be delivered before its deadline and is no longer kept.";
export const UNREADABLE_RESULT_TEXT = "A saved research result could no longer be read on this computer and is no longer kept.";
export const CONNECT_AGAIN_TEXT = "Connect again to continue.";
export const OPEN_REFUSED_TEXT = "The service refuses to finish this computer's session opening. Revoke this device from the settings menu, then connect again.";
export const DEVICE_SET_ASIDE_TEXT =
  "This computer's device keys in the system keyring are gone or changed, so it must be enrolled again: connecting enrols it as a new device. The old device stays listed at the service until it is revoked there.";

// The time until which a result is kept, in the window's local time, rounded up to the
// minute so that it is never earlier than the record's deadline.
export function keptUntilTime(deadline: number): string {
  const minute = 60_000;
  const at = new Date(Math.ceil(deadline / minute) * minute);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(at.getHours())}:${two(at.getMinutes())} on ${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;
}

// Where a kept result stands: before its deadline; past it, kept only because the
// service could not be reached (an outage ends nothing); past it for another reason
// (the service answered, or a step on this computer was not possible); or with a
// deadline unknown (a record that could not be read).
type Standing = "before" | "past, unreached" | "past" | "unknown";

function standing(kept: KeptResult, now: number): Standing {
  if (kept.until === null) return "unknown";
  if (now < kept.until) return "before";
  return kept.by === "unreached" ? "past, unreached" : "past";
}

function isPast(at: Standing): boolean {
  return at === "past" || at === "past, unreached";
}

function keptResult(kept: KeptResult, now: number): string {
  const base = "The result of a claimed research turn is kept on this computer";
  switch (standing(kept, now)) {
    case "before":
      return `${base} until ${keptUntilTime(kept.until!)}`;
    case "past, unreached":
      return `${base} until the service can be reached (its time for delivery has passed)`;
    case "past":
      return `${base} past its time for delivery`;
    case "unknown":
      return base;
  }
}

// After a stop that left the session for a result still to be delivered.
export function keptWithSessionText(kept: KeptResult, now: number = Date.now()): string {
  const next = isPast(standing(kept, now)) ? "delivers it or lets it go" : "delivers it";
  return `${keptResult(kept, now)}, with its research session: connecting again ${next}.`;
}

// After a sign-out that kept the session for a result still to be delivered.
export function keptDeliveryText(kept: KeptResult, now: number = Date.now()): string {
  return `Signed out. ${keptWithSessionText(kept, now)}`;
}

// A Connect whose delivery of the kept result a stop ended (a sign-out, a revoke, the
// removal of the stored API key...): the result waits for the next Connect.
export function stoppedConnectText(kept: KeptResult, now: number = Date.now()): string {
  return `Connecting was stopped. ${keptWithSessionText(kept, now)}`;
}

// A Connect that would change the connection while a result must still be delivered
// under its own session. Only an answer of the service lets it go once its time has
// passed; an outage keeps it.
export function keptAtSwitchText(kept: KeptResult, now: number = Date.now()): string {
  const at = standing(kept, now);
  const first = `${keptResult(kept, now)} and is delivered under its own research session first: connect again to deliver it`;
  if (at === "before" && kept.by === "answer") return `${first}. After that time it is let go, and connecting goes ahead.`;
  return isPast(at) ? `${first} or let it go.` : `${first}.`;
}

// Beside the failure of a revoke that the kept result stopped.
export function keptAtRevokeText(kept: KeptResult, now: number = Date.now()): string {
  const at = standing(kept, now);
  let when: string;
  if (at === "past, unreached") when = "the service can be reached";
  else if (at === "past") when = "it is delivered or let go";
  else if (at === "unknown" || kept.by === "not now") when = "it is delivered";
  else if (kept.by === "answer") when = "it is delivered or that time has passed";
  else when = "it is delivered, or once that time has passed and the service can be reached";
  return `${keptResult(kept, now)}; this device can be revoked once ${when}.`;
}

// Under a Connect that could not deliver the kept result yet.
export function keptAtConnectText(kept: KeptResult, now: number = Date.now()): string {
  const at = standing(kept, now);
  if (isPast(at)) return `${keptResult(kept, now)}: connect again to deliver it or let it go.`;
  const after = at === "before" && kept.by === "answer" ? " After that time it is let go." : "";
  return `${keptResult(kept, now)}: connect again to deliver it.${after}`;
}

// What is said of a delivery record that was let go: nothing when no reply was held.
export function endedDeliveryText(why: "gone" | "lapsed" | "unreadable", replyLost: boolean): string | null {
  if (why === "unreadable") return UNREADABLE_RESULT_TEXT;
  if (!replyLost) return null;
  return why === "lapsed" ? LAPSED_REPLY_TEXT : UNDELIVERED_REPLY_TEXT;
}

// What is said of the delivery a shutdown let go, if anything.
export function endedText(notes: Pick<ShutdownNotes, "ended">): string | null {
  return notes.ended === null ? null : endedDeliveryText(notes.ended.why, notes.ended.replyLost);
}

// Texts joined into one line, leaving out those that say nothing.
export function sentences(...parts: (string | null)[]): string {
  return parts.filter((part) => part !== null && part !== "").join(" ");
}

// What the page says when a stop went on although the service refused for good to close
// the session.
export function sessionLeftText(code: string): string {
  return `The service did not close this computer's research session (${code}); it stays recorded here, and connecting again resumes or closes it.`;
}
