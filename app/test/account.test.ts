import assert from "node:assert/strict";
import { test } from "node:test";
import { pendingBootstrapKey, readPendingBootstrap, writePendingBootstrap } from "../src/account/bootstrap";
import { invitationText, lifecycleSummary, memberRoleText } from "../src/account/texts";
import { MapStorage as MemoryStorage } from "./fixtures/device";


const key = pendingBootstrapKey("https://api.norva.test", "https://auth.norva.test", "user-1");
const valid = {
  organization_name: "Acme Ltd",
  accepted_terms: true,
  accepted_terms_version: "2026-01",
  accepted_privacy: true,
  accepted_privacy_version: "2026-02",
};

test("the pending bootstrap key", () => {
  assert.equal(key, "norva-pending-account-bootstrap-v1:https://api.norva.test:https://auth.norva.test:user-1");
});

test("readPendingBootstrap: broken records are removed and refused", () => {
  const broken: [string, string][] = [
    ["not JSON", "{"],
    ["array", JSON.stringify([valid])],
    ["null", "null"],
    ["string", JSON.stringify("Acme")],
    ["terms not true", JSON.stringify({ ...valid, accepted_terms: "true" })],
    ["privacy false", JSON.stringify({ ...valid, accepted_privacy: false })],
    ["name missing", JSON.stringify({ ...valid, organization_name: undefined })],
    ["name a number", JSON.stringify({ ...valid, organization_name: 7 })],
    ["terms version null", JSON.stringify({ ...valid, accepted_terms_version: null })],
    ["privacy version missing", JSON.stringify({ ...valid, accepted_privacy_version: undefined })],
  ];
  for (const [name, text] of broken) {
    const storage = new MemoryStorage();
    storage.setItem(key, text);
    assert.throws(() => readPendingBootstrap(storage, key), /^Error: ACCOUNT_ONBOARDING_STATE_INVALID$/, name);
    assert.equal(storage.getItem(key), null, name);
  }
});

test("readPendingBootstrap: absent, valid and extra members", () => {
  const storage = new MemoryStorage();
  assert.equal(readPendingBootstrap(storage, key), null);
  writePendingBootstrap(storage, key, "Acme Ltd", "2026-01", "2026-02");
  assert.deepEqual(readPendingBootstrap(storage, key), valid);
  // A valid record stays until the service has it.
  assert.notEqual(storage.getItem(key), null);
  storage.setItem(key, JSON.stringify({ ...valid, injected: "x" }));
  assert.deepEqual(readPendingBootstrap(storage, key), valid);
});

test("member role texts", () => {
  const cases: [string, string, boolean, string][] = [
    ["account_owner", "active", true, "Owner · You"],
    ["account_member", "active", false, "Member"],
    ["account_member", "invitation_pending", false, "invitation pending"],
    ["account_member", "active", true, "Member · You"],
  ];
  for (const [role, status, you, text] of cases) assert.equal(memberRoleText({ role, status }, you), text);
});

test("the lifecycle summary lists at most three requests", () => {
  assert.equal(lifecycleSummary([]), "No account data or deletion request is currently recorded.");
  const request = (request_type: string, status: string) => ({ request_id: "r", request_type, status, requested_at: "not a date" });
  const text = lifecycleSummary([
    request("data_export", "ready"),
    request("subject_access_review", "pending_review"),
    request("account_deletion", "recorded"),
    request("data_export", "failed"),
  ]);
  assert.equal(text, "Data export: ready (not a date) · Additional-data review: pending review (not a date) · Account deletion: recorded (not a date)");
});

// Account times the contract's strict reader refuses are shown as local dates too.
test("account times in the rows are shown as local dates", () => {
  const rows: [string, string, number][] = [
    ["no seconds", "2026-11-20T10:00Z", Date.UTC(2026, 10, 20, 10)],
    ["offset without seconds", "2026-11-20T23:30-05:00", Date.UTC(2026, 10, 21, 4, 30)],
    ["seconds and milliseconds", "2026-11-20T10:00:00.000Z", Date.UTC(2026, 10, 20, 10)],
  ];
  for (const [name, text, time] of rows) {
    const date = new Date(time).toLocaleDateString();
    const invitation = { invitation_id: "i", email: "a@b.mt", invitation_status: "pending", delivery_status: "in_progress", expires_at: text };
    assert.equal(invitationText(invitation), `pending · delivery in progress · expires ${date}`, name);
    assert.equal(lifecycleSummary([{ request_id: "r", request_type: "data_export", status: "ready", requested_at: text }]), `Data export: ready (${date})`, name);
  }
});
