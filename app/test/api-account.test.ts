import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { test } from "node:test";
import { AccountApi } from "../src/api/account";
import { contractChecksum } from "../src/contract";
import { FakeService, outcome } from "./fake-service";
import { disabledConfiguration, enabledConfiguration } from "./fixtures/account";
import { IDS } from "./fixtures/turn";

type Obj = Record<string, any>;

function setup(method: string, path: RegExp, answer: (req: any) => { status?: number; body?: unknown; headers?: Record<string, string> }) {
  const service = new FakeService().on(method, path, answer);
  service.client.setExecutionSession(IDS.session);
  return { service, api: new AccountApi(service.client, service.device) };
}

const enabled = enabledConfiguration;
const disabled = disabledConfiguration;

test("public account configuration", async () => {
  const rows: [string, Obj | string, string][] = [
    ["enabled", enabled(), "resolved"],
    ["disabled", disabled(), "resolved"],
    ["disabled with max-owner memos", { ...disabled(), max_owner_memo_enabled: true }, "resolved"],
    ["disabled with agentic memos", { ...disabled(), agentic_memo_enabled: true }, "invalid"],
    ["disabled with a text member", { ...disabled(), support_url: "https://norva.example/support" }, "invalid"],
    ["disabled with a feature on", { ...disabled(), team_invitations_enabled: true }, "invalid"],
    ["enabled without a support url", { ...enabled(), support_url: null }, "invalid"],
    ["a text member missing", (() => { const c = enabled(); delete c.terms_url; return c; })(), "invalid"],
    ["an optional flag as text", { ...enabled(), agentic_memo_enabled: "yes" }, "invalid"],
    ["browser sign-up alongside desktop sign-up", { ...enabled(), browser_signup_url: "https://norva.example/signup" }, "invalid"],
    ["browser sign-up only", { ...enabled(), desktop_signup_enabled: false, browser_signup_url: "https://norva.example/signup" }, "resolved"],
    ["review enabled without a reference", { ...enabled(), controlled_subject_access_review_enabled: true }, "invalid"],
    ["review enabled with a reference", { ...enabled(), controlled_subject_access_review_enabled: true, subject_access_policy_reference: "SAR-2026" }, "resolved"],
    ["review disabled with a reference", { ...enabled(), subject_access_policy_reference: "SAR-2026" }, "invalid"],
    ["reference of 501", { ...enabled(), controlled_subject_access_review_enabled: true, subject_access_policy_reference: "r".repeat(501) }, "invalid"],
    ["http terms", { ...enabled(), terms_url: "http://norva.example/terms" }, "invalid"],
    ["url with a fragment", { ...enabled(), privacy_url: "https://norva.example/privacy#top" }, "invalid"],
    ["url with a user", { ...enabled(), support_url: "https://me@norva.example/" }, "invalid"],
    ["url of 2,001", { ...enabled(), support_url: "https://norva.example/" + "a".repeat(1979) }, "invalid"],
    ["relative url", { ...enabled(), support_url: "/support" }, "invalid"],
    ["version with a space", { ...enabled(), terms_version: "2026 01" }, "invalid"],
    ["version starting with a dot", { ...enabled(), privacy_version: ".1" }, "invalid"],
    ["not JSON", "<html>", "invalid"],
  ];
  for (const [name, body, expected] of rows) {
    const { service, api } = setup("GET", /^\/v1\/account\/configuration$/, () => ({ body }));
    const result = await api.publicAccountConfiguration().then(
      (c) => c,
      (e: Error) => e.message,
    );
    if (expected === "invalid") assert.equal(result, "0:ACCOUNT_CONFIGURATION_RESPONSE_INVALID", name);
    else {
      assert.equal(typeof result, "object", `${name}: ${String(result)}`);
      const config = result as Obj;
      assert.equal(config.agentic_memo_enabled, false, name);
      assert.equal(config.max_owner_memo_enabled, (body as Obj).max_owner_memo_enabled === true, name);
    }
    const req = service.last();
    assert.equal(req.headers.authorization, undefined, "no bearer token");
    assert.equal(req.headers["x-norva-execution-session"], undefined);
    assert.equal(req.headers.accept, "application/json");
  }
  const { api } = setup("GET", /configuration/, () => ({ status: 503, body: { error_code: "DOWN" } }));
  assert.equal(await outcome(api.publicAccountConfiguration()), "503:ACCOUNT_CONFIGURATION_UNAVAILABLE");
});

