// Texts of the account panel's rows and summaries.
import { readAccountDateTime } from "../api/account";
import type { AccountInvitation, AccountMember, LifecycleRequest } from "./types";

export function spaced(text: string): string {
  return text.replaceAll("_", " ");
}

// An account time as the web view's local date; a text it cannot read is shown as it is.
export function localDate(text: string): string {
  const time = readAccountDateTime(text);
  return time === null ? text : new Date(time).toLocaleDateString();
}

// The role line of a member row.
export function memberRoleText(member: Pick<AccountMember, "role" | "status">, isCurrentUser: boolean): string {
  const role = member.role === "account_owner" ? "Owner" : member.status === "active" ? "Member" : spaced(member.status);
  return isCurrentUser ? `${role} · You` : role;
}

export function invitationText(invitation: AccountInvitation): string {
  return `${spaced(invitation.invitation_status)} · delivery ${spaced(invitation.delivery_status)} · expires ${localDate(invitation.expires_at)}`;
}

export function lifecycleSummary(requests: readonly LifecycleRequest[]): string {
  if (requests.length === 0) return "No account data or deletion request is currently recorded.";
  return requests
    .slice(0, 3)
    .map((request) => {
      const type =
        request.request_type === "data_export" ? "Data export" : request.request_type === "subject_access_review" ? "Additional-data review" : "Account deletion";
      return `${type}: ${spaced(request.status)} (${localDate(request.requested_at)})`;
    })
    .join(" · ");
}

