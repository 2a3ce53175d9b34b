// Seeded random JSON texts for comparing the native and the web checksums of a reply:
// values are built as trees that keep the exact text of every number and string, and
// written with random white space, escape forms and number spellings, so that the two
// readers meet the same text in every form JSON allows.

// sfc32: small, fast and reproducible from a 128-bit state.
export function prng(...words) {
  let [a, b, c, d] = [...words, 0, 0, 0, 0].map((w) => w >>> 0);
  const next = () => {
    const t = (((a + b) >>> 0) + d) >>> 0;
    d = (d + 1) >>> 0;
    a = b ^ (b >>> 9);
    b = (c + (c << 3)) >>> 0;
    c = (c << 21) | (c >>> 11);
    c = (c + t) >>> 0;
    return t;
  };
  for (let i = 0; i < 16; i++) next();
  const random = {
    u32: next,
    below: (n) => Math.floor((next() / 2 ** 32) * n),
    chance: (p) => next() / 2 ** 32 < p,
    pick: (list) => list[random.below(list.length)],
    between: (lo, hi) => lo + random.below(hi - lo + 1),
  };
  return random;
}

// ---- trees ----
// { t: "lit", text } | { t: "num", text } | { t: "str", s } | { t: "arr", items } |
// { t: "obj", members: [[key, tree], ...] } (keys unique)

const SURROGATES = [0xd800, 0xdfff];

function codePoint(r) {
  switch (r.below(10)) {
    case 0:
      return r.between(0, 0x1f); // control characters: always escaped
    case 1:
      return r.pick([0x22, 0x5c, 0x2f, 0x7f, 0x2028, 0x2029, 0xfeff, 0xfffd, 0xfffe, 0xffff, 0x10ffff, 0x1f600]);
    case 2:
      return r.between(0x80, 0x7ff);
    case 3: {
      const cp = r.between(0x800, 0xffff);
      return cp >= SURROGATES[0] && cp <= SURROGATES[1] ? 0x0127 : cp;
    }
    case 4:
      return r.between(0x10000, 0x10ffff);
    case 5:
      return r.pick([0x0127, 0x0121, 0x017c, 0x00e9, 0x0301, 0x4e2d, 0x1f1f2, 0x1f1f9]);
    default:
      return r.between(0x20, 0x7e);
  }
}

function randomString(r, maxLength) {
  const length = r.chance(0.1) ? 0 : r.between(1, maxLength);
  let s = "";
  for (let i = 0; i < length; i++) s += String.fromCodePoint(codePoint(r));
  return s;
}

// Keys that sort differently by bytes, by UTF-16 units and by JavaScript's own order of
// integer-like keys, and keys that are special to JavaScript objects.
const SPECIAL_KEYS = ["", "a", "ab", "B", "é", "e\u0301", "ħ", "\u{1f600}", "\uffff", "a\u0000b", "__proto__", "constructor",
  "toString", "0", "1", "10", "9", "-1", "01", "4294967295", "model", "usage", "output"];

function randomKey(r) {
  return r.chance(0.3) ? r.pick(SPECIAL_KEYS) : randomString(r, 12);
}

// Number texts whose value the checksum accepts: every integer up to 2^53 - 1 in
// magnitude and every finite value with a fraction, in many spellings.
const ACCEPTED_NUMBERS = ["0", "-0", "0.0", "-0.0", "0e0", "-0E-5", "1", "1.0", "1e0", "10E-1", "-1", "0.5", "0.1",
  "9007199254740991", "-9007199254740991", "9007199254740990", "9.007199254740991e15", "9007199254740991.0",
  "4503599627370495.5", "-4503599627370495.5", "4503599627370497", "5e-324", "-5e-324", "4.9406564584124654e-324",
  "2.2250738585072014e-308", "2.2250738585072011e-308", "1e-310", "1.7976931348623157e-300", "0.30000000000000004",
  "0.1000000000000000055511151231257827021181583404541015625", "123456789.123456789", "1E-7", "-2.5e-3", "3.141592653589793",
  "1.00000000000000011102230246251565404236316680908203125", "9007199254740.9921875"];

// Integral beyond 2^53 - 1 once read as a double: the checksum refuses them.
export const REFUSED_NUMBERS = ["9007199254740992", "-9007199254740992", "9007199254740993", "1e300", "-1e300",
  "1.7976931348623157e308", "18446744073709551615", "-9223372036854775808", "9223372036854775807",
  "123456789012345678901234567890", "4.5e16", "9.007199254740992E15", "1e22"];

function digits(r, n) {
  let s = String(r.between(1, 9));
  for (let i = 1; i < n; i++) s += String(r.below(10));
  return s;
}

function accepted(text) {
  const value = Number(text);
  if (!Number.isFinite(value)) return false;
  if (value === 0 && /[1-9]/.test(text.split(/[eE]/)[0])) return false; // underflow to zero
  return !Number.isInteger(value) || Math.abs(value) <= Number.MAX_SAFE_INTEGER;
}

function respell(r, value) {
  switch (r.below(5)) {
    case 0:
      return value.toPrecision(17);
    case 1:
      return value.toExponential(r.below(17)).replace("e+", r.pick(["e+", "E", "e", "E+"]));
    default:
      return String(value);
  }
}

