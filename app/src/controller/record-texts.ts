// What the page tells the user about the records it keeps or lets go: a claimed turn's
// result that waits for delivery, a reply that could not be delivered, a session open the
// service refuses, and a registration whose device keys are gone.

export const UNDELIVERED_REPLY_TEXT = "A saved reply could not be delivered: its task has ended at the service.";
export const LAPSED_REPLY_TEXT = "A saved reply could not be delivered before its deadline and is no longer kept.";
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

// `deadline` null: a record that could not be read.
function keptResult(deadline: number | null): string {
  const kept = "The result of a claimed research turn is kept on this computer";
  return deadline === null ? kept : `${kept} until ${keptUntilTime(deadline)}`;
}

// After a sign-out that kept the session for a result still to be delivered.
export function keptDeliveryText(deadline: number | null): string {
  return `Signed out. ${keptResult(deadline)}, with its research session: connecting again delivers it.`;
}

// Beside the failure of a revoke that the kept result stopped.
export function keptAtRevokeText(deadline: number): string {
  return `${keptResult(deadline)}; this device can be revoked once it is delivered or that time has passed.`;
}

// Under a Connect that could not deliver the kept result yet.
export function keptAtConnectText(deadline: number): string {
  return `${keptResult(deadline)}: connect again to deliver it. After that time it is let go.`;
}

// What is said of a delivery record that was let go: nothing when no reply was held.
export function endedDeliveryText(lapsed: boolean, replyLost: boolean): string | null {
  if (!replyLost) return null;
  return lapsed ? LAPSED_REPLY_TEXT : UNDELIVERED_REPLY_TEXT;
}
