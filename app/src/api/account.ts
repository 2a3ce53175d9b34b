// The account endpoints: public configuration, bootstrap, status and profile, members
// and invitations, and the data export, deletion and subject-access review requests.
// None is bound to the execution session.
import { codePointLength } from "../contract/formats";
import { sha256Hex } from "../encoding/canonical";
import { CLIENT_UUID, errorCodeOfText, ServiceClient, ServiceError } from "./client";

type Obj = Record<string, unknown>;

export interface AccountConfiguration {
  enabled: boolean;
  terms_version: string | null;
  terms_url: string | null;
  privacy_version: string | null;
  privacy_url: string | null;
  deletion_policy_version: string | null;
  deletion_policy_url: string | null;
  support_url: string | null;
  browser_signup_url: string | null;
  subject_access_policy_reference: string | null;
  desktop_signup_enabled: boolean;
  team_invitations_enabled: boolean;
  controlled_subject_access_review_enabled: boolean;
  agentic_memo_enabled: boolean;
  max_owner_memo_enabled: boolean;
}

export interface BootstrapRecord {
  organization_name: string;
  accepted_terms_version: string;
  accepted_privacy_version: string;
}

// The records the checks below have passed, named by what the screens read of them.
export interface AccountStatusRecord extends Obj {
  tenant_id: string;
  organization_name: string;
  cases_used: number;
}

export interface AccountMemberRecord extends Obj {
  membership_id: string;
  email: string;
  role: "account_owner" | "account_member";
  status: "invited" | "active" | "revoked";
  activated_at: string | null;
  revoked_at: string | null;
  is_current_user: boolean;
}

export interface MemberInvitationRecord extends Obj {
  invitation_id: string;
  email: string;
  role: "account_member";
  invitation_status: string;
  delivery_status: string;
  expires_at: string;
  created_at: string;
}

export interface LifecycleRequestRecord extends Obj {
  request_id: string;
  request_type: "data_export" | "account_deletion" | "subject_access_review";
  status: string;
  requested_at: string;
  updated_at: string;
  resolved_at: string | null;
  created: boolean;
}

export interface SubjectAccessReviewRecord extends Obj {
  review_id: string;
  request_id: string;
  status: "pending" | "in_review" | "completed" | "rejected";
}

export interface InvitationChange extends Obj {
  invitation: MemberInvitationRecord;
  changed: boolean;
}

export interface AccountExport {
  content: string;
  checksum_sha256: string;
}

const VERSION = /^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$/;
const SHA256 = /^[0-9a-f]{64}$/;
const REASON_CODE = /^[a-z][a-z0-9_]{0,99}$/;
const EXPORT_SCHEMAS = ["account-portable-data-export-1.0", "account-portable-data-export-1.1", "account-portable-data-export-1.2"];
const TEXT_MEMBERS = [
  "terms_version",
  "terms_url",
  "privacy_version",
  "privacy_url",
  "deletion_policy_version",
  "deletion_policy_url",
  "support_url",
  "browser_signup_url",
  "subject_access_policy_reference",
] as const;
const FLAGS = ["desktop_signup_enabled", "team_invitations_enabled", "controlled_subject_access_review_enabled"] as const;

// ---- shared rules ----

// The instant of an account record's time in milliseconds since 1970, or null. The
// account records are not contract records: their times are whatever the web view's own
// date parser reads as a valid instant (a time without seconds, with six fractional
// digits or with an offset among them), not the contract's strict date-time. The checks
// below and the account screens read account times through this alone.
export function readAccountDateTime(text: string): number | null {
  const time = Date.parse(text);
  return Number.isFinite(time) ? time : null;
}

function isObj(value: unknown): value is Obj {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const isUuid = (v: unknown): v is string => typeof v === "string" && CLIENT_UUID.test(v);
const isVersion = (v: unknown): v is string => typeof v === "string" && VERSION.test(v);
const isAccountDateTime = (v: unknown): v is string => typeof v === "string" && readAccountDateTime(v) !== null;
const isAccountDateTimeOrNull = (v: unknown) => v === null || isAccountDateTime(v);
const isTextOf = (v: unknown, min: number, max: number): v is string => {
  if (typeof v !== "string") return false;
  const n = codePointLength(v);
  return n >= min && n <= max;
};
const time = (v: string) => readAccountDateTime(v)!;

function isHttpsUrl(value: unknown): value is string {
  if (typeof value !== "string" || value.length > 2000 || value.includes("#")) return false;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return false;
  }
  return url.protocol === "https:" && url.username === "" && url.password === "";
}

function isSafeCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

