// The hosted authentication client, its session kept in the credential store.
import { AuthClient, isAuthApiError, isAuthSessionMissingError } from "@supabase/auth-js";
import type { AuthClientPort, AuthSession } from "../account/types";
import type { RefreshOutcome } from "../api/client";
import { STANDARD_TIMEOUT_MS } from "../api/transport";
import { CredentialAuthStorage } from "../bridge/bridges";
import type { DeploymentConfig } from "../bridge/native";

// Fits the credential name rule once "supabase-auth:" is put before it.
export const AUTH_STORAGE_KEY = "norva-auth-session";

// The authentication client's exchanges have no time limit of their own, and a refresh
// joins the one in flight: on a stalled connection one refresh would hold every later
// refresh, every session read in the last 90 s of an access token (which waits for a
// refresh) and a sign-out's request, for good. Each exchange here ends after
// `timeoutMs`, its body included: the timer stays set once the head has come, as the
// client reads the body afterwards (aborting a body already read does nothing).
export function boundedFetch(timeoutMs: number, fetchFn: typeof fetch = (input, init) => fetch(input, init)): typeof fetch {
  return (input, init) => {
    const deadline = new AbortController();
    const timer = setTimeout(() => deadline.abort(), timeoutMs);
    const signal = init?.signal ? AbortSignal.any([init.signal, deadline.signal]) : deadline.signal;
    const exchange = fetchFn(input, { ...init, signal });
    exchange.catch(() => clearTimeout(timer));
    return exchange;
  };
}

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
    fetch: boundedFetch(STANDARD_TIMEOUT_MS),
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

// The same sign-in: the same user with the same refresh token.
function sameSignIn(a: AuthSession, b: AuthSession | null): boolean {
  return b !== null && a.user.id === b.user.id && a.refresh_token === b.refresh_token;
}

// Refreshes the session once. The client keeps a session whose refresh was refused for
// as long as its access token has not run out, although the service has just refused
// that token: such a session is ended here, locally, which brings the client's
// "SIGNED_OUT" event. Only the sign-in that was refreshed is ended: one that took its
// place meanwhile (another user, or the same user signed in again) stays. "refused"
// means that the sign-in refreshed is no longer the client's: a session that could not
// be read, or whose local sign-out failed, leaves the refresh undecided, so that the
// next 401 asks again. Nothing else changes; no failure passes on.
export async function refreshSessionOrEnd(auth: AuthClientPort): Promise<RefreshOutcome> {
  let refreshed: AuthSession | null;
  let error: unknown;
  try {
    refreshed = (await auth.getSession()).data.session;
    ({ error } = await auth.refreshSession());
  } catch {
    return "undecided";
  }
  if (!error) return "refreshed";
  if (!refreshRefused(error)) return "undecided";
  try {
    const current = await auth.getSession();
    if (current.error) return "undecided";
    const session = current.data.session;
    if (session && sameSignIn(session, refreshed) && (await auth.signOut({ scope: "local" })).error) return "undecided";
  } catch {
    // A read or a sign-out that throws leaves the session as it is.
    return "undecided";
  }
  return "refused";
}
