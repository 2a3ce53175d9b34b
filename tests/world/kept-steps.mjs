// What the window tests of kept delivery records share: the deadline of a claimed turn's
// record, read from the service's log, and the check of a text that names it.
import assert from "node:assert/strict";

// How long after the claim's own end the service still takes the turn's outcome.
export const GRACE_MS = 90_000;
const MINUTE_MS = 60_000;

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const ceilMinute = (ms) => Math.ceil(ms / MINUTE_MS) * MINUTE_MS;

// The deadline of the record of a turn the window claimed and started (the service's log
// from the start): min(expires_at, claimed + timeout_seconds) + the grace. The window
// stores its claim after the claim's answer and before the provider start, so the
// deadline is known only to lie in [earliest, latest].
export function recordDeadline(log, { taskId, expiresAt, timeoutSeconds }) {
  const started = log.find((e) => e.method === "POST" && e.path === `/v3/model-turns/${taskId}/provider-started`);
  assert.ok(started, `the turn ${taskId} reached the provider start`);
  const claim = log.filter((e) => e.path === "/v3/model-turns/claim" && e.answeredAt && e.answeredAt <= started.at).at(-1);
  const byExpiry = expiresAt + GRACE_MS;
  const byTimeout = (claimedAt) => claimedAt + timeoutSeconds * 1000 + GRACE_MS;
  return { earliest: Math.min(byExpiry, byTimeout(claim.answeredAt)), latest: Math.min(byExpiry, byTimeout(started.at)) };
}

// `text` is `form` with the record's deadline in the window's local time ("HH:MM on
// YYYY-MM-DD"), rounded up to the minute.
export function assertKeptUntil(text, form, deadline, what) {
  const hole = "\u0000";
  const pattern = new RegExp(`^${form(hole).split(hole).map(escape).join("(\\d{2}):(\\d{2}) on (\\d{4})-(\\d{2})-(\\d{2})")}$`);
  const m = pattern.exec(text);
  assert.ok(m, `${what}: ${JSON.stringify(text)} is not ${JSON.stringify(form("HH:MM on YYYY-MM-DD"))}`);
  const [hour, minute, year, month, day] = m.slice(1).map(Number);
  const shown = new Date(year, month - 1, day, hour, minute).getTime();
  const stamp = (ms) => new Date(ms).toString();
  assert.ok(
    shown === ceilMinute(deadline.earliest) || shown === ceilMinute(deadline.latest),
    `${what}: kept until ${stamp(shown)}, but the deadline lies between ${stamp(deadline.earliest)} and ${stamp(deadline.latest)}`,
  );
}
