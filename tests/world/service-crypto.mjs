// The service's side of the device's cryptography, written independently of the web UI
// so that the two check each other: canonical JSON of proof bodies, the typed canonical
// encoding of results, Ed25519 verification with an enrolled raw public key, and the
// "A1" task envelope sealed to the device's X25519 key.
import crypto from "node:crypto";

export function sha256Hex(data) {
  return crypto.createHash("sha256").update(data).digest("hex");
}

function escapeNonAscii(text) {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    out += unit >= 0x80 ? "\\u" + unit.toString(16).padStart(4, "0") : text[i];
  }
  return out;
}

// Compact JSON, keys in UTF-16 code-unit order, every non-ASCII code unit escaped.
export function asciiCanonicalJson(value) {
  if (value === null || typeof value !== "object") {
    const text = JSON.stringify(value);
    if (text === undefined) throw new Error("value is not JSON serializable");
    return escapeNonAscii(text);
  }
  if (Array.isArray(value)) return "[" + value.map(asciiCanonicalJson).join(",") + "]";
  const keys = Object.keys(value)
    .filter((k) => value[k] !== undefined)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return "{" + keys.map((k) => escapeNonAscii(JSON.stringify(k)) + ":" + asciiCanonicalJson(value[k])).join(",") + "}";
}

// Compact JSON, keys in UTF-16 code-unit order, standard escaping only (hashed as UTF-8).
export function plainCanonicalJson(value) {
  if (value === null || typeof value !== "object") return JSON.stringify(value) ?? "null";
  if (Array.isArray(value)) return "[" + value.map(plainCanonicalJson).join(",") + "]";
  const keys = Object.keys(value)
    .filter((k) => value[k] !== undefined)
    .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  return "{" + keys.map((k) => JSON.stringify(k) + ":" + plainCanonicalJson(value[k])).join(",") + "}";
}

function typedString(text) {
  const bytes = Buffer.from(text, "utf8");
  return `s${bytes.length}:${bytes.toString("hex")}`;
}

// The checksum encoding of a parsed JSON value (n, t, f, d, s, a, o).
export function typedCanonicalEncoding(value) {
  if (value === null) return "n";
  if (value === true) return "t";
  if (value === false) return "f";
  if (typeof value === "number") {
    const buffer = Buffer.alloc(8);
    buffer.writeDoubleBE(value === 0 ? 0 : value);
    return "d" + buffer.toString("hex");
  }
  if (typeof value === "string") return typedString(value);
  if (Array.isArray(value)) return `a${value.length}:` + value.map(typedCanonicalEncoding).join("");
  const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a, "utf8"), Buffer.from(b, "utf8")));
  return `o${keys.length}:` + keys.map((k) => typedString(k) + typedCanonicalEncoding(value[k])).join("");
}

export function typedChecksum(value) {
  return sha256Hex(Buffer.from(typedCanonicalEncoding(value), "ascii"));
}

// Strict standard Base64 of exactly `length` bytes, or null.
export function decodeKey(b64, length = 32) {
  if (typeof b64 !== "string" || !/^[A-Za-z0-9+/]*={0,2}$/.test(b64) || b64.length % 4 !== 0) return null;
  const bytes = Buffer.from(b64, "base64");
  if (bytes.length !== length || bytes.toString("base64") !== b64) return null;
  return bytes;
}

function rawPublicKey(curve, bytes) {
  return crypto.createPublicKey({ key: { kty: "OKP", crv: curve, x: bytes.toString("base64url") }, format: "jwk" });
}

export function verifyEd25519(publicKeyBytes, message, signatureB64) {
  const signature = decodeKey(signatureB64, 64);
  if (!signature) return false;
  try {
    return crypto.verify(null, message, rawPublicKey("Ed25519", publicKeyBytes), signature);
  } catch {
    return false;
  }
}

export function deviceProofMessage(deviceId, counter, purpose, bodyChecksum) {
  return Buffer.from(["norva-device-proof-v1", deviceId, String(counter), purpose, bodyChecksum].join("\n"), "utf8");
}

export function resultSignatureMessage({
  taskId,
  attempt,
  responseChecksum,
  usageChecksum,
  requestedModel,
  reportedModel,
  modelAssurance,
  protocolVersion,
}) {
  const reported =
    reportedModel === null || reportedModel === undefined
      ? Buffer.concat([Buffer.from([0]), Buffer.from("none")])
      : Buffer.concat([Buffer.from([1]), Buffer.from(reportedModel, "utf8")]);
  const fields = [
    Buffer.from("norva-task-result-v3"),
    Buffer.from(taskId, "utf8"),
    Buffer.from(String(attempt)),
    Buffer.from(responseChecksum),
    Buffer.from(usageChecksum),
    Buffer.from(requestedModel, "utf8"),
    reported,
    Buffer.from(modelAssurance, "utf8"),
    Buffer.from(protocolVersion, "utf8"),
  ];
  const parts = [];
  fields.forEach((f, i) => {
    if (i) parts.push(Buffer.from([0x0a]));
    parts.push(f);
  });
  return Buffer.concat(parts);
}

// Seals `plaintext` (text) to the device's X25519 public key as an "A1" envelope.
export function sealTaskEnvelope(devicePublicKeyBytes, plaintext) {
  const ephemeral = crypto.generateKeyPairSync("x25519");
  const ephemeralPublic = Buffer.from(ephemeral.publicKey.export({ format: "jwk" }).x, "base64url");
  const shared = crypto.diffieHellman({
    privateKey: ephemeral.privateKey,
    publicKey: rawPublicKey("X25519", devicePublicKeyBytes),
  });
  const info = Buffer.concat([Buffer.from("norva-task-envelope-v1"), ephemeralPublic, devicePublicKeyBytes]);
  const key = Buffer.from(crypto.hkdfSync("sha256", shared, Buffer.alloc(0), info, 32));
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv("aes-256-gcm", key, nonce);
  cipher.setAAD(Buffer.from("A1"));
  const body = Buffer.concat([cipher.update(Buffer.from(plaintext, "utf8")), cipher.final(), cipher.getAuthTag()]);
  return Buffer.concat([Buffer.from("A1"), ephemeralPublic, nonce, body]).toString("base64");
}

// The completion body of a claimed turn as the device sends it, signed by `sign` (bytes
// -> Base64 signature, sync or async). `messageChanges` alter the signed message only,
// to make a signature that does not fit the body.
export async function signedTurnResult({
  taskId,
  attempt = 1,
  deviceId,
  signingKeyId,
  content,
  usage,
  model = "gpt-5.6-sol",
  assurance = "reference",
  sign,
  messageChanges = {},
}) {
  const message = resultSignatureMessage({
    taskId,
    attempt,
    responseChecksum: typedChecksum(content),
    usageChecksum: typedChecksum(usage),
    requestedModel: model,
    reportedModel: null,
    modelAssurance: assurance,
    protocolVersion: "v3",
    ...messageChanges,
  });
  return {
    task_id: taskId,
    attempt,
    device_id: deviceId,
    content,
    usage,
    requested_model_identifier: model,
    provider_reported_model_identifier: null,
    model_assurance: assurance,
    protocol_version: "v3",
    signature: await sign(message),
    signing_key_id: signingKeyId,
    completed_at: new Date().toISOString(),
  };
}
