import { CommandHost, hostSkipReason } from "./native-host";
import assert from "node:assert/strict";
import { createPublicKey, verify } from "node:crypto";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import {
  codexAuthStatus,
  codexCancelLogin,
  codexLogin,
  codexLogout,
  ConnectorRuntime,
  CredentialAuthStorage,
  DeliveryCipher,
  deleteDeviceCredentials,
  deleteOpenAiApiKey,
  DeviceShell,
  storeOpenAiApiKey,
} from "../src/bridge/bridges";
import * as native from "../src/bridge/native";
import { ProtocolConstants } from "../src/contract";
import { buildDeviceProof } from "../src/proofs/device-proof";
import { repoDir } from "./paths";

const skip = hostSkipReason();
let host: CommandHost;

// Each test gets a host of its own (fresh folders and instance lock), ended with the test.
function hostTest(name: string, body: () => Promise<void>): void {
  test(name, { skip: skip ?? false }, async () => {
    host = new CommandHost();
    try {
      await body();
    } finally {
      assert.equal(await host.close(), 0);
    }
  });
}

const SCOPE = "ab".repeat(32);
const TURN = { contract_version: "norva-customer-responses-turn-v1" };
const IDENTITY = { userId: "u" };

async function outcome(call: () => Promise<unknown>): Promise<string> {
  try {
    return "ok " + JSON.stringify(await call());
  } catch (error) {
    return "err " + (typeof error === "string" ? error : error instanceof Error ? error.message : JSON.stringify(error));
  }
}