function isListOf(value: unknown, member: string, check: (item: unknown) => boolean): boolean {
  if (!isObj(value)) return false;
  const list = value[member];
  return Array.isArray(list) && list.length <= 100 && list.every(check);
}

function require(condition: boolean, code: string): void {
  if (!condition) throw new ServiceError(0, code);
}

// ---- records ----

function configurationIsValid(body: unknown): body is Obj {
  if (!isObj(body) || typeof body.enabled !== "boolean") return false;
  if (!TEXT_MEMBERS.every((m) => body[m] === null || typeof body[m] === "string")) return false;
  if (!FLAGS.every((m) => typeof body[m] === "boolean")) return false;
  for (const m of ["agentic_memo_enabled", "max_owner_memo_enabled"]) {
    if (body[m] !== undefined && typeof body[m] !== "boolean") return false;
  }
  if (!body.enabled) {
    return TEXT_MEMBERS.every((m) => body[m] === null) && FLAGS.every((m) => body[m] === false) && body.agentic_memo_enabled !== true;
  }
  const sar = body.controlled_subject_access_review_enabled === true;
  return (
    isVersion(body.terms_version) &&
    isHttpsUrl(body.terms_url) &&
    isVersion(body.privacy_version) &&
    isHttpsUrl(body.privacy_url) &&
    isVersion(body.deletion_policy_version) &&
    isHttpsUrl(body.deletion_policy_url) &&
    isHttpsUrl(body.support_url) &&
    (body.browser_signup_url === null || (isHttpsUrl(body.browser_signup_url) && body.desktop_signup_enabled !== true)) &&
    (sar ? isTextOf(body.subject_access_policy_reference, 1, 500) : body.subject_access_policy_reference === null)
  );
}

function isMember(value: unknown): boolean {
  if (!isObj(value)) return false;
  const { status, activated_at, revoked_at } = value;
  return (
    isUuid(value.membership_id) &&
    isTextOf(value.email, 3, 320) &&
    (value.role === "account_owner" || value.role === "account_member") &&
    (status === "invited" || status === "active" || status === "revoked") &&
    isAccountDateTimeOrNull(activated_at) &&
    isAccountDateTimeOrNull(revoked_at) &&
    typeof value.is_current_user === "boolean" &&
    (status !== "active" || activated_at !== null) &&
    (status !== "invited" || activated_at === null) &&
    (revoked_at !== null) === (status === "revoked")
  );
}

function isInvitation(value: unknown): boolean {
  if (!isObj(value)) return false;
  const { email, invitation_status, delivery_status, expires_at, created_at } = value;
  return (
    isUuid(value.invitation_id) &&
    isTextOf(email, 3, 320) &&
    email === email.trim().toLowerCase() &&
    value.role === "account_member" &&
    ["pending", "accepted", "revoked", "expired"].includes(invitation_status as string) &&
    ["pending", "in_progress", "sent", "failed"].includes(delivery_status as string) &&
    isAccountDateTime(expires_at) &&
    isAccountDateTime(created_at) &&
    time(expires_at) > time(created_at) &&
    isAccountDateTimeOrNull(value.delivery_completed_at) &&
    (value.delivery_completed_at !== null) === (delivery_status === "sent" || delivery_status === "failed") &&
    isAccountDateTimeOrNull(value.resolved_at) &&
    (value.resolved_at !== null) === (invitation_status !== "pending")
  );
}

function isLifecycleRequest(value: unknown): boolean {
  if (!isObj(value)) return false;
  const { status, requested_at, updated_at, resolved_at } = value;
  const resolved = status === "completed" || status === "rejected" || status === "canceled";
  return (
    isUuid(value.request_id) &&
    ["data_export", "account_deletion", "subject_access_review"].includes(value.request_type as string) &&
    ["pending", "in_progress", "ready", "completed", "rejected", "canceled"].includes(status as string) &&
    isAccountDateTime(requested_at) &&
    isAccountDateTime(updated_at) &&
    time(updated_at) >= time(requested_at) &&
    isAccountDateTimeOrNull(resolved_at) &&
    (resolved_at !== null) === resolved &&
    (resolved_at === null || time(resolved_at as string) >= time(requested_at)) &&
    typeof value.created === "boolean"
  );
}

