// The account routes of the fake service: the public configuration, the first-time
// bootstrap, status and profile, members and invitations, and the lifecycle requests
// (data export with its checksummed artifact, deletion, subject-access review). One
// organisation per bootstrapping user; records are kept in memory.
import crypto from "node:crypto";

import { FakeError } from "./fake-http.mjs";
import { sha256Hex } from "./service-crypto.mjs";

export const enabledAccountConfiguration = {
  enabled: true,
  terms_version: "2026-01",
  terms_url: "https://norva.test/terms",
  privacy_version: "2026-01",
  privacy_url: "https://norva.test/privacy",
  deletion_policy_version: "2026-01",
  deletion_policy_url: "https://norva.test/deletion",
  support_url: "https://norva.test/support",
  browser_signup_url: null,
  subject_access_policy_reference: null,
  desktop_signup_enabled: true,
  team_invitations_enabled: true,
  controlled_subject_access_review_enabled: false,
  agentic_memo_enabled: false,
  max_owner_memo_enabled: true,
};

export function addAccountRoutes({ fake, state, user, idempotencyKey, requireUuid }) {
  state.accountConfiguration = structuredClone(enabledAccountConfiguration);
  state.tenants = new Map(); // tenant_id -> { name, owner, members: Map, invitations: Map, requests: Map }
  state.userTenant = new Map(); // user id -> tenant_id
  // The answer of the account routes to a signed-in user who has no account yet.
  state.noAccount = { status: 404, errorCode: "NOT_FOUND" };

  const now = () => new Date().toISOString();

  function tenantOf(req) {
    const who = user(req);
    const t = state.tenants.get(state.userTenant.get(who));
    if (!t) throw new FakeError(state.noAccount.status, state.noAccount.errorCode);
    return { who, t };
  }

  function lifecycle(t, type, status, key) {
    const earlier = [...t.requests.values()].find((r) => r.key === key && r.record.request_type === type);
    if (earlier) return { ...earlier.record, created: false };
    const at = now();
    const record = { request_id: crypto.randomUUID(), request_type: type, status, requested_at: at, updated_at: at, resolved_at: null, created: true };
    t.requests.set(record.request_id, { key, record });
    return record;
  }

  fake.route("GET", "/v1/account/configuration", () => ({ json: state.accountConfiguration }));

  fake.route("POST", "/v1/account/bootstrap", ({ req, body }) => {
    const who = user(req);
    const config = state.accountConfiguration;
    if (body?.accepted_terms !== true || body.accepted_terms_version !== config.terms_version) throw new FakeError(409, "terms_version_mismatch");
    if (body.accepted_privacy !== true || body.accepted_privacy_version !== config.privacy_version) throw new FakeError(409, "privacy_version_mismatch");
    const existing = state.userTenant.get(who);
    if (existing) return { json: { tenant_id: existing, terms_version: config.terms_version, privacy_version: config.privacy_version, created: false } };
    if (typeof body.organization_name !== "string" || !body.organization_name.trim()) throw new FakeError(422, "organization_name_invalid");
    const tenantId = crypto.randomUUID();
    const owner = { membership_id: crypto.randomUUID(), user: who, email: `${who}@members.test`, role: "account_owner", status: "active", activated_at: now(), revoked_at: null };
    state.tenants.set(tenantId, { name: body.organization_name, owner: who, members: new Map([[owner.membership_id, owner]]), invitations: new Map(), requests: new Map(), casesUsed: 0 });
    state.userTenant.set(who, tenantId);
    return { json: { tenant_id: tenantId, terms_version: config.terms_version, privacy_version: config.privacy_version, created: true } };
  });

  fake.route("GET", "/v1/account/status", ({ req }) => {
    const { who, t } = tenantOf(req);
    return { json: { tenant_id: state.userTenant.get(who), organization_name: t.name, cases_used: t.casesUsed } };
  });

  fake.route("PATCH", "/v1/account/profile", ({ req, body }) => {
    const { who, t } = tenantOf(req);
    if (typeof body?.organization_name !== "string" || !body.organization_name.trim() || [...body.organization_name].length > 500)
      throw new FakeError(422, "organization_name_invalid");
    t.name = body.organization_name;
    return { json: { tenant_id: state.userTenant.get(who), organization_name: t.name, updated_at: now() } };
  });

  const memberRecord = (who, m) => ({
    membership_id: m.membership_id,
    email: m.email,
    role: m.role,
    status: m.status,
    activated_at: m.activated_at,
    revoked_at: m.revoked_at,
    is_current_user: m.user === who,
  });

  fake.route("GET", "/v1/account/members", ({ req }) => {
    const { who, t } = tenantOf(req);
    return { json: { members: [...t.members.values()].map((m) => memberRecord(who, m)) } };
  });

  fake.route("POST", "/v1/account/members/:membership_id/revoke", ({ req, params, body }) => {
    const { who, t } = tenantOf(req);
    if (t.owner !== who) throw new FakeError(403, "account_owner_required");
    if (body?.confirm_member_access_revocation !== true) throw new FakeError(422, "confirmation_required");
    const m = t.members.get(requireUuid(params.membership_id, "membership_id_invalid"));
    if (!m) throw new FakeError(404, "NOT_FOUND");
    if (m.role === "account_owner") throw new FakeError(409, "account_owner_not_revocable");
    const changed = m.status !== "revoked";
    if (changed) Object.assign(m, { status: "revoked", revoked_at: now() });
    return { json: { member: memberRecord(who, m), changed } };
  });

  const invitationRecord = (i) => {
    const { token: _token, ...record } = i;
    return record;
  };

  fake.route("GET", "/v1/account/member-invitations", ({ req }) => {
    const { t } = tenantOf(req);
    return { json: { invitations: [...t.invitations.values()].map(invitationRecord) } };
  });

  fake.route("POST", "/v1/account/member-invitations", ({ req, body }) => {
    const { who, t } = tenantOf(req);
    if (t.owner !== who) throw new FakeError(403, "account_owner_required");
    const email = typeof body?.email === "string" ? body.email.trim().toLowerCase() : "";
    if (email.length < 3 || email.length > 320 || !email.includes("@")) throw new FakeError(422, "email_invalid");
    const active = [...t.invitations.values()].find((i) => i.email === email && i.invitation_status === "pending");
    if (active) return { json: { invitation: invitationRecord(active), changed: false } };
    const created = new Date();
    const invitation = {
      invitation_id: crypto.randomUUID(),
      email,
      role: "account_member",
      invitation_status: "pending",
      delivery_status: "sent",
      expires_at: new Date(created.getTime() + 7 * 86_400_000).toISOString(),
      created_at: created.toISOString(),
      delivery_completed_at: created.toISOString(),
      resolved_at: null,
      // As long as the service's codes (the page's field takes 80 to 160 characters).
      token: crypto.randomBytes(72).toString("base64url"),
    };
    t.invitations.set(invitation.invitation_id, invitation);
    return { json: { invitation: invitationRecord(invitation), changed: true } };
  });

  fake.route("POST", "/v1/account/member-invitations/:invitation_id/revoke", ({ req, params, body }) => {
    const { who, t } = tenantOf(req);
    if (t.owner !== who) throw new FakeError(403, "account_owner_required");
    if (body?.confirm_invitation_revocation !== true) throw new FakeError(422, "confirmation_required");
    const i = t.invitations.get(requireUuid(params.invitation_id, "invitation_id_invalid"));
    if (!i) throw new FakeError(404, "NOT_FOUND");
    const changed = i.invitation_status === "pending";
    if (changed) Object.assign(i, { invitation_status: "revoked", resolved_at: now() });
    return { json: { invitation: invitationRecord(i), changed } };
  });

  fake.route("POST", "/v1/account/member-invitations/accept", ({ req, body }) => {
    const who = user(req);
    for (const [tenantId, t] of state.tenants) {
      const i = [...t.invitations.values()].find((x) => x.token === body?.invitation_token);
      if (!i) continue;
      if (i.invitation_status !== "pending") throw new FakeError(410, "invitation_not_pending");
      const config = state.accountConfiguration;
      if (body.accepted_terms_version !== config.terms_version || body.accepted_privacy_version !== config.privacy_version)
        throw new FakeError(409, "terms_version_mismatch");
      Object.assign(i, { invitation_status: "accepted", resolved_at: now() });
      const m = { membership_id: crypto.randomUUID(), user: who, email: i.email, role: "account_member", status: "active", activated_at: now(), revoked_at: null };
      t.members.set(m.membership_id, m);
      state.userTenant.set(who, tenantId);
      return { json: { tenant_id: tenantId, membership_id: m.membership_id, role: "account_member", created: true } };
    }
    throw new FakeError(404, "NOT_FOUND");
  });

  // A test reads the token that the invitation e-mail would carry.
  fake.invitationToken = (invitationId) => {
    for (const t of state.tenants.values()) if (t.invitations.has(invitationId)) return t.invitations.get(invitationId).token;
    return null;
  };

  fake.route("POST", "/v1/account/export-requests", ({ req, body }) => {
    const { t } = tenantOf(req);
    if (body?.export_format !== "json") throw new FakeError(422, "export_format_invalid");
    const record = lifecycle(t, "data_export", "ready", idempotencyKey(req));
    return { json: record };
  });

  fake.route("GET", "/v1/account/export-requests/:request_id/artifact", ({ req, params }) => {
    const { who, t } = tenantOf(req);
    const r = t.requests.get(params.request_id);
    if (!r || r.record.request_type !== "data_export") throw new FakeError(404, "NOT_FOUND");
    const text = JSON.stringify({
      export_schema_version: "account-portable-data-export-1.2",
      request_id: params.request_id,
      tenant_id: state.userTenant.get(who),
      organization_name: t.name,
      members: [...t.members.values()].map((m) => memberRecord(who, m)),
    });
    return { body: text, headers: { "Content-Type": "application/json", "x-norva-content-sha256": sha256Hex(text) } };
  });

  fake.route("POST", "/v1/account/deletion-requests", ({ req, body }) => {
    const { t } = tenantOf(req);
    if (body?.confirm_account_deletion_request !== true) throw new FakeError(422, "confirmation_required");
    if (body.acknowledged_deletion_policy_version !== state.accountConfiguration.deletion_policy_version)
      throw new FakeError(409, "deletion_policy_version_mismatch");
    return { json: lifecycle(t, "account_deletion", "pending", idempotencyKey(req)) };
  });

  fake.route("POST", "/v1/account/subject-access-review-requests", ({ req, body }) => {
    const { t } = tenantOf(req);
    const config = state.accountConfiguration;
    if (!config.controlled_subject_access_review_enabled) throw new FakeError(403, "subject_access_review_disabled");
    if (body?.confirm_controlled_review_request !== true || body.acknowledged_subject_access_policy_reference !== config.subject_access_policy_reference)
      throw new FakeError(409, "subject_access_policy_mismatch");
    const request = lifecycle(t, "subject_access_review", "pending", idempotencyKey(req));
    const at = now();
    return {
      json: {
        review_id: crypto.randomUUID(),
        request_id: request.request_id,
        status: "pending",
        outcome: null,
        reason_codes: [],
        disclosure_checksum_sha256: null,
        created_at: at,
        updated_at: at,
        completed_at: null,
      },
    };
  });

  fake.route("GET", "/v1/account/lifecycle-requests", ({ req }) => {
    const { t } = tenantOf(req);
    return { json: { requests: [...t.requests.values()].map((r) => ({ ...r.record, created: false })) } };
  });
}
