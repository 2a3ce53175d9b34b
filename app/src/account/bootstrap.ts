// The account details typed at sign-up or setup, kept until the next sign-in sends them.
import type { PendingAccountBootstrap } from "./types";

export interface TextStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function pendingBootstrapKey(serviceOrigin: string, authUrl: string, userId: string): string {
  return ["norva-pending-account-bootstrap-v1", serviceOrigin, authUrl, userId].join(":");
}

function isBootstrap(value: unknown): value is PendingAccountBootstrap {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record.organization_name === "string" &&
    record.accepted_terms === true &&
    typeof record.accepted_terms_version === "string" &&
    record.accepted_privacy === true &&
    typeof record.accepted_privacy_version === "string"
  );
}

// Absent: null. A broken record is removed, so the next sign-in goes on without it.
export function readPendingBootstrap(storage: TextStorage, key: string): PendingAccountBootstrap | null {
  const text = storage.getItem(key);
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    value = undefined;
  }
  if (!isBootstrap(value)) {
    storage.removeItem(key);
    throw new Error("ACCOUNT_ONBOARDING_STATE_INVALID");
  }
  return {
    organization_name: value.organization_name,
    accepted_terms: true,
    accepted_terms_version: value.accepted_terms_version,
    accepted_privacy: true,
    accepted_privacy_version: value.accepted_privacy_version,
  };
}

export function writePendingBootstrap(
  storage: TextStorage,
  key: string,
  organizationName: string,
  termsVersion: string,
  privacyVersion: string,
): void {
  const record: PendingAccountBootstrap = {
    organization_name: organizationName,
    accepted_terms: true,
    accepted_terms_version: termsVersion,
    accepted_privacy: true,
    accepted_privacy_version: privacyVersion,
  };
  storage.setItem(key, JSON.stringify(record));
}