function randomNumberText(r) {
  for (;;) {
    let text;
    switch (r.below(7)) {
      case 0:
        text = r.pick(ACCEPTED_NUMBERS);
        break;
      case 1:
        text = String(r.between(-1000, 1000));
        break;
      case 2: {
        // Integers close to 2^53 - 1, and halves between them.
        const near = Number.MAX_SAFE_INTEGER - r.below(4096);
        text = (r.chance(0.5) ? "-" : "") + (r.chance(0.3) ? `${Math.floor(near / 2)}.5` : String(near));
        break;
      }
      case 3: {
        // Any bit pattern; non-finite and large integral values are drawn again.
        const view = new DataView(new ArrayBuffer(8));
        view.setUint32(0, r.u32());
        view.setUint32(4, r.u32());
        text = respell(r, view.getFloat64(0));
        break;
      }
      case 4: {
        // Long decimal texts whose rounding to a double is the reader's work.
        const mantissa = digits(r, r.between(1, 40));
        const point = r.below(mantissa.length + 1);
        text = (r.chance(0.5) ? "-" : "") + (mantissa.slice(0, point) || "0") + "." + (mantissa.slice(point) || "0");
        if (r.chance(0.5)) text += r.pick(["e", "E"]) + r.pick(["", "+", "-"]) + r.between(0, 330);
        break;
      }
      case 5:
        text = respell(r, (r.u32() / 2 ** 32) * 10 ** r.between(-20, 15));
        break;
      default:
        text = respell(r, r.between(-1e6, 1e6) + r.between(1, 1023) / 1024);
    }
    if (accepted(text)) return text;
  }
}

function randomTree(r, depth) {
  const kind = depth <= 0 ? r.below(5) : r.below(8);
  switch (kind) {
    case 0:
      return { t: "lit", text: r.pick(["null", "true", "false"]) };
    case 1:
    case 2:
      return { t: "num", text: randomNumberText(r) };
    case 3:
      return { t: "str", s: randomString(r, r.chance(0.05) ? 4000 : 24) };
    case 4:
      return { t: "str", s: r.pick(["", "é", "A", "\u0000", "\ud83d\ude00", "ħ", "\\", '"', "/"]) };
    case 5:
    case 6:
      return randomObject(r, depth - 1, r.chance(0.05) ? 40 : 6);
    default: {
      const items = [];
      const n = r.chance(0.1) ? 0 : r.between(1, r.chance(0.05) ? 60 : 6);
      for (let i = 0; i < n; i++) items.push(randomTree(r, depth - 1));
      return { t: "arr", items };
    }
  }
}

export function randomObject(r, depth, width, reserved = new Set()) {
  const members = [];
  const seen = new Set(reserved);
  const n = r.chance(0.1) ? 0 : r.between(1, width);
  for (let i = 0; i < n; i++) {
    const key = randomKey(r);
    if (seen.has(key)) continue;
    seen.add(key);
    members.push([key, randomTree(r, depth)]);
  }
  return { t: "obj", members };
}

// Puts a refused number somewhere in the tree, at any depth.
export function plantNumber(r, tree, text) {
  const containers = [];
  const walk = (node) => {
    if (node.t === "arr" || node.t === "obj") {
      containers.push(node);
      for (const child of node.t === "arr" ? node.items : node.members.map((m) => m[1])) walk(child);
    }
  };
  walk(tree);
  const target = r.pick(containers);
  const leaf = { t: "num", text };
  if (target.t === "arr") target.items.splice(r.below(target.items.length + 1), 0, leaf);
  else {
    let key = "refused";
    while (target.members.some(([k]) => k === key)) key += "_";
    target.members.splice(r.below(target.members.length + 1), 0, [key, leaf]);
  }
}

// A string of `length` characters for the large cases.
export function longString(r, length) {
  let s = "";
  while (s.length < length) s += String.fromCodePoint(codePoint(r)).repeat(r.between(1, 64));
  return s;
}

// ---- writing ----

const SHORT_ESCAPES = { 0x22: '\\"', 0x5c: "\\\\", 0x2f: "\\/", 0x08: "\\b", 0x0c: "\\f", 0x0a: "\\n", 0x0d: "\\r", 0x09: "\\t" };

function unitEscape(r, unit) {
  const hex = unit.toString(16).padStart(4, "0");
  return "\\u" + (r.chance(0.5) ? hex : hex.toUpperCase());
}

// `escapeRate`: how often a character that may stand as it is gets escaped anyway.
function writeString(r, s, escapeRate) {
  let out = '"';
  for (const ch of s) {
    const cp = ch.codePointAt(0);
    const must = cp < 0x20 || cp === 0x22 || cp === 0x5c;
    if (!must && !r.chance(escapeRate)) {
      out += ch;
    } else if (SHORT_ESCAPES[cp] && r.chance(0.7)) {
      out += SHORT_ESCAPES[cp];
    } else {
      for (let i = 0; i < ch.length; i++) out += unitEscape(r, ch.charCodeAt(i));
    }
  }
  return out + '"';
}

function space(r) {
  if (!r.chance(0.2)) return "";
  let s = "";
  for (let n = r.between(1, 3); n > 0; n--) s += r.pick([" ", "\t", "\n", "\r\n", "  "]);
  return s;
}

export function writeJson(r, tree, escapeRate = 0.1) {
  const rate = tree.t === "str" && tree.s.length > 1000 ? escapeRate / 20 : escapeRate;
  switch (tree.t) {
    case "lit":
    case "num":
      return tree.text;
    case "str":
      return writeString(r, tree.s, rate);
    case "arr":
      return "[" + space(r) + tree.items.map((item) => writeJson(r, item, escapeRate) + space(r)).join("," + space(r)) + "]";
    default:
      return (
        "{" +
        space(r) +
        tree.members
          .map(([k, v]) => writeString(r, k, rate) + space(r) + ":" + space(r) + writeJson(r, v, escapeRate) + space(r))
          .join("," + space(r)) +
        "}"
      );
  }
}
