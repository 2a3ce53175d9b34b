// Canonical texts and digests of JSON values. The typed canonical encoding must match the
// native encoder byte for byte: both sides compare the resulting checksums as text.

const NOT_SERIALIZABLE = "value is not JSON serializable";

function hasNoJsonText(value: unknown): boolean {
  return value === undefined || typeof value === "function" || typeof value === "symbol" || typeof value === "bigint";
}

// A primitive's standard JSON text (strings, finite numbers, booleans, null; non-finite
// numbers as null). JSON.stringify escapes lone surrogates and control characters with
// lower-case hexadecimal digits, which is the form wanted here.
function primitiveText(value: unknown): string {
  return JSON.stringify(value);
}

function escapeNonAscii(text: string): string {
  return text.replace(/[\u0080-\uffff]/g, (unit) => "\\u" + unit.charCodeAt(0).toString(16).padStart(4, "0"));
}

function sortedKeys(object: object): string[] {
  // Default sort compares UTF-16 code units.
  return Object.keys(object).sort();
}

function canonical(value: unknown, ascii: boolean): string {
  if (hasNoJsonText(value)) {
    if (ascii) throw new Error(NOT_SERIALIZABLE);
    return "null";
  }
  if (value === null || typeof value !== "object") {
    const text = primitiveText(value);
    return ascii ? escapeNonAscii(text) : text;
  }
  if (Array.isArray(value)) {
    // Index walk: a hole of a sparse array is a member without JSON text (map and join
    // would write nothing for it).
    const items: string[] = [];
    for (let i = 0; i < value.length; i++) items.push(canonical(value[i], ascii));
    return "[" + items.join(",") + "]";
  }
  const record = value as Record<string, unknown>;
  const members: string[] = [];
  for (const key of sortedKeys(record)) {
    const member = record[key];
    if (member === undefined) continue;
    const keyText = ascii ? escapeNonAscii(primitiveText(key)) : primitiveText(key);
    members.push(keyText + ":" + canonical(member, ascii));
  }
  return "{" + members.join(",") + "}";
}

// Canonical JSON in pure ASCII: sorted keys, no white space, every code unit above U+007F
// escaped. A value without JSON text throws.
export function asciiCanonicalJson(value: unknown): string {
  return canonical(value, true);
}

// Canonical JSON with characters as they are; a value without JSON text becomes null.
export function plainCanonicalJson(value: unknown): string {
  return canonical(value, false);
}

const HEX = "0123456789abcdef";

export function bytesToHex(bytes: Uint8Array): string {
  let out = "";
  for (const byte of bytes) out += HEX[byte >> 4]! + HEX[byte & 15]!;
  return out;
}

// UTF-8 of a text; a lone surrogate becomes U+FFFD, as TextEncoder does.
export function utf8Bytes(text: string): Uint8Array {
  return new TextEncoder().encode(text);
}

export async function sha256HexOfBytes(bytes: Uint8Array): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new Uint8Array(bytes));
  return bytesToHex(new Uint8Array(digest));
}

export async function sha256Hex(text: string): Promise<string> {
  return sha256HexOfBytes(utf8Bytes(text));
}

// ---- typed canonical encoding ----

const SAFE_LIMIT = Number.MAX_SAFE_INTEGER;

function encodeNumber(value: number): string {
  if (!Number.isFinite(value) || (Number.isInteger(value) && Math.abs(value) > SAFE_LIMIT)) {
    throw new Error("result number is outside the cross-runtime safe range");
  }
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, value === 0 ? 0 : value, false);
  return "d" + bytesToHex(new Uint8Array(view.buffer));
}

function hasUnpairedSurrogate(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0xd800 || unit > 0xdfff) continue;
    if (unit > 0xdbff) return true;
    const next = i + 1 < text.length ? text.charCodeAt(i + 1) : 0;
    if (next < 0xdc00 || next > 0xdfff) return true;
    i++;
  }
  return false;
}

function encodeString(text: string): string {
  if (hasUnpairedSurrogate(text)) throw new Error("result string contains an unpaired surrogate");
  const bytes = utf8Bytes(text);
  return "s" + bytes.length + ":" + bytesToHex(bytes);
}

function compareBytes(a: Uint8Array, b: Uint8Array): number {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    if (a[i] !== b[i]) return a[i]! - b[i]!;
  }
  return a.length - b.length;
}

function isPlainRecord(value: object): boolean {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

function encodeTyped(value: unknown, out: string[]): void {
  if (value === null) {
    out.push("n");
  } else if (value === true) {
    out.push("t");
  } else if (value === false) {
    out.push("f");
  } else if (typeof value === "number") {
    out.push(encodeNumber(value));
  } else if (typeof value === "string") {
    out.push(encodeString(value));
  } else if (Array.isArray(value)) {
    out.push("a" + value.length + ":");
    // Index walk: holes in a sparse array are undefined and refused like any undefined.
    for (let i = 0; i < value.length; i++) encodeTyped(value[i], out);
  } else if (typeof value === "object") {
    if (!isPlainRecord(value)) throw new Error("result content is not plain JSON");
    const record = value as Record<string, unknown>;
    const keys = Object.keys(record);
    for (const key of keys) {
      if (hasUnpairedSurrogate(key)) throw new Error("result string contains an unpaired surrogate");
    }
    const entries = keys.map((key) => ({ key, bytes: utf8Bytes(key) }));
    entries.sort((a, b) => compareBytes(a.bytes, b.bytes));
    out.push("o" + entries.length + ":");
    for (const { key, bytes } of entries) {
      out.push("s" + bytes.length + ":" + bytesToHex(bytes));
      encodeTyped(record[key], out);
    }
  } else {
    throw new Error("result content is not a JSON value");
  }
}

// The typed canonical encoding of a JSON value held in memory.
export function typedCanonicalEncoding(value: unknown): string {
  const out: string[] = [];
  encodeTyped(value, out);
  return out.join("");
}

// The encoding's bytes; the text is pure ASCII.
export function typedCanonicalBytes(value: unknown): Uint8Array {
  const text = typedCanonicalEncoding(value);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}
