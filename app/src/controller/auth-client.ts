// The hosted authentication client, its session kept in the credential store.
import { AuthClient } from "@supabase/auth-js";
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
