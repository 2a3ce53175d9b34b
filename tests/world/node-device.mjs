// A device of the test's own, with Ed25519 and X25519 keys as the native side makes
// them, for tests of the fake service that need no native program: enrolment, proofs
// and an open execution session.
import crypto from "node:crypto";

import { asciiCanonicalJson, deviceProofMessage, sha256Hex } from "./service-crypto.mjs";
import { serviceOrigin } from "./world-config.mjs";

export function nodeDevice() {
  const signing = crypto.generateKeyPairSync("ed25519");
  const encryption = crypto.generateKeyPairSync("x25519");
  const raw = (k) => Buffer.from(k.export({ format: "jwk" }).x, "base64url").toString("base64");
  let counter = 0;
  const device = {
    signing,
    encryption,
    signingB64: raw(signing.publicKey),
    encryptionB64: raw(encryption.publicKey),
    sign: (bytes) => crypto.sign(null, bytes, signing.privateKey).toString("base64"),
    // The next proof of the enrolled device (device.id), counters from 1 up.
    proof(purpose, record) {
      counter++;
      const message = deviceProofMessage(device.id, counter, purpose, sha256Hex(asciiCanonicalJson(record)));
      return { counter, signature_b64: device.sign(message) };
    },
  };
  return device;
}

async function post(path, token, key, body) {
  const res = await fetch(serviceOrigin + path, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Idempotency-Key": key, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const json = await res.json();
  if (res.status !== 200) throw new Error(`${path}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

// Enrols the device for the token's user and opens an execution session for the model.
export async function enrolWithSession(token, device, { kind = "openai_api", model = "gpt-5.6-sol" } = {}) {
  const enrolled = await post("/v1/devices/enroll", token, "desktop-enroll-" + crypto.randomBytes(32).toString("hex"), {
    label: "NORVA desktop",
    signing_public_key_b64: device.signingB64,
    encryption_public_key_b64: device.encryptionB64,
  });
  device.id = enrolled.device_id;
  device.signingKeyId = enrolled.signing_key_id;
  const key = "session-open-" + crypto.randomUUID();
  const proof = device.proof("execution-session-open", {
    connector_kind: kind,
    device_id: device.id,
    idempotency_key: key,
    requested_model_identifier: model,
  });
  const session = await post("/v1/execution-sessions", token, key, {
    device_id: device.id,
    connector_kind: kind,
    requested_model_identifier: model,
    proof,
  });
  return session.execution_session_id;
}
