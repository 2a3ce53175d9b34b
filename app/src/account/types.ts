// What the account screens need of the service's account API and of the hosted
// authentication client. The real implementations live elsewhere; these narrow
// shapes keep the screens testable with fakes.

import type { AccountConfiguration } from "../api/account";

// The service's own record, as the account API checks and returns it.
export type { AccountConfiguration };

export interface AccountStatus {
  organization_name: string;
  cases_used: number;
  [key: string]: unknown;
}

export interface AccountMember {
  membership_id: string;
  email: string;
  role: string;
  status: string;
  is_current_user: boolean;
}

export interface AccountInvitation {
  invitation_id: string;
  email: string;
  invitation_status: string;
  delivery_status: string;
  expires_at: string;
}

export interface LifecycleRequest {
  request_id: string;
  request_type: string;
  status: string;
  requested_at: string;
  created?: boolean;
}

export interface PendingAccountBootstrap {
  organization_name: string;
  accepted_terms: true;
  accepted_terms_version: string;
  accepted_privacy: true;
  accepted_privacy_version: string;
}

export interface AccountApi {
  publicAccountConfiguration(): Promise<AccountConfiguration>;
  bootstrapAccount(record: PendingAccountBootstrap): Promise<unknown>;
  accountStatus(): Promise<AccountStatus>;
  updateAccountProfile(organizationName: string): Promise<unknown>;
  accountMembers(): Promise<{ members: AccountMember[] }>;
  revokeAccountMember(membershipId: string): Promise<unknown>;
  accountMemberInvitations(): Promise<{ invitations: AccountInvitation[] }>;
  createAccountMemberInvitation(email: string): Promise<{ invitation: AccountInvitation; changed: boolean }>;
  revokeAccountMemberInvitation(invitationId: string): Promise<unknown>;
  acceptAccountMemberInvitation(token: string, termsVersion: string, privacyVersion: string): Promise<unknown>;
  accountLifecycleRequests(): Promise<{ requests: LifecycleRequest[] }>;
  requestAccountDataExport(idempotencyKey: string): Promise<LifecycleRequest>;
  // The export text as received, with the checksum it was verified against.
  downloadAccountDataExport(requestId: string): Promise<{ content: string; checksum_sha256: string }>;
  requestAccountDeletion(idempotencyKey: string, policyVersion: string): Promise<LifecycleRequest>;
  requestSubjectAccessReview(idempotencyKey: string, policyReference: string): Promise<{ status: string }>;
}

export interface AuthSession {
  access_token?: string;
  refresh_token?: string;
  user: { id: string; email?: string };
}

interface AuthReply<T> {
  data: T;
  error: unknown;
}

// The hosted authentication operations the web UI relies on.
export interface AuthClientPort {
  getSession(): Promise<AuthReply<{ session: AuthSession | null }>>;
  onAuthStateChange(callback: (event: string, session: AuthSession | null) => void): unknown;
  refreshSession(): Promise<AuthReply<{ session: AuthSession | null }>>;
  signInWithPassword(credentials: { email: string; password: string }): Promise<AuthReply<{ session: AuthSession | null; user: { id: string } | null }>>;
  signOut(options: { scope: "local" }): Promise<{ error: unknown }>;
  signUp(credentials: { email: string; password: string }): Promise<AuthReply<{ session: AuthSession | null; user: { id: string } | null }>>;
  resetPasswordForEmail(email: string): Promise<{ error: unknown }>;
  verifyOtp(params: { email: string; token: string; type: "recovery" }): Promise<AuthReply<{ session: AuthSession | null; user: { id: string } | null }>>;
  updateUser(attributes: { password: string }): Promise<AuthReply<{ user: { id: string } | null }>>;
}
