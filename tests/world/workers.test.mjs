// The workers of the web UI, bundled for node, against the real native side
// (norva-command-host of build/dev: device keys, proofs, envelopes, the turn journal and
// the sealed delivery record), the fake service, which verifies every proof and the
// result signature with the enrolled keys, and the fake provider behind the HTTPS
// connector. A host killed in the middle of a turn leaves the journal and the delivery
// record behind; a second host and worker finish the turn without a second provider call.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { pathToFileURL } from "node:url";

import { inWorld, signedInUser, world } from "./control.mjs";
import { CommandHost, hostProgram, privateHomeEnvironment } from "./command-host.mjs";
import { customerTurn, turnModel as MODEL } from "./customer-turn.mjs";
import { asciiCanonicalJson, deviceProofMessage, sha256Hex } from "./service-crypto.mjs";
import { repoRoot, serviceOrigin } from "./world-config.mjs";

const appDir = path.join(repoRoot, "app");
const KIND = "openai_api";

// The worker modules as the page runs them, bundled with the app's own esbuild.
async function loadWorkers(outdir) {
  const { generateContract } = await import(pathToFileURL(path.join(appDir, "contract-gen.mjs")).href);
  await generateContract();
  const { build } = createRequire(path.join(appDir, "package.json"))("esbuild");
  const outfile = path.join(outdir, "workers.mjs");
  await build({
    stdin: {
      contents: [
        'export * from "./src/workers";',
        'export { ServiceClient } from "./src/api/client";',
        'export { CustomerDeliveryStore, deliveryRecordKey } from "./src/delivery/store";',
      ].join("\n"),
      resolveDir: appDir,
      loader: "ts",
    },
    bundle: true,
    platform: "node",
    format: "esm",
    target: ["node20"],
    outfile,
    logLevel: "warning",
  });
  return import(pathToFileURL(outfile).href);
}