function isSubjectAccessReview(value: unknown): boolean {
  if (!isObj(value)) return false;
  const { status, outcome, completed_at, disclosure_checksum_sha256: checksum, created_at, updated_at } = value;
  const finished = status === "completed" || status === "rejected";
  const disclosed = outcome === "full_disclosure" || outcome === "partial_disclosure";
  return (
    isUuid(value.review_id) &&
    isUuid(value.request_id) &&
    ["pending", "in_review", "completed", "rejected"].includes(status as string) &&
    (outcome === null ||
      ["full_disclosure", "partial_disclosure", "no_additional_disclosure", "request_rejected"].includes(outcome as string)) &&
    Array.isArray(value.reason_codes) &&
    value.reason_codes.length <= 50 &&
    value.reason_codes.every((c) => typeof c === "string" && REASON_CODE.test(c)) &&
    (checksum === null || (typeof checksum === "string" && SHA256.test(checksum))) &&
    isAccountDateTime(created_at) &&
    isAccountDateTime(updated_at) &&
    time(updated_at) >= time(created_at) &&
    isAccountDateTimeOrNull(completed_at) &&
    finished === (outcome !== null && completed_at !== null) &&
    disclosed === (checksum !== null)
  );
}

// ---- endpoints ----

export interface TokenSource {
  accessToken(): Promise<string>;
}

export class AccountApi {
  readonly client: ServiceClient;
  private readonly tokens: TokenSource;

  // The export download reads its response alone and needs the bearer token itself.
  constructor(client: ServiceClient, tokens: TokenSource) {
    this.client = client;
    this.tokens = tokens;
  }

  async publicAccountConfiguration(): Promise<AccountConfiguration> {
    const { response, text } = await this.client.fetchWithDeadline("/v1/account/configuration", {
      method: "GET",
      headers: { Accept: "application/json" },
    });
    if (!response.ok) throw new ServiceError(response.status, "ACCOUNT_CONFIGURATION_UNAVAILABLE");
    let body: unknown;
    try {
      body = JSON.parse(text);
    } catch {
      body = undefined;
    }
    require(configurationIsValid(body), "ACCOUNT_CONFIGURATION_RESPONSE_INVALID");
    const config = body as Obj;
    return {
      ...(config as unknown as AccountConfiguration),
      agentic_memo_enabled: config.agentic_memo_enabled === true,
      max_owner_memo_enabled: config.max_owner_memo_enabled === true,
    };
  }

  async bootstrapAccount(record: BootstrapRecord): Promise<Obj> {
    const body = await this.client.request("POST", "/v1/account/bootstrap", {
      body: {
        organization_name: record.organization_name,
        accepted_terms: true,
        accepted_terms_version: record.accepted_terms_version,
        accepted_privacy: true,
        accepted_privacy_version: record.accepted_privacy_version,
      },
    });
    require(
      isUuid(body.tenant_id) && isVersion(body.terms_version) && isVersion(body.privacy_version) && typeof body.created === "boolean",
      "ACCOUNT_BOOTSTRAP_RESPONSE_INVALID",
    );
    return body;
  }

  async accountStatus(): Promise<AccountStatusRecord> {
    const body = await this.client.request("GET", "/v1/account/status");
    require(
      isUuid(body.tenant_id) && isTextOf(body.organization_name, 1, 500) && isSafeCount(body.cases_used),
      "ACCOUNT_STATUS_RESPONSE_INVALID",
    );
    return body as AccountStatusRecord;
  }

  async updateAccountProfile(organizationName: string): Promise<Obj> {
    const body = await this.client.request("PATCH", "/v1/account/profile", { body: { organization_name: organizationName } });
    require(
      isUuid(body.tenant_id) && isTextOf(body.organization_name, 1, 500) && isAccountDateTime(body.updated_at),
      "ACCOUNT_PROFILE_RESPONSE_INVALID",
    );
    return body;
  }

  async accountMembers(): Promise<{ members: AccountMemberRecord[] }> {
    const body = await this.client.request("GET", "/v1/account/members");
    require(isListOf(body, "members", isMember), "ACCOUNT_MEMBER_RESPONSE_INVALID");
    return body as { members: AccountMemberRecord[] };
  }

  async revokeAccountMember(membershipId: string): Promise<Obj> {
    require(isUuid(membershipId), "ACCOUNT_MEMBER_ID_INVALID");
    const body = await this.client.request("POST", `/v1/account/members/${encodeURIComponent(membershipId)}/revoke`, {
      body: { confirm_member_access_revocation: true },
    });
    require(isMember(body.member) && typeof body.changed === "boolean", "ACCOUNT_MEMBER_RESPONSE_INVALID");
    return body;
  }

  private async invitationChange(path: string, payload: Obj): Promise<InvitationChange> {
    const body = await this.client.request("POST", path, { body: payload });
    require(isInvitation(body.invitation) && typeof body.changed === "boolean", "ACCOUNT_INVITATION_RESPONSE_INVALID");
    return body as InvitationChange;
  }

  createAccountMemberInvitation(email: string): Promise<InvitationChange> {
    return this.invitationChange("/v1/account/member-invitations", { email });
  }