const member = (extra: Obj = {}): Obj => ({ membership_id: IDS.user, email: "a@b.mt", role: "account_member", status: "active", activated_at: "2026-01-01T00:00:00Z", revoked_at: null, is_current_user: false, ...extra });
const invitation = (extra: Obj = {}): Obj => ({ invitation_id: IDS.task, email: "new@b.mt", role: "account_member", invitation_status: "pending", delivery_status: "sent", expires_at: "2026-12-20T00:00:00Z", created_at: "2026-12-13T00:00:00Z", delivery_completed_at: "2026-12-13T00:01:00Z", resolved_at: null, ...extra });
const lifecycle = (extra: Obj = {}): Obj => ({ request_id: IDS.run, request_type: "data_export", status: "pending", requested_at: "2026-12-13T00:00:00Z", updated_at: "2026-12-13T00:00:00Z", resolved_at: null, created: true, ...extra });
const review = (extra: Obj = {}): Obj => ({ review_id: IDS.case, request_id: IDS.run, status: "pending", outcome: null, reason_codes: [], disclosure_checksum_sha256: null, created_at: "2026-12-13T00:00:00Z", updated_at: "2026-12-13T00:00:00Z", completed_at: null, ...extra });

test("account calls: requests and response checks", async () => {
  type Row = [string, string, RegExp, (api: AccountApi) => Promise<unknown>, unknown, string, { body?: unknown; key?: string }?];
  const rows: Row[] = [
    ["bootstrap", "POST", /bootstrap$/, (a) => a.bootstrapAccount({ organization_name: "Acme Ltd", accepted_terms_version: "t1", accepted_privacy_version: "p1" }), { tenant_id: IDS.tenant, terms_version: "t1", privacy_version: "p1", created: true }, "resolved",
      { body: { organization_name: "Acme Ltd", accepted_terms: true, accepted_terms_version: "t1", accepted_privacy: true, accepted_privacy_version: "p1" } }],
    ["bootstrap, created as text", "POST", /bootstrap$/, (a) => a.bootstrapAccount({ organization_name: "A", accepted_terms_version: "t1", accepted_privacy_version: "p1" }), { tenant_id: IDS.tenant, terms_version: "t1", privacy_version: "p1", created: "yes" }, "0:ACCOUNT_BOOTSTRAP_RESPONSE_INVALID"],
    ["status", "GET", /status$/, (a) => a.accountStatus(), { tenant_id: IDS.tenant, organization_name: "Acme", cases_used: 0 }, "resolved"],
    ["status, negative count", "GET", /status$/, (a) => a.accountStatus(), { tenant_id: IDS.tenant, organization_name: "Acme", cases_used: -1 }, "0:ACCOUNT_STATUS_RESPONSE_INVALID"],
    ["status, unsafe count", "GET", /status$/, (a) => a.accountStatus(), { tenant_id: IDS.tenant, organization_name: "Acme", cases_used: 2 ** 53 }, "0:ACCOUNT_STATUS_RESPONSE_INVALID"],
    ["status, empty name", "GET", /status$/, (a) => a.accountStatus(), { tenant_id: IDS.tenant, organization_name: "", cases_used: 1 }, "0:ACCOUNT_STATUS_RESPONSE_INVALID"],
    ["profile", "PATCH", /profile$/, (a) => a.updateAccountProfile("Acme"), { tenant_id: IDS.tenant, organization_name: "Acme", updated_at: "2026-12-13T12:00:00Z" }, "resolved", { body: { organization_name: "Acme" } }],
    ["profile, bad time", "PATCH", /profile$/, (a) => a.updateAccountProfile("Acme"), { tenant_id: IDS.tenant, organization_name: "Acme", updated_at: "soon" }, "0:ACCOUNT_PROFILE_RESPONSE_INVALID"],
    ["members", "GET", /members$/, (a) => a.accountMembers(), { members: [member(), member({ status: "invited", activated_at: null }), member({ status: "revoked", revoked_at: "2026-02-01T00:00:00Z" })] }, "resolved"],
    ["101 members", "GET", /members$/, (a) => a.accountMembers(), { members: Array.from({ length: 101 }, () => member()) }, "0:ACCOUNT_MEMBER_RESPONSE_INVALID"],
    ["revoked member without revoked_at", "GET", /members$/, (a) => a.accountMembers(), { members: [member({ status: "revoked" })] }, "0:ACCOUNT_MEMBER_RESPONSE_INVALID"],
    ["invited member with activated_at", "GET", /members$/, (a) => a.accountMembers(), { members: [member({ status: "invited" })] }, "0:ACCOUNT_MEMBER_RESPONSE_INVALID"],
    ["active member without activated_at", "GET", /members$/, (a) => a.accountMembers(), { members: [member({ activated_at: null })] }, "0:ACCOUNT_MEMBER_RESPONSE_INVALID"],
    ["member revoke", "POST", /members\/.*\/revoke$/, (a) => a.revokeAccountMember(IDS.user), { member: member({ status: "revoked", revoked_at: "2026-02-01T00:00:00Z" }), changed: true }, "resolved", { body: { confirm_member_access_revocation: true } }],
    ["invitation", "POST", /member-invitations$/, (a) => a.createAccountMemberInvitation("new@b.mt"), { invitation: invitation(), changed: false }, "resolved", { body: { email: "new@b.mt" } }],
    ["invitation with an upper-case e-mail", "POST", /member-invitations$/, (a) => a.createAccountMemberInvitation("x"), { invitation: invitation({ email: "New@b.mt" }), changed: true }, "0:ACCOUNT_INVITATION_RESPONSE_INVALID"],
    ["invitation with blanks", "POST", /member-invitations$/, (a) => a.createAccountMemberInvitation("x"), { invitation: invitation({ email: " new@b.mt" }), changed: true }, "0:ACCOUNT_INVITATION_RESPONSE_INVALID"],
    ["invitation expiring when made", "POST", /member-invitations$/, (a) => a.createAccountMemberInvitation("x"), { invitation: invitation({ expires_at: "2026-12-13T00:00:00Z" }), changed: true }, "0:ACCOUNT_INVITATION_RESPONSE_INVALID"],
    ["invitation sent without a time", "GET", /member-invitations$/, (a) => a.accountMemberInvitations(), { invitations: [invitation({ delivery_completed_at: null })] }, "0:ACCOUNT_INVITATION_RESPONSE_INVALID"],
    ["accepted invitation without resolved_at", "GET", /member-invitations$/, (a) => a.accountMemberInvitations(), { invitations: [invitation({ invitation_status: "accepted" })] }, "0:ACCOUNT_INVITATION_RESPONSE_INVALID"],
    ["invitation revoke", "POST", /member-invitations\/.*\/revoke$/, (a) => a.revokeAccountMemberInvitation(IDS.task), { invitation: invitation({ invitation_status: "revoked", resolved_at: "2026-12-14T00:00:00Z" }), changed: true }, "resolved", { body: { confirm_invitation_revocation: true } }],
    ["accept", "POST", /accept$/, (a) => a.acceptAccountMemberInvitation("tok", "t1", "p1"), { tenant_id: IDS.tenant, membership_id: IDS.user, role: "account_member", created: false }, "resolved",
      { body: { invitation_token: "tok", accepted_terms: true, accepted_terms_version: "t1", accepted_privacy: true, accepted_privacy_version: "p1" } }],
    ["accept as owner", "POST", /accept$/, (a) => a.acceptAccountMemberInvitation("tok", "t1", "p1"), { tenant_id: IDS.tenant, membership_id: IDS.user, role: "account_owner", created: false }, "0:ACCOUNT_INVITATION_ACCEPTANCE_RESPONSE_INVALID"],
    ["export request", "POST", /export-requests$/, (a) => a.requestAccountDataExport("account-export-k"), lifecycle(), "resolved", { body: { export_format: "json" }, key: "account-export-k" }],
    ["ready with resolved_at", "POST", /export-requests$/, (a) => a.requestAccountDataExport("k"), lifecycle({ status: "ready", resolved_at: "2026-12-13T00:00:00Z" }), "0:ACCOUNT_LIFECYCLE_RESPONSE_INVALID"],
    ["completed without resolved_at", "POST", /export-requests$/, (a) => a.requestAccountDataExport("k"), lifecycle({ status: "completed" }), "0:ACCOUNT_LIFECYCLE_RESPONSE_INVALID"],
    ["updated before requested", "POST", /export-requests$/, (a) => a.requestAccountDataExport("k"), lifecycle({ updated_at: "2026-12-12T00:00:00Z" }), "0:ACCOUNT_LIFECYCLE_RESPONSE_INVALID"],
    ["deletion", "POST", /deletion-requests$/, (a) => a.requestAccountDeletion("account-deletion-k", "d1"), lifecycle({ request_type: "account_deletion" }), "resolved", { body: { confirm_account_deletion_request: true, acknowledged_deletion_policy_version: "d1" }, key: "account-deletion-k" }],
    ["review", "POST", /subject-access-review-requests$/, (a) => a.requestSubjectAccessReview("subject-access-review-k", "SAR-1"), review(), "resolved", { body: { confirm_controlled_review_request: true, acknowledged_subject_access_policy_reference: "SAR-1" }, key: "subject-access-review-k" }],
    ["review completed with disclosure", "POST", /subject-access-review-requests$/, (a) => a.requestSubjectAccessReview("k", "r"), review({ status: "completed", outcome: "full_disclosure", disclosure_checksum_sha256: "f".repeat(64), completed_at: "2026-12-14T00:00:00Z", reason_codes: ["identity_verified"] }), "resolved"],
    ["review completed without outcome", "POST", /subject-access-review-requests$/, (a) => a.requestSubjectAccessReview("k", "r"), review({ status: "completed", completed_at: "2026-12-14T00:00:00Z" }), "0:ACCOUNT_SUBJECT_ACCESS_RESPONSE_INVALID"],
    ["disclosure without checksum", "POST", /subject-access-review-requests$/, (a) => a.requestSubjectAccessReview("k", "r"), review({ status: "completed", outcome: "partial_disclosure", completed_at: "2026-12-14T00:00:00Z" }), "0:ACCOUNT_SUBJECT_ACCESS_RESPONSE_INVALID"],
    ["reason code in upper case", "POST", /subject-access-review-requests$/, (a) => a.requestSubjectAccessReview("k", "r"), review({ reason_codes: ["Late"] }), "0:ACCOUNT_SUBJECT_ACCESS_RESPONSE_INVALID"],
    ["lifecycle list", "GET", /lifecycle-requests$/, (a) => a.accountLifecycleRequests(), { requests: [lifecycle(), lifecycle({ status: "canceled", resolved_at: "2026-12-13T01:00:00Z" })] }, "resolved"],
    ["lifecycle list not an array", "GET", /lifecycle-requests$/, (a) => a.accountLifecycleRequests(), { requests: {} }, "0:ACCOUNT_LIFECYCLE_RESPONSE_INVALID"],
  ];
  for (const [name, method, path, call, body, expected, sent] of rows) {
    const { service, api } = setup(method, path, () => ({ body }));
    assert.equal(await outcome(call(api)), expected, name);
    const req = service.last();
    assert.equal(req.method, method, name);
    assert.equal(req.headers.authorization, "Bearer token-1", name);
    assert.equal(req.headers["x-norva-execution-session"], undefined, `${name}: no session header`);
    if (sent?.body !== undefined) assert.deepEqual(req.body, sent.body, name);
    if (sent !== undefined) assert.equal(req.headers["idempotency-key"], sent.key, `${name}: idempotency key`);
  }
});

