// The hosted authentication client, its session kept in the credential store.
import { AuthClient, isAuthApiError, isAuthSessionMissingError } from "@supabase/auth-js";
import type { AuthClientPort } from "../account/types";
import { CredentialAuthStorage } from "../bridge/bridges";
import type { DeploymentConfig } from "../bridge/native";

// Fits the credential name rule once "supabase-auth:" is put before it.
export const AUTH_STORAGE_KEY = "norva-auth-session";

export function createAuthClient(config: DeploymentConfig): AuthClientPort {
  const base = config.supabaseUrl.replace(/\/+$/, "");
  const client = new AuthClient({
    url: `${base}/auth/v1`,
    headers: { apikey: config.supabaseAnonKey, Authorization: `Bearer ${config.supabaseAnonKey}` },
    storageKey: AUTH_STORAGE_KEY,
    storage: new CredentialAuthStorage(),
    persistSession: true,
    autoRefreshToken: true,
    detectSessionInUrl: false,
  });
  return client as unknown as AuthClientPort;
}

// Whether the authentication service refused a refresh (the session is gone there), as
// opposed to a refresh that did not reach a decision: no connection or a server error
// (which the client reports as retryable), a rate limit, a time-out, a refresh that a
// concurrent sign-out discarded, or an answer it could not read.
export function refreshRefused(error: unknown): boolean {
  if (isAuthSessionMissingError(error)) return true;
  if (!isAuthApiError(error)) return false;
  const status = error.status;
  return typeof status === "number" && status >= 400 && status <= 499 && status !== 408 && status !== 425 && status !== 429;
}

// Refreshes the session once. The client keeps a session whose refresh was refused for
// as long as its access token has not run out, although the service has just refused
// that token: such a session is ended here, locally, which brings the client's
// "SIGNED_OUT" event. Nothing else changes; no failure passes on.
export async function refreshSessionOrEnd(auth: AuthClientPort): Promise<void> {
  try {
    const reply = await auth.refreshSession();
    if (!reply.error || !refreshRefused(reply.error)) return;
    const current = await auth.getSession();
    if (current.error || !current.data.session) return;
    await auth.signOut({ scope: "local" });
  } catch {
    // A refresh or sign-out that throws leaves the session as it is.
  }
}
