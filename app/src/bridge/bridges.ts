// The typed bridges the rest of the web UI uses over the native commands.
import { bytesToBase64 } from "../encoding/base64";
import { authStorageFailure } from "./credential-store";
import * as native from "./native";
import type { CodexLoginProgress, ConnectorKindArg } from "./native";

const DEVICE_SCOPE = /^[0-9a-f]{64}$/;

// Reads the hosted authentication session's access token; null or a throw means none.
export type TokenProvider = () => Promise<string | null | undefined>;

export class DeviceShell {
  private readonly tokenProvider: TokenProvider;
  private scope: string | null = null;

  constructor(tokenProvider: TokenProvider) {
    this.tokenProvider = tokenProvider;
  }

  async accessToken(): Promise<string> {
    let token: string | null | undefined;
    try {
      token = await this.tokenProvider();
    } catch (error) {
      // A locked keyring is no missing sign-in: the user unlocks it and goes on.
      throw new Error(authStorageFailure(error, "AUTH_SESSION_UNAVAILABLE"));
    }
    if (typeof token !== "string" || token === "") throw new Error("AUTH_SESSION_UNAVAILABLE");
    return token;
  }

  get deviceScope(): string | null {
    return this.scope;
  }

  setDeviceScope(scope: string | null): void {
    if (scope !== null && (typeof scope !== "string" || !DEVICE_SCOPE.test(scope))) throw new Error("DEVICE_SCOPE_INVALID");
    this.scope = scope;
  }

  devicePublicKeys(scope: string, createIfMissing: boolean): Promise<native.DevicePublicKeys> {
    this.setDeviceScope(scope);
    return native.devicePublicKeysCommand(scope, createIfMissing);
  }

  private currentScope(): string {
    if (this.scope === null) throw new Error("DEVICE_SCOPE_UNAVAILABLE");
    return this.scope;
  }

  async signWithDeviceKey(bytes: Uint8Array): Promise<string> {
    return native.signWithDeviceKeyCommand(bytesToBase64(bytes), this.currentScope());
  }

  async openTaskEnvelope(ciphertextB64: string): Promise<string> {
    return native.openTaskEnvelopeCommand(ciphertextB64, this.currentScope());
  }

  async nextProofCounter(): Promise<number> {
    return native.nextProofCounterCommand(this.currentScope());
  }
}

export class ConnectorRuntime {
  preflight(kind: ConnectorKindArg, requestedModelIdentifier: string) {
    return native.connectorPreflight(kind, requestedModelIdentifier);
  }
  capabilityCheck(kind: ConnectorKindArg, requestedModelIdentifier: string, modelAssurance: string) {
    return native.connectorCapabilityCheck(kind, requestedModelIdentifier, modelAssurance);
  }
  validateTurnBeforeProviderStart(kind: ConnectorKindArg, turn: unknown) {
    return native.prepareCustomerTurn(kind, turn);
  }
  invokeTurn(kind: ConnectorKindArg, turn: unknown) {
    return native.invokeCustomerTurn(kind, turn);
  }
  recoverTurn(kind: ConnectorKindArg, turn: unknown) {
    return native.recoverCustomerTurn(kind, turn);
  }
  turnRetirement(kind: ConnectorKindArg, turn: unknown) {
    return native.customerTurnRetirement(kind, turn);
  }
  retireTurn(kind: ConnectorKindArg, turn: unknown, expectedResponseChecksum: string | null) {
    return native.retireCustomerTurn(kind, turn, expectedResponseChecksum);
  }
  assertTurnAbsent(kind: ConnectorKindArg, turn: unknown) {
    return native.assertCustomerTurnAbsent(kind, turn);
  }
}

export class DeliveryCipher {
  seal(identity: unknown, value: unknown): Promise<string> {
    return native.sealCustomerDelivery(identity, value);
  }
  open(identity: unknown, sealed: string): Promise<Record<string, unknown>> {
    return native.openCustomerDelivery(identity, sealed);
  }
}

const AUTH_PREFIX = "supabase-auth:";

// The session storage of the hosted authentication client, kept in the credential store.
export class CredentialAuthStorage {
  getItem(key: string): Promise<string | null> {
    return native.credentialGet(AUTH_PREFIX + key);
  }
  async setItem(key: string, value: string): Promise<void> {
    await native.credentialSet(AUTH_PREFIX + key, value);
  }
  async removeItem(key: string): Promise<void> {
    await native.credentialDelete(AUTH_PREFIX + key);
  }
}

const OPENAI_API_KEY = "openai-api-key";

export async function storeOpenAiApiKey(key: string): Promise<void> {
  await native.credentialSet(OPENAI_API_KEY, key);
}

export async function deleteOpenAiApiKey(): Promise<void> {
  await native.credentialDelete(OPENAI_API_KEY);
}

export async function deleteDeviceCredentials(scope: string): Promise<void> {
  await native.deleteDeviceCredentialsCommand(scope);
}

export function codexAuthStatus(): Promise<string> {
  return native.codexAuthStatusCommand();
}

export function codexLogin(onProgress: (message: CodexLoginProgress) => void): Promise<string> {
  return native.codexLoginCommand(onProgress);
}

export async function codexCancelLogin(): Promise<void> {
  await native.codexCancelLoginCommand();
}

export async function codexLogout(): Promise<string> {
  const reply = await native.codexLogoutCommand();
  if (reply !== "disconnected") throw new Error("CODEX_LOGOUT_FAILED");
  return reply;
}
