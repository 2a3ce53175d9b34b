// The fake service's account routes: the configuration a test sets, the bootstrap under
// the current terms, members and invitations across two users, and the data export
// whose artifact carries its own checksum.
import assert from "node:assert/strict";
import { beforeEach, describe, it } from "node:test";

import { inWorld, signedInUser, world } from "./control.mjs";
import { enabledAccountConfiguration } from "./fake-account.mjs";
import { sha256Hex } from "./service-crypto.mjs";
import { serviceOrigin } from "./world-config.mjs";

async function call(method, path, token, body, key) {
  const res = await fetch(serviceOrigin + "/v1/account" + path, {
    method,
    headers: {
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...(key ? { "Idempotency-Key": key } : {}),
      ...(body ? { "Content-Type": "application/json" } : {}),
    },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  return { status: res.status, text, headers: res.headers, json: JSON.parse(text) };
}

const terms = { accepted_terms: true, accepted_terms_version: "2026-01", accepted_privacy: true, accepted_privacy_version: "2026-01" };

describe("account routes of the fake service", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let owner;
  beforeEach(async () => {
    await world.reset();
    owner = await signedInUser();
  });

  it("serves the configuration a test sets, without a token", async () => {
    assert.deepEqual((await call("GET", "/configuration")).json, enabledAccountConfiguration);
    const disabled = { ...enabledAccountConfiguration, enabled: false };
    await world.setAccountConfiguration(disabled);
    assert.deepEqual((await call("GET", "/configuration")).json, disabled);
  });

  it("bootstraps one organisation per user under the current terms", async () => {
    const rows = [
      ["old terms", { ...terms, organization_name: "Acme", accepted_terms_version: "2025-01" }, 409, undefined],
      ["status before", null, 404, undefined],
      ["current terms", { ...terms, organization_name: "Acme" }, 200, true],
      ["again", { ...terms, organization_name: "Other" }, 200, false],
    ];
    for (const [name, body, status, created] of rows) {
      const r = body ? await call("POST", "/bootstrap", owner.token, body) : await call("GET", "/status", owner.token);
      assert.equal(r.status, status, name);
      assert.equal(r.json.created, created, name);
    }
    assert.equal((await call("PATCH", "/profile", owner.token, { organization_name: "Acme Ltd" })).json.organization_name, "Acme Ltd");
    assert.deepEqual(Object.keys((await call("GET", "/status", owner.token)).json).sort(), ["cases_used", "organization_name", "tenant_id"]);
  });

  it("invites a member once per address, lets the invitee join and the owner revoke them", async () => {
    await call("POST", "/bootstrap", owner.token, { ...terms, organization_name: "Acme" });
    const invited = await call("POST", "/member-invitations", owner.token, { email: " New@Example.test " });
    assert.equal(invited.json.invitation.email, "new@example.test");
    assert.equal(invited.json.invitation.token, undefined, "the token travels only by e-mail");
    assert.equal((await call("POST", "/member-invitations", owner.token, { email: "new@example.test" })).json.changed, false);

    const member = await signedInUser();
    const token = await world.invitationToken(invited.json.invitation.invitation_id);
    const accepted = await call("POST", "/member-invitations/accept", member.token, { invitation_token: token, ...terms });
    assert.equal(accepted.json.role, "account_member");
    assert.equal((await call("POST", "/member-invitations/accept", member.token, { invitation_token: token, ...terms })).status, 410);

    const members = (await call("GET", "/members", owner.token)).json.members;
    assert.deepEqual(members.map((m) => [m.role, m.is_current_user]), [["account_owner", true], ["account_member", false]]);
    const rows = [
      ["the member revokes", member.token, accepted.json.membership_id, 403],
      ["the owner revokes", owner.token, accepted.json.membership_id, 200],
      ["the owner revokes themselves", owner.token, members[0].membership_id, 409],
    ];
    for (const [name, who, id, status] of rows)
      assert.equal((await call("POST", `/members/${id}/revoke`, who, { confirm_member_access_revocation: true })).status, status, name);
  });

  it("answers a data export whose artifact matches its checksum header", async () => {
    await call("POST", "/bootstrap", owner.token, { ...terms, organization_name: "Acme" });
    const request = (await call("POST", "/export-requests", owner.token, { export_format: "json" }, "account-export-1")).json;
    assert.deepEqual([request.status, request.created], ["ready", true]);
    assert.equal((await call("POST", "/export-requests", owner.token, { export_format: "json" }, "account-export-1")).json.created, false);
    const artifact = await call("GET", `/export-requests/${request.request_id}/artifact`, owner.token);
    assert.equal(artifact.headers.get("x-norva-content-sha256"), sha256Hex(artifact.text));
    assert.equal(artifact.json.request_id, request.request_id);
    const deletion = await call("POST", "/deletion-requests", owner.token, { confirm_account_deletion_request: true, acknowledged_deletion_policy_version: "2026-01" }, "account-deletion-1");
    assert.equal(deletion.json.request_type, "account_deletion");
    assert.deepEqual((await call("GET", "/lifecycle-requests", owner.token)).json.requests.map((r) => r.request_type), ["data_export", "account_deletion"]);
  });
});