hostTest("every native command takes the bridge's arguments", async () => {
  const shell = new DeviceShell(async () => "token");
  const runtime = new ConnectorRuntime();
  const cipher = new DeliveryCipher();
  const storage = new CredentialAuthStorage();
  const calls: [string, () => Promise<unknown>][] = [
    ["deployment_config", () => native.deploymentConfig()],
    ["journey_mode_requested", () => native.journeyModeRequested()],
    ["journey_config", () => native.journeyConfig()],
    ["record_journey_failure", () => native.recordJourneyFailure("startup", "bridge_test")],
    ["close_recorded_journey", () => native.closeRecordedJourney()],
    ["export_memorandum", () => native.exportMemorandum("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "# Memo")],
    ["open_external_https", () => native.openExternalHttps("http://plain.example")],
    ["credential_set", () => storage.setItem("sb-test-auth-token", "{}")],
    ["credential_get", () => storage.getItem("sb-test-auth-token")],
    ["credential_delete", () => storage.removeItem("sb-test-auth-token")],
    ["device_public_keys", () => shell.devicePublicKeys(SCOPE, true)],
    ["next_proof_counter", () => shell.nextProofCounter()],
    ["sign_with_device_key", () => shell.signWithDeviceKey(new Uint8Array([1, 2, 3]))],
    ["open_task_envelope", () => shell.openTaskEnvelope("QTEAAAAA")],
    ["connector_preflight", () => runtime.preflight("openai_api", "gpt-5.6-sol")],
    ["connector_capability_check", () => runtime.capabilityCheck("openai_api", "gpt-5.6-sol", "reference")],
    ["codex_auth_status", () => codexAuthStatus()],
    ["codex_login", () => codexLogin(() => {})],
    ["codex_cancel_login", () => codexCancelLogin()],
    ["codex_logout", () => codexLogout()],
    ["close_customer_runtime", () => native.closeCustomerRuntime()],
    ["prepare_customer_turn", () => runtime.validateTurnBeforeProviderStart("openai_api", TURN)],
    ["invoke_customer_turn", () => runtime.invokeTurn("openai_api", TURN)],
    ["recover_customer_turn", () => runtime.recoverTurn("codex_subscription", TURN)],
    ["customer_turn_retirement", () => runtime.turnRetirement("openai_api", TURN)],
    ["retire_customer_turn", () => runtime.retireTurn("openai_api", TURN, "0".repeat(64))],
    ["assert_customer_turn_absent", () => runtime.assertTurnAbsent("openai_api", TURN)],
    ["seal_customer_delivery", () => cipher.seal(IDENTITY, { a: 1 })],
    ["open_customer_delivery", () => cipher.open(IDENTITY, "Q0Qx")],
    ["delete_device_credentials", () => deleteDeviceCredentials(SCOPE)],
    // Last: once built, it ends the host.
    ["close_interactive_app", () => native.closeInteractiveApp()],
  ];
  const table = readFileSync(`${repoDir}/src/main/command_table.cpp`, "utf8");
  for (const [command, call] of calls) {
    assert.ok(table.includes(`{"${command}", RunMode::`), `${command} is in the command table`);
    const before = host.sent.length;
    const result = await outcome(call);
    assert.equal(host.sent.at(-1)?.cmd, command, `${command} was sent`);
    assert.equal(host.sent.length, before + 1, command);
    assert.doesNotMatch(result, /invalid args/, `${command}: ${result}`);
  }
  assert.equal(new Set(calls.map(([c]) => c)).size, 31);
});

hostTest("device shell rules", async () => {
  const shell = new DeviceShell(async () => null);
  await assert.rejects(shell.accessToken(), { message: "AUTH_SESSION_UNAVAILABLE" });
  await assert.rejects(new DeviceShell(async () => { throw new Error("x"); }).accessToken(), { message: "AUTH_SESSION_UNAVAILABLE" });
  // A sign-in behind a locked keyring is not missing: the keyring's answer passes on.
  for (const locked of ["credential_store_unavailable", new Error("credential_store_unavailable")]) {
    await assert.rejects(new DeviceShell(async () => { throw locked; }).accessToken(), { message: "credential_store_unavailable" });
  }
  assert.equal(await new DeviceShell(async () => "t").accessToken(), "t");
  for (const bad of ["AB".repeat(32), "ab".repeat(31), "ab".repeat(32) + "0", ""]) {
    assert.throws(() => shell.setDeviceScope(bad), { message: "DEVICE_SCOPE_INVALID" }, bad);
  }
  const sent = host.sent.length;
  await assert.rejects(shell.nextProofCounter(), { message: "DEVICE_SCOPE_UNAVAILABLE" });
  await assert.rejects(shell.signWithDeviceKey(new Uint8Array(1)), { message: "DEVICE_SCOPE_UNAVAILABLE" });
  await assert.rejects(shell.openTaskEnvelope("QQ=="), { message: "DEVICE_SCOPE_UNAVAILABLE" });
  assert.equal(host.sent.length, sent);
  shell.setDeviceScope(null);
  assert.equal(shell.deviceScope, null);
});

hostTest("the native side signs device proofs that verify with its public key", async () => {
  const scope = "cd".repeat(32);
  const shell = new DeviceShell(async () => "token");
  const keys = await shell.devicePublicKeys(scope, true);
  const publicKey = createPublicKey({
    key: Buffer.concat([Buffer.from("302a300506032b6570032100", "hex"), Buffer.from(keys.signing_public_key_b64, "base64")]),
    format: "der",
    type: "spki",
  });
  const device = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const first = await buildDeviceProof(shell, device, ProtocolConstants.turn_proof_purposes.claim, "ab".repeat(32));
  const second = await buildDeviceProof(shell, device, ProtocolConstants.turn_proof_purposes.claim, "ab".repeat(32));
  assert.ok(first.counter >= 1);
  assert.ok(second.counter > first.counter);
  for (const proof of [first, second]) {
    const message = Buffer.from(`norva-device-proof-v1\n${device}\n${proof.counter}\nresponses-turn:task-claim\n${"ab".repeat(32)}`);
    assert.ok(verify(null, message, publicKey, Buffer.from(proof.signature_b64, "base64")), `counter ${proof.counter}`);
  }
  await deleteDeviceCredentials(scope);
  await assert.rejects(shell.nextProofCounter(), (e: unknown) => typeof e === "string" && e.startsWith("device_"));
});

hostTest("credential storage round trip and the provider key", async () => {
  const storage = new CredentialAuthStorage();
  const session = JSON.stringify({ access_token: "a".repeat(5000), refresh_token: "r" });
  await storage.setItem("sb-norva-auth-token", session);
  assert.equal(await storage.getItem("sb-norva-auth-token"), session);
  assert.equal(await native.credentialGet("supabase-auth:sb-norva-auth-token"), session);
  await storage.removeItem("sb-norva-auth-token");
  assert.equal(await storage.getItem("sb-norva-auth-token"), null);
  // The provider key is stored and deleted, never read back.
  await storeOpenAiApiKey("sk-test-key");
  assert.equal(await outcome(() => native.credentialGet("openai-api-key")), "err credential_read_forbidden");
  await deleteOpenAiApiKey();
  assert.equal(await outcome(() => storeOpenAiApiKey("")), "err credential_value_invalid");
});