// Account times are read as the web view's date parser reads them, not as the contract's
// strict date-time: forms of the engines' common date-time format that the strict reader
// refuses (no seconds, an offset without seconds) pass, and order checks compare the
// instants. Which further forms the window's engine reads is the window test's to show.
test("account times: what the date parser reads, compared as instants", async () => {
  type Row = [string, string, RegExp, (api: AccountApi) => Promise<unknown>, unknown, string];
  const rows: Row[] = [
    ["active member, no seconds", "GET", /members$/, (a) => a.accountMembers(), { members: [member({ activated_at: "2026-11-01T10:00Z" })] }, "resolved"],
    ["revoked member, offset without seconds", "GET", /members$/, (a) => a.accountMembers(), { members: [member({ status: "revoked", activated_at: "2026-11-01T10:00+02:00", revoked_at: "2026-11-02T09:30-05:00" })] }, "resolved"],
    ["member time not a date", "GET", /members$/, (a) => a.accountMembers(), { members: [member({ activated_at: "yesterday" })] }, "0:ACCOUNT_MEMBER_RESPONSE_INVALID"],
    ["member time empty", "GET", /members$/, (a) => a.accountMembers(), { members: [member({ activated_at: "" })] }, "0:ACCOUNT_MEMBER_RESPONSE_INVALID"],
    ["invitation, no seconds", "GET", /member-invitations$/, (a) => a.accountMemberInvitations(), { invitations: [invitation({ created_at: "2026-12-13T00:00Z", expires_at: "2026-12-20T00:00Z", delivery_completed_at: "2026-12-13T00:01Z" })] }, "resolved"],
    // Later as text, earlier as an instant.
    ["invitation expiring before it was made", "GET", /member-invitations$/, (a) => a.accountMemberInvitations(), { invitations: [invitation({ created_at: "2026-12-13T00:00Z", expires_at: "2026-12-13T01:00+02:00" })] }, "0:ACCOUNT_INVITATION_RESPONSE_INVALID"],
    ["invitation expiring an hour after", "GET", /member-invitations$/, (a) => a.accountMemberInvitations(), { invitations: [invitation({ created_at: "2026-12-13T00:00Z", expires_at: "2026-12-13T00:00-01:00" })] }, "resolved"],
    ["lifecycle, offsets", "GET", /lifecycle-requests$/, (a) => a.accountLifecycleRequests(), { requests: [lifecycle({ status: "completed", requested_at: "2026-12-13T10:00+01:00", updated_at: "2026-12-13T09:00Z", resolved_at: "2026-12-13T09:00:00.000Z" })] }, "resolved"],
    ["lifecycle resolved before requested", "GET", /lifecycle-requests$/, (a) => a.accountLifecycleRequests(), { requests: [lifecycle({ status: "completed", requested_at: "2026-12-13T10:00-01:00", updated_at: "2026-12-13T12:00Z", resolved_at: "2026-12-13T10:30Z" })] }, "0:ACCOUNT_LIFECYCLE_RESPONSE_INVALID"],
    ["profile, no seconds", "PATCH", /profile$/, (a) => a.updateAccountProfile("Acme"), { tenant_id: IDS.tenant, organization_name: "Acme", updated_at: "2026-12-13T12:00Z" }, "resolved"],
    ["review, no seconds", "POST", /subject-access-review-requests$/, (a) => a.requestSubjectAccessReview("k", "r"), review({ created_at: "2026-12-13T00:00Z", updated_at: "2026-12-13T00:00:00.000+00:00" }), "resolved"],
    ["review updated before created", "POST", /subject-access-review-requests$/, (a) => a.requestSubjectAccessReview("k", "r"), review({ created_at: "2026-12-13T00:00-01:00", updated_at: "2026-12-13T00:30Z" }), "0:ACCOUNT_SUBJECT_ACCESS_RESPONSE_INVALID"],
  ];
  for (const [name, method, path, call, body, expected] of rows) {
    const { api } = setup(method, path, () => ({ body }));
    assert.equal(await outcome(call(api)), expected, name);
  }
});