  async accountMemberInvitations(): Promise<{ invitations: MemberInvitationRecord[] }> {
    const body = await this.client.request("GET", "/v1/account/member-invitations");
    require(isListOf(body, "invitations", isInvitation), "ACCOUNT_INVITATION_RESPONSE_INVALID");
    return body as { invitations: MemberInvitationRecord[] };
  }

  async revokeAccountMemberInvitation(invitationId: string): Promise<InvitationChange> {
    require(isUuid(invitationId), "ACCOUNT_INVITATION_ID_INVALID");
    return this.invitationChange(`/v1/account/member-invitations/${encodeURIComponent(invitationId)}/revoke`, {
      confirm_invitation_revocation: true,
    });
  }

  async acceptAccountMemberInvitation(invitationToken: string, termsVersion: string, privacyVersion: string): Promise<Obj> {
    const body = await this.client.request("POST", "/v1/account/member-invitations/accept", {
      body: {
        invitation_token: invitationToken,
        accepted_terms: true,
        accepted_terms_version: termsVersion,
        accepted_privacy: true,
        accepted_privacy_version: privacyVersion,
      },
    });
    require(
      isUuid(body.tenant_id) && isUuid(body.membership_id) && body.role === "account_member" && typeof body.created === "boolean",
      "ACCOUNT_INVITATION_ACCEPTANCE_RESPONSE_INVALID",
    );
    return body;
  }

  private async lifecycleRequest(path: string, payload: Obj, idempotencyKey: string): Promise<LifecycleRequestRecord> {
    const body = await this.client.request("POST", path, { body: payload, idempotencyKey });
    require(isLifecycleRequest(body), "ACCOUNT_LIFECYCLE_RESPONSE_INVALID");
    return body as LifecycleRequestRecord;
  }

  requestAccountDataExport(idempotencyKey: string): Promise<LifecycleRequestRecord> {
    return this.lifecycleRequest("/v1/account/export-requests", { export_format: "json" }, idempotencyKey);
  }

  requestAccountDeletion(idempotencyKey: string, deletionPolicyVersion: string): Promise<LifecycleRequestRecord> {
    return this.lifecycleRequest(
      "/v1/account/deletion-requests",
      { confirm_account_deletion_request: true, acknowledged_deletion_policy_version: deletionPolicyVersion },
      idempotencyKey,
    );
  }

  async requestSubjectAccessReview(idempotencyKey: string, policyReference: string): Promise<SubjectAccessReviewRecord> {
    const body = await this.client.request("POST", "/v1/account/subject-access-review-requests", {
      body: { confirm_controlled_review_request: true, acknowledged_subject_access_policy_reference: policyReference },
      idempotencyKey,
    });
    require(isSubjectAccessReview(body), "ACCOUNT_SUBJECT_ACCESS_RESPONSE_INVALID");
    return body as SubjectAccessReviewRecord;
  }

  async accountLifecycleRequests(): Promise<{ requests: LifecycleRequestRecord[] }> {
    const body = await this.client.request("GET", "/v1/account/lifecycle-requests");
    require(isListOf(body, "requests", isLifecycleRequest), "ACCOUNT_LIFECYCLE_RESPONSE_INVALID");
    return body as { requests: LifecycleRequestRecord[] };
  }

  async downloadAccountDataExport(requestId: string): Promise<AccountExport> {
    require(isUuid(requestId), "ACCOUNT_EXPORT_REQUEST_ID_INVALID");
    const token = await this.tokens.accessToken();
    const { response, text } = await this.client.fetchWithDeadline(
      `/v1/account/export-requests/${encodeURIComponent(requestId)}/artifact`,
      { method: "GET", headers: { Authorization: `Bearer ${token}`, Accept: "application/json" } },
      undefined,
      true,
    );
    this.client.checkContractHeader(response);
    if (!response.ok) throw new ServiceError(response.status, errorCodeOfText(text));
    const checksum = response.headers.get("x-norva-content-sha256");
    require(typeof checksum === "string" && SHA256.test(checksum), "ACCOUNT_EXPORT_CHECKSUM_MISSING");
    require((await sha256Hex(text)) === checksum, "ACCOUNT_EXPORT_INTEGRITY_FAILURE");
    let body: unknown;
    try {
      body = JSON.parse(text);
    } catch {
      body = undefined;
    }
    require(
      isObj(body) &&
        EXPORT_SCHEMAS.includes(body.export_schema_version as string) &&
        body.request_id === requestId &&
        isUuid(body.tenant_id),
      "ACCOUNT_EXPORT_RESPONSE_INVALID",
    );
    return { content: text, checksum_sha256: checksum! };
  }
}