async function post(token, route, key, body) {
  const res = await fetch(serviceOrigin + route, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Idempotency-Key": key, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const json = await res.json();
  assert.equal(res.status, 200, `${route}: ${JSON.stringify(json)}`);
  return json;
}

// The device of the native keys under `scope`, enrolled, with an open session.
async function enrolledDevice(host, token, scope) {
  const keys = await host.bridge("device_public_keys", { scope, createIfMissing: true });
  const enrolled = await post(token, "/v1/devices/enroll", "desktop-enroll-" + scope, {
    label: "NORVA desktop",
    signing_public_key_b64: keys.signing_public_key_b64,
    encryption_public_key_b64: keys.encryption_public_key_b64,
  });
  const deviceId = enrolled.device_id;
  const openKey = "session-open-" + crypto.randomUUID();
  const record = { connector_kind: KIND, device_id: deviceId, idempotency_key: openKey, requested_model_identifier: MODEL };
  const counter = await host.bridge("next_proof_counter", { scope });
  const message = deviceProofMessage(deviceId, counter, "execution-session-open", sha256Hex(asciiCanonicalJson(record)));
  const signature = await host.bridge("sign_with_device_key", { payloadB64: Buffer.from(message).toString("base64"), scope });
  const opened = await post(token, "/v1/execution-sessions", openKey, {
    device_id: deviceId,
    connector_kind: KIND,
    requested_model_identifier: MODEL,
    proof: { counter, signature_b64: signature },
  });
  return { deviceId, signingKeyId: enrolled.signing_key_id, sessionId: opened.execution_session_id, assurance: opened.model_assurance };
}

// A research turn of the session, as the service seals it into the envelope.
function sessionTurn(userId, device, providerKey) {
  return {
    ...customerTurn(),
    tenant_id: crypto.randomUUID(),
    user_id: userId,
    device_id: device.deviceId,
    execution_session_id: device.sessionId,
    case_id: crypto.randomUUID(),
    run_id: crypto.randomUUID(),
    idempotency_key: providerKey,
  };
}

// The sealed turn and the claim members that must agree with it.
function turnRequest(turn) {
  return {
    plaintext: JSON.stringify(turn),
    profile_id: turn.profile_id,
    profile_version: turn.profile_version,
    provider_idempotency_key: turn.idempotency_key,
    max_output_tokens: turn.body.max_output_tokens,
    timeout_seconds: turn.timeout_seconds,
  };
}

async function queueTurn(userId, device) {
  const turn = sessionTurn(userId, device, "provider-" + crypto.randomUUID());
  await world.queueTurn(turnRequest(turn));
  return turn;
}

class MemoryStorage {
  items = new Map();
  getItem(key) {
    return this.items.get(key) ?? null;
  }
  setItem(key, value) {
    this.items.set(key, value);
  }
  removeItem(key) {
    this.items.delete(key);
  }
}

describe("the workers through the real native side", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let lib;
  let outdir;
  let home;
  const hosts = [];

  before(async () => {
    assert.ok(existsSync(hostProgram), `${hostProgram} is missing: build it with cmake --build --preset dev`);
    outdir = mkdtempSync(path.join(os.tmpdir(), "norva-workers-"));
    home = mkdtempSync(path.join(os.tmpdir(), "norva-workers-home-"));
    lib = await loadWorkers(outdir);
  });

  after(async () => {
    for (const host of hosts) await host.close();
    rmSync(outdir, { recursive: true, force: true });
    rmSync(home, { recursive: true, force: true });
  });

  // One host at a time: like the program, it holds the single-instance lock of its home.
  function startHost() {
    const host = new CommandHost(hostProgram, { env: privateHomeEnvironment(home) });
    hosts.push(host);
    return host;
  }

  // A signed-in user with an enrolled device, its stored provider key and its session.
  async function session() {
    for (const host of hosts) await host.close();
    await world.reset();
    const user = await signedInUser();
    const host = startHost();
    await host.bridge("credential_set", { name: "openai-api-key", value: "sk-world-" + crypto.randomUUID() });
    const scope = crypto.randomBytes(32).toString("hex");
    const device = await enrolledDevice(host, user.token, scope);
    return { user, host, scope, device, storage: new MemoryStorage() };
  }

  // The options activation passes, over the given host; the record lives in `storage`.
  function workerOptions(s, host, signal, events) {
    const shell = {
      accessToken: async () => s.user.token,
      nextProofCounter: () => host.bridge("next_proof_counter", { scope: s.scope }),
      signWithDeviceKey: async (bytes) =>
        host.bridge("sign_with_device_key", { payloadB64: Buffer.from(bytes).toString("base64"), scope: s.scope }),
    };
    const identity = {
      userId: s.user.id,
      deviceId: s.device.deviceId,
      executionSessionId: s.device.sessionId,
      signingKeyId: s.device.signingKeyId,
      connectorKind: KIND,
    };
    const cipher = {
      seal: (id, value) => host.bridge("seal_customer_delivery", { identity: id, value }),
      open: (id, ciphertext) => host.bridge("open_customer_delivery", { identity: id, ciphertext }),
    };
    const runtime = {
      validateTurnBeforeProviderStart: (kind, turn) => host.bridge("prepare_customer_turn", { kind, turn }),
      invokeTurn: (kind, turn) => host.bridge("invoke_customer_turn", { kind, turn }),
      recoverTurn: (kind, turn) => host.bridge("recover_customer_turn", { kind, turn }),
      turnRetirement: (kind, turn) => host.bridge("customer_turn_retirement", { kind, turn }),
      retireTurn: (kind, turn, expectedResponseChecksum) => host.bridge("retire_customer_turn", { kind, turn, expectedResponseChecksum }),
      assertTurnAbsent: (kind, turn) => host.bridge("assert_customer_turn_absent", { kind, turn }),
    };
    const key = lib.deliveryRecordKey("norva-device-registration-v2:world:" + s.user.id, s.device.sessionId);
    return {
      api: new lib.ServiceClient(serviceOrigin, shell),
      runtime,
      deliveryStore: new lib.CustomerDeliveryStore(s.storage, key, identity, cipher),
      connectorKind: KIND,
      requestedModelIdentifier: MODEL,
      modelAssurance: s.device.assurance,
      deviceId: s.device.deviceId,
      signingKeyId: s.device.signingKeyId,
      executionSessionId: s.device.sessionId,
      authenticatedUserId: s.user.id,
      signal,
      openEnvelope: (ciphertextB64) => host.bridge("open_task_envelope", { ciphertextB64, scope: s.scope }),
      signWithDeviceKey: shell.signWithDeviceKey,
      onEvent: (event) => events.push(event),
    };
  }

  // Runs a worker until it has nothing to claim, and returns how it ended.
  async function runUntilIdle(s, host, events) {
    const stop = new AbortController();
    const options = workerOptions(s, host, stop.signal, events);
    options.onEvent = (event) => {
      events.push(event);
      if (event.type === "idle") stop.abort();
    };
    try {
      await lib.runModelTurnWorker(options);
      return "resolved";
    } catch (error) {
      return error?.name === "AbortError" ? "stopped" : String(error?.code ?? error?.message ?? error);
    }
  }

  it("delivers a claimed turn once, with a signature the service accepts", async () => {
    const s = await session();
    await queueTurn(s.user.id, s.device);
    const events = [];
    assert.equal(await runUntilIdle(s, s.host, events), "stopped");

    const taskId = events.find((e) => e.type === "claimed")?.taskId;
    assert.deepEqual(
      events.map((e) => e.type),
      ["claimed", "completed", "idle"],
    );
    assert.equal((await world.providerState()).calls, 1);
    const state = await world.serviceState();
    assert.deepEqual(
      state.completed.map((r) => r.task_id),
      [taskId],
    );
    assert.equal(state.completed[0].content.status, "completed");
    assert.equal(s.storage.items.size, 0, "the delivery record is cleared");
    // provider-started and at least the claim carried proofs of the native counter.
    assert.ok(state.proofs.some((p) => p.purpose.includes("provider-started") || p.purpose.includes("provider_started")));
  });

  it("a worker whose host died after the provider call is finished by the next one, without a second call", async () => {
    const s = await session();
    const turn = await queueTurn(s.user.id, s.device);
    const events = [];
    const first = workerOptions(s, s.host, new AbortController().signal, events);
    // The host dies as soon as the reply is journaled, before anything is delivered.
    const invoke = first.runtime.invokeTurn;
    first.runtime = {
      ...first.runtime,
      invokeTurn: async (kind, t) => {
        const reply = await invoke(kind, t);
        await s.host.kill();
        return reply;
      },
    };
    const failed = await lib.runModelTurnWorker(first).then(
      () => "resolved",
      (e) => e.code,
    );
    assert.equal(failed, "connector_execution_failed");
    assert.equal((await world.providerState()).calls, 1);
    assert.equal((await world.serviceState()).completed.length, 0);
    assert.equal(s.storage.items.size, 1, "the record outlives the host");

    const second = startHost();
    const later = [];
    assert.equal(await runUntilIdle(s, second, later), "stopped");
    assert.deepEqual(
      later.map((e) => e.type),
      ["completed", "idle"],
    );
    assert.equal((await world.providerState()).calls, 1, "no second provider request");
    const state = await world.serviceState();
    assert.equal(state.completed.length, 1);
    assert.equal(s.storage.items.size, 0);
    // The journal holds the turn retired with the delivered content's checksum.
    const retirement = await second.bridge("customer_turn_retirement", { kind: KIND, turn });
    assert.match(retirement.response_checksum_sha256, /^[0-9a-f]{64}$/);
  });

  it("a host killed while the provider works leaves an uncertain turn, reported failed and retired, never sent again", async () => {
    const s = await session();
    const turn = await queueTurn(s.user.id, s.device);
    await world.script("provider", "POST /v1/responses", { pass: true, delayMs: 1500 });
    const events = [];
    const first = workerOptions(s, s.host, new AbortController().signal, events);
    const invoke = first.runtime.invokeTurn;
    first.runtime = {
      ...first.runtime,
      invokeTurn: (kind, t) => {
        const reply = invoke(kind, t);
        setTimeout(() => s.host.kill(), 500);
        return reply;
      },
    };
    const failed = await lib.runModelTurnWorker(first).then(
      () => "resolved",
      (e) => e?.code ?? e,
    );
    // The failure could not even be recorded with the host gone.
    assert.equal(failed, "command_host_exited");
    assert.equal(s.storage.items.size, 1);

    const second = startHost();
    const later = [];
    assert.equal(await runUntilIdle(s, second, later), "connector_provider_outcome_uncertain");
    const state = await world.serviceState();
    assert.deepEqual(
      state.failures.map((f) => [f.failure_code, f.provider_call_conclusively_absent]),
      [["connector_provider_outcome_uncertain", false]],
    );
    assert.equal(state.completed.length, 0);
    assert.equal(s.storage.items.size, 0);
    assert.deepEqual(await second.bridge("customer_turn_retirement", { kind: KIND, turn }), { response_checksum_sha256: null });
    // Let the provider's delayed answer land, then count: the call went out once.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.equal((await world.log("provider")).filter((e) => e.path === "/v1/responses").length, 1);
  });

  it("serves a channel's turn requests, signed over the channel and sequence; a repeated request is refused from the journal", async () => {
    const s = await session();
    const turns = [1, 2].map(() => sessionTurn(s.user.id, s.device, "provider-" + crypto.randomUUID()));
    await world.queueChannel({ role: "owner", messages: [...turns, turns[0]].map(turnRequest) });
    const events = [];
    const stop = new AbortController();
    const options = workerOptions(s, s.host, stop.signal, events);
    options.api.setExecutionSession(s.device.sessionId);
    delete options.deliveryStore;
    options.onEvent = (event) => {
      events.push(event);
      if (event.type === "idle") stop.abort();
    };
    await lib.runChannelWorker(options);

    const [channel] = (await world.serviceState()).channels;
    const failed = { type: "failed", taskId: channel.channel_id, code: "connector_turn_retired" };
    assert.deepEqual(events, [
      { type: "claimed", taskId: channel.channel_id, profileId: "owner" },
      { type: "completed", taskId: channel.channel_id },
      { type: "completed", taskId: channel.channel_id },
      failed,
      { type: "idle" },
    ]);
    assert.deepEqual(
      channel.results.map((r) => r.attempt),
      [1, 2],
    );
    assert.deepEqual(
      channel.failures.map((f) => f.failure_code),
      ["connector_turn_retired"],
    );
    assert.equal(channel.started.length, 2);
    assert.equal(channel.released, true);
    assert.equal((await world.providerState()).calls, 2);
    for (const turn of turns) {
      const retirement = await s.host.bridge("customer_turn_retirement", { kind: KIND, turn });
      assert.match(retirement.response_checksum_sha256, /^[0-9a-f]{64}$/);
    }
  });
});