test("ids that are not UUIDs send nothing", async () => {
  const { service, api } = setup("POST", /./, () => ({ body: {} }));
  assert.equal(await outcome(api.revokeAccountMember("12")), "0:ACCOUNT_MEMBER_ID_INVALID");
  assert.equal(await outcome(api.revokeAccountMemberInvitation("../x")), "0:ACCOUNT_INVITATION_ID_INVALID");
  assert.equal(await outcome(api.downloadAccountDataExport("018f3c1e-7b2a-7c3d-9e4f-0a1b2c3d4e5f")), "0:ACCOUNT_EXPORT_REQUEST_ID_INVALID");
  assert.equal(service.requests.length, 0);
});

test("account export download", async () => {
  const R = IDS.run;
  const good = JSON.stringify({ export_schema_version: "account-portable-data-export-1.2", request_id: R, tenant_id: IDS.tenant, data: { cases: [] } });
  const sha = (t: string) => createHash("sha256").update(t, "utf8").digest("hex");
  const rows: [string, number, string, Record<string, string>, string][] = [
    ["good", 200, good, { "x-norva-content-sha256": sha(good) }, "resolved"],
    ["schema 1.0", 200, good.replace("1.2", "1.0"), { "x-norva-content-sha256": sha(good.replace("1.2", "1.0")) }, "resolved"],
    ["no checksum header", 200, good, {}, "0:ACCOUNT_EXPORT_CHECKSUM_MISSING"],
    ["checksum in upper case", 200, good, { "x-norva-content-sha256": sha(good).toUpperCase() }, "0:ACCOUNT_EXPORT_CHECKSUM_MISSING"],
    ["body changed by one byte", 200, good.replace("[]", "[1"), { "x-norva-content-sha256": sha(good) }, "0:ACCOUNT_EXPORT_INTEGRITY_FAILURE"],
    ["unknown schema version", 200, good.replace("1.2", "2.0"), { "x-norva-content-sha256": sha(good.replace("1.2", "2.0")) }, "0:ACCOUNT_EXPORT_RESPONSE_INVALID"],
    ["another request", 200, good.replace(R, IDS.task), { "x-norva-content-sha256": sha(good.replace(R, IDS.task)) }, "0:ACCOUNT_EXPORT_RESPONSE_INVALID"],
    ["not JSON", 200, "export", { "x-norva-content-sha256": sha("export") }, "0:ACCOUNT_EXPORT_RESPONSE_INVALID"],
    ["not ready", 409, JSON.stringify({ error_code: "EXPORT_NOT_READY" }), {}, "409:EXPORT_NOT_READY"],
    ["server error without JSON", 500, "oops", {}, "500:HTTP_ERROR"],
  ];
  for (const [name, status, text, headers, expected] of rows) {
    const { service, api } = setup("GET", /artifact$/, () => ({ status, body: text, headers }));
    const result = await api.downloadAccountDataExport(R).then(
      (r) => r,
      (e: Error) => e.message,
    );
    if (expected === "resolved") assert.deepEqual(result, { content: text, checksum_sha256: sha(text) }, name);
    else assert.equal(result, expected, name);
    const req = service.last();
    assert.equal(req.path, `/v1/account/export-requests/${R}/artifact`);
    assert.deepEqual(Object.keys(req.headers).sort(), ["accept", "authorization"], `${name}: only the token and Accept`);
  }
});

test("the export download checks the contract header once the contract is confirmed", async () => {
  const body = JSON.stringify({ export_schema_version: "account-portable-data-export-1.1", request_id: IDS.run, tenant_id: IDS.tenant });
  const { service, api } = setup("GET", /artifact$/, () => ({ body, headers: { "x-norva-content-sha256": createHash("sha256").update(body).digest("hex"), "X-NORVA-Desktop-Contract-SHA256": "0".repeat(64) } }));
  assert.equal(await outcome(api.downloadAccountDataExport(IDS.run)), "resolved", "not checked before the contract check");
  service.on("GET", /^\/v1\/desktop-contract$/, () => ({
    body: { schema_version: "norva-desktop-contract-compatibility-v1", contract_checksum_sha256: contractChecksum, active_protocol_version: "v3" },
  }));
  await service.client.assertBackendContractCompatible();
  assert.equal(await outcome(api.downloadAccountDataExport(IDS.run)), "0:BACKEND_CONTRACT_CHANGED");
});
