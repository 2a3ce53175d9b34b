// The world itself: the compiled-in host names reach the fakes over HTTPS with the
// world's CA (through libcurl, as the native side does, and through Node), and the
// fakes behave as the service does where later tests rely on it: the contract header,
// CORS for the page's origin, scripted answers, device proofs, result signatures and
// sealed envelopes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import { readFileSync } from "node:fs";
import { beforeEach, describe, it } from "node:test";

import { inWorld, signedInUser, world } from "./control.mjs";
import { nodeDevice } from "./node-device.mjs";
import {
  asciiCanonicalJson,
  deviceProofMessage,
  sha256Hex,
  signedTurnResult,
  typedCanonicalEncoding,
} from "./service-crypto.mjs";
import { appOrigin, authUrl, manifestPath, providerOrigin, serviceOrigin } from "./world-config.mjs";

const checksum = JSON.parse(readFileSync(manifestPath, "utf8")).contract_checksum_sha256;
const skip = inWorld ? false : "runs inside scripts/test-world.sh";

function curl(url, ...args) {
  return execFileSync("curl", ["-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", ...args, url], {
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
  });
}

async function service(method, path, { token, body, key, headers = {} } = {}) {
  const res = await fetch(serviceOrigin + path, {
    method,
    headers: {
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...(key ? { "Idempotency-Key": key } : {}),
      ...(body ? { "Content-Type": "application/json" } : {}),
      ...headers,
    },
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await res.text();
  let json = null;
  try {
    json = JSON.parse(text);
  } catch {}
  return { status: res.status, headers: res.headers, text, json };
}

describe("the test world", { skip }, () => {
  beforeEach(() => world.reset());

  it("reaches every fake by its compiled-in host name through libcurl and the world's CA", () => {
    const rows = [
      [`${serviceOrigin}/v1/account/configuration`, "200"],
      [`${authUrl}/auth/v1/health`, "200"],
      [`${providerOrigin}/v1/models/gpt-5.6-sol`, "401"],
    ];
    for (const [url, status] of rows) assert.equal(curl(url), status, url);
    // Only the world's CA vouches for these names: without the bundle nothing is trusted.
    assert.throws(() => curl(`${serviceOrigin}/v1/account/configuration`, "--cacert", "/dev/null"));
  });

  it("puts the contract header on every answer and lets only the app origin read it", async () => {
    const { token } = await signedInUser();
    const rows = [
      ["GET", "/v1/desktop-contract", token, 200],
      ["GET", "/v1/desktop-contract", "unknown-token", 401],
      ["GET", "/v1/no-such-route", token, 404],
    ];
    for (const [method, path, t, status] of rows) {
      const r = await service(method, path, { token: t, headers: { Origin: appOrigin } });
      assert.equal(r.status, status, path);
      assert.equal(r.headers.get("x-norva-desktop-contract-sha256"), checksum, path);
      assert.equal(r.headers.get("access-control-allow-origin"), appOrigin, path);
      assert.match(r.headers.get("access-control-expose-headers"), /X-NORVA-Desktop-Contract-SHA256/);
    }
    const contract = await service("GET", "/v1/desktop-contract", { token });
    assert.deepEqual(contract.json, {
      schema_version: "norva-desktop-contract-compatibility-v1",
      contract_checksum_sha256: checksum,
      active_protocol_version: "v3",
    });
    const foreign = await service("GET", "/v1/account/configuration", { headers: { Origin: "https://elsewhere.test" } });
    assert.equal(foreign.headers.get("access-control-allow-origin"), null);
  });

  it("answers preflights for the app origin with exactly the headers the client may send", async () => {
    const rows = [
      [appOrigin, "authorization, content-type, idempotency-key, x-norva-execution-session", 204, "authorization, content-type, idempotency-key, x-norva-execution-session"],
      [appOrigin, "authorization, x-unknown", 204, "authorization"],
      ["https://elsewhere.test", "authorization", 403, null],
    ];
    for (const [origin, asked, status, granted] of rows) {
      const res = await fetch(`${serviceOrigin}/v3/model-turns/claim`, {
        method: "OPTIONS",
        headers: { Origin: origin, "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": asked },
      });
      assert.equal(res.status, status, asked);
      assert.equal(res.headers.get("access-control-allow-headers"), granted);
    }
  });

  it("plays scripted answers once each, in order, then answers itself again", async () => {
    const { token } = await signedInUser();
    await world.script(
      "service",
      "GET /v1/desktop-contract",
      { status: 500, body: "<html>down</html>", headers: { "Content-Type": "text/html" } },
      { pass: true, headers: { "X-NORVA-Desktop-Contract-SHA256": null } },
      { pass: true, headers: { "X-NORVA-Desktop-Contract-SHA256": "0".repeat(64) } },
      { status: 409, json: { error_code: "a".repeat(121) }, delayMs: 300 },
    );
    const seen = [];
    for (let i = 0; i < 5; i++) {
      const started = Date.now();
      const r = await service("GET", "/v1/desktop-contract", { token });
      seen.push([r.status, r.headers.get("x-norva-desktop-contract-sha256"), Date.now() - started >= 300]);
    }
    assert.deepEqual(seen, [
      [500, checksum, false],
      [200, null, false],
      [200, "0".repeat(64), false],
      [409, checksum, true],
      [200, checksum, false],
    ]);
    await assert.rejects(world.script("service", "GET /v1/nowhere", { status: 500 }), /no route/);
  });

  it("repeats an answer until the test drops it; answers a user without an account and an unknown token as the test sets", async () => {
    const { token } = await signedInUser();
    const status = async (t = token) => {
      const r = await service("GET", "/v1/account/status", { token: t });
      return [r.status, r.json?.error_code];
    };
    await world.script("service", "GET /v1/account/status", { status: 403, json: { error_code: "ACCOUNT_SUSPENDED" }, repeat: true }, { status: 500 });
    const seen = [await status(), await status(), await status()];
    await world.unscript("service", "GET /v1/account/status");
    seen.push(await status(), await status("unknown-token"));
    await world.noAccountAnswer(401, "AUTHENTICATION_REQUIRED");
    await world.unknownTokenCode("AUTHENTICATION_REQUIRED");
    seen.push(await status(), await status("unknown-token"));
    assert.deepEqual(seen, [
      [403, "ACCOUNT_SUSPENDED"],
      [403, "ACCOUNT_SUSPENDED"],
      [403, "ACCOUNT_SUSPENDED"],
      [404, "NOT_FOUND"],
      [401, "auth_session_invalid"],
      [401, "AUTHENTICATION_REQUIRED"],
      [401, "AUTHENTICATION_REQUIRED"],
    ]);
    // The log names every answer's status.
    assert.deepEqual((await world.log("service")).map((e) => e.status), [403, 403, 403, 404, 401, 401, 401]);
    await world.reset();
    const again = await signedInUser();
    assert.deepEqual([await status(again.token), await status("unknown-token")], [[404, "NOT_FOUND"], [401, "auth_session_invalid"]]);
  });

  it("sends scripted bodies in timed chunks, or cuts the connection after the head", async () => {
    const { token } = await signedInUser();
    const body = JSON.stringify({ padding: "x".repeat(4000) });
    await world.script(
      "service",
      "GET /v1/desktop-contract",
      { status: 200, body, chunks: 4, chunkDelayMs: 150, headers: { "Content-Type": "application/json" } },
      { status: 200, body, cut: true },
    );
    const started = Date.now();
    const chunked = await service("GET", "/v1/desktop-contract", { token });
    assert.equal(chunked.text, body);
    assert.equal(chunked.headers.get("content-length"), null);
    assert.ok(Date.now() - started >= 450, "the chunks came with their pauses");
    await assert.rejects(service("GET", "/v1/desktop-contract", { token }));

    // A length announced above the client's limit, then nothing: the head alone decides.
    await world.script("service", "GET /v1/desktop-contract", { status: 200, body: "{}", headers: { "Content-Length": "8388609" }, cut: true });
    const res = await fetch(serviceOrigin + "/v1/desktop-contract", { headers: { Authorization: `Bearer ${token}` } });
    assert.equal(res.headers.get("content-length"), "8388609");
    await assert.rejects(res.arrayBuffer());
  });

  it("verifies device proofs with the enrolled key and a strictly increasing counter", async () => {
    const { token } = await signedInUser();
    const device = nodeDevice();
    const enrolled = await service("POST", "/v1/devices/enroll", {
      token,
      key: "desktop-enroll-" + "a".repeat(64),
      body: { label: "NORVA desktop", signing_public_key_b64: device.signingB64, encryption_public_key_b64: device.encryptionB64 },
    });
    assert.equal(enrolled.status, 200, enrolled.text);
    const deviceId = enrolled.json.device_id;
    const other = nodeDevice();

    const open = async (counter, { signer = device, model = "gpt-5.6-sol", proofModel = model } = {}) => {
      const key = `session-open-${crypto.randomUUID()}`;
      const record = { connector_kind: "openai_api", device_id: deviceId, idempotency_key: key, requested_model_identifier: proofModel };
      const message = deviceProofMessage(deviceId, counter, "execution-session-open", sha256Hex(asciiCanonicalJson(record)));
      return service("POST", "/v1/execution-sessions", {
        token,
        key,
        body: { device_id: deviceId, connector_kind: "openai_api", requested_model_identifier: model, proof: { counter, signature_b64: signer.sign(message) } },
      });
    };
    const rows = [
      ["first counter", () => open(1), 200, undefined],
      ["a later counter", () => open(5), 200, undefined],
      ["the same counter again", () => open(5), 409, "device_proof_counter_replayed"],
      ["a lower counter", () => open(3), 409, "device_proof_counter_replayed"],
      ["another device's key", () => open(6, { signer: other }), 403, "device_proof_invalid"],
      ["a body that differs from the proof", () => open(7, { proofModel: "gpt-6-astra" }), 403, "device_proof_invalid"],
      // A counter below 1 breaks the request's own schema, which the service checks first.
      ["counter zero", () => open(0), 422, "request_contract_invalid"],
      ["the next counter", () => open(6), 200, undefined],
    ];
    for (const [name, call, status, code] of rows) {
      const r = await call();
      assert.equal(r.status, status, `${name}: ${r.text}`);
      assert.equal(r.json.error_code, code, name);
    }
    const state = await world.serviceState();
    assert.deepEqual(state.proofs.map((p) => p.counter), [1, 5, 6]);
  });

  it("seals claimed turns for the device's key and checks the signed result", async () => {
    const { token } = await signedInUser();
    const device = nodeDevice();
    const enrolled = await service("POST", "/v1/devices/enroll", {
      token,
      key: "desktop-enroll-" + "b".repeat(64),
      body: { label: "NORVA desktop", signing_public_key_b64: device.signingB64, encryption_public_key_b64: device.encryptionB64 },
    });
    const { device_id: deviceId, signing_key_id: signingKeyId } = enrolled.json;
    let counter = 0;
    const proof = (purpose, record) => {
      counter++;
      const message = deviceProofMessage(deviceId, counter, purpose, sha256Hex(asciiCanonicalJson(record)));
      return { counter, signature_b64: device.sign(message) };
    };
    const openKey = "session-open-" + crypto.randomUUID();
    const session = await service("POST", "/v1/execution-sessions", {
      token,
      key: openKey,
      body: {
        device_id: deviceId,
        connector_kind: "openai_api",
        requested_model_identifier: "gpt-5.6-sol",
        proof: proof("execution-session-open", { connector_kind: "openai_api", device_id: deviceId, idempotency_key: openKey, requested_model_identifier: "gpt-5.6-sol" }),
      },
    });
    const sessionId = session.json.execution_session_id;
    const claim = async () => {
      const key = "claim-" + crypto.randomUUID();
      return service("POST", "/v3/model-turns/claim", {
        token,
        key,
        body: {
          device_id: deviceId,
          execution_session_id: sessionId,
          connector_kind: "openai_api",
          proof: proof("responses-turn:task-claim", { connector_kind: "openai_api", device_id: deviceId, execution_session_id: sessionId, idempotency_key: key }),
        },
      });
    };
    assert.deepEqual((await claim()).json, { task_id: null });

    await world.queueTurn({ plaintext: '{"turn":"é"}' });
    const claimed = (await claim()).json;
    const envelope = Buffer.from(claimed.ciphertext_b64, "base64");
    assert.equal(envelope.subarray(0, 2).toString(), "A1");
    // Opened the way the device opens it.
    const shared = crypto.diffieHellman({
      privateKey: device.encryption.privateKey,
      publicKey: crypto.createPublicKey({ key: { kty: "OKP", crv: "X25519", x: envelope.subarray(2, 34).toString("base64url") }, format: "jwk" }),
    });
    const info = Buffer.concat([Buffer.from("norva-task-envelope-v1"), envelope.subarray(2, 34), Buffer.from(device.encryptionB64, "base64")]);
    const aes = crypto.createDecipheriv("aes-256-gcm", Buffer.from(crypto.hkdfSync("sha256", shared, Buffer.alloc(0), info, 32)), envelope.subarray(34, 46));
    aes.setAAD(Buffer.from("A1"));
    aes.setAuthTag(envelope.subarray(envelope.length - 16));
    const plain = Buffer.concat([aes.update(envelope.subarray(46, envelope.length - 16)), aes.final()]).toString("utf8");
    assert.equal(plain, '{"turn":"é"}');

    const content = { status: "completed", output: [], usage: { input_tokens: 3, output_tokens: 4 } };
    const usage = { input_tokens: 3, output_tokens: 4, served_provider_model_revision: null, cost_known: false, estimated_customer_cost: null, currency: null };
    const signed = (messageChanges = {}) =>
      signedTurnResult({ taskId: claimed.task_id, deviceId, signingKeyId, content, usage, sign: device.sign, messageChanges });
    const complete = (body) => service("POST", `/v3/model-turns/${claimed.task_id}/complete`, { token, key: "complete-" + crypto.randomUUID(), body });
    const rows = [
      ["a reported model the reply does not carry", await signed({ reportedModel: "gpt-5.6-sol" }), 403],
      ["another usage checksum", await signed({ usageChecksum: "0".repeat(64) }), 403],
      ["the signed result", await signed(), 200],
    ];
    for (const [name, body, status] of rows) assert.equal((await complete(body)).status, status, name);
    assert.equal((await world.serviceState()).completed.length, 1);
  });

  it("computes the typed canonical encoding of the shared examples", () => {
    const rows = [
      [{ b: [1, true], a: null }, "o2:s1:61ns1:62a2:d3ff0000000000000t"],
      [-0, "d0000000000000000"],
      ["é", "s2:c3a9"],
    ];
    for (const [value, text] of rows) assert.equal(typedCanonicalEncoding(value), text);
    assert.equal(asciiCanonicalJson({ b: 1, a: undefined, é: "ü" }), '{"b":1,"\\u00e9":"\\u00fc"}');
  });
});
