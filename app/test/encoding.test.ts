import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import {
  asciiCanonicalJson,
  plainCanonicalJson,
  sha256Hex,
  sha256HexOfBytes,
  typedCanonicalBytes,
  typedCanonicalEncoding,
} from "../src/encoding/canonical";
import { repoDir } from "./paths";

interface Vector {
  value: unknown;
  text: string;
  sha256: string;
}

test("typed canonical encoding matches the shared vector file", async () => {
  const vectors = JSON.parse(readFileSync(path.join(repoDir, "tests/vectors/typed_canonical.json"), "utf8")) as Vector[];
  assert.ok(vectors.length > 10);
  for (const v of vectors) {
    assert.equal(typedCanonicalEncoding(v.value), v.text, JSON.stringify(v.value));
    assert.equal(await sha256HexOfBytes(typedCanonicalBytes(v.value)), v.sha256, JSON.stringify(v.value));
  }
});

test("typed canonical encoding edge cases", () => {
  const cases: [string, unknown, string][] = [
    ["nested object", { b: [1, true], a: null }, "o2:s1:61ns1:62a2:d3ff0000000000000t"],
    ["negative zero", -0, "d0000000000000000"],
    ["two-byte character", "é", "s2:c3a9"],
    ["largest safe integer", 2 ** 53 - 1, "d433fffffffffffff"],
    ["smallest safe integer", -(2 ** 53 - 1), "dc33fffffffffffff"],
    ["one half", 0.5, "d3fe0000000000000"],
    ["key byte order", { é: 1, ab: 1, a: 1, B: 1 }, "o4:s1:42d3ff0000000000000s1:61d3ff0000000000000s2:6162d3ff0000000000000s2:c3a9d3ff0000000000000"],
    ["astral character", "😀", "s4:f09f9880"],
    // U+FFFF sorts before U+1F600 by UTF-8 bytes although its UTF-16 unit is larger.
    ["astral key order", { "\uffff": 0, "😀": 0 }, "o2:s3:efbfbfd0000000000000000s4:f09f9880d0000000000000000"],
    ["no prototype", Object.assign(Object.create(null), { a: 1 }), "o1:s1:61d3ff0000000000000"],
  ];
  for (const [name, value, text] of cases) assert.equal(typedCanonicalEncoding(value), text, name);
});

test("typed canonical encoding refusals", () => {
  const range = "result number is outside the cross-runtime safe range";
  const surrogate = "result string contains an unpaired surrogate";
  const cases: [string, unknown, string][] = [
    ["2^53", 2 ** 53, range],
    ["-2^53", -(2 ** 53), range],
    ["1e300", 1e300, range],
    ["infinity", Infinity, range],
    ["NaN deep inside", { a: [1, { b: NaN }] }, range],
    ["lone high surrogate", "a\ud800", surrogate],
    ["lone low surrogate key", { "\udc00": 1 }, surrogate],
    ["reversed pair", "\udc00\ud800", surrogate],
    ["high surrogate at the end", "😀\ud83d", surrogate],
    ["date object", new Date(0), "result content is not plain JSON"],
    ["map", new Map(), "result content is not plain JSON"],
    ["class instance", new (class Box {})(), "result content is not plain JSON"],
    ["undefined member", { a: undefined }, "result content is not a JSON value"],
    ["undefined element", [undefined], "result content is not a JSON value"],
    ["sparse array", [1, , 2], "result content is not a JSON value"],
    ["function", () => 1, "result content is not a JSON value"],
    ["bigint", 1n, "result content is not a JSON value"],
  ];
  for (const [name, value, message] of cases) {
    assert.throws(() => typedCanonicalEncoding(value), { message }, name);
  }
});

test("ascii and plain canonical JSON", () => {
  const mixed = { b: 1, a: undefined, é: "ü" };
  const cases: [string, string, string][] = [
    ["ascii escapes non-ASCII", asciiCanonicalJson(mixed), '{"b":1,"\\u00e9":"\\u00fc"}'],
    ["plain keeps characters", plainCanonicalJson(mixed), '{"b":1,"é":"ü"}'],
    ["code unit key order", asciiCanonicalJson({ a: 1, B: 2 }), '{"B":2,"a":1}'],
    ["astral as surrogate pair", asciiCanonicalJson("😀"), '"\\ud83d\\ude00"'],
    ["lone surrogate", plainCanonicalJson("\ud800"), '"\\ud800"'],
    ["control characters", asciiCanonicalJson("\u0001\b\n\u007f"), '"\\u0001\\b\\n\u007f"'],
    ["numbers", asciiCanonicalJson([-0, 1e21, 0.1, 1e-7, NaN, -Infinity]), "[0,1e+21,0.1,1e-7,null,null]"],
    ["plain writes null for undefined element", plainCanonicalJson([undefined, () => 1]), "[null,null]"],
    ["plain writes null for a hole of a sparse array", plainCanonicalJson([, 1, , ]), "[null,1,null]"],
    ["nested", asciiCanonicalJson({ z: [{ y: true, x: null }], "": "" }), '{"":"","z":[{"x":null,"y":true}]}'],
  ];
  for (const [name, actual, expected] of cases) assert.equal(actual, expected, name);
  assert.throws(() => asciiCanonicalJson([undefined]), { message: "value is not JSON serializable" });
  assert.throws(() => asciiCanonicalJson({ a: [1, , 2] }), { message: "value is not JSON serializable" });
  assert.throws(() => asciiCanonicalJson(undefined), { message: "value is not JSON serializable" });
  assert.throws(() => asciiCanonicalJson({ f: () => 1 }), { message: "value is not JSON serializable" });
});

test("sha256 helpers", async () => {
  assert.equal(await sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A lone surrogate is hashed as U+FFFD.
  assert.equal(await sha256Hex("\ud800"), await sha256Hex("\ufffd"));
  assert.equal(await sha256HexOfBytes(new Uint8Array()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
});

test("random values encode as an independent encoder does", () => {
  let seed = 20261213;
  const next = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed / 2 ** 32;
  };
  const pick = <T>(items: T[]): T => items[Math.floor(next() * items.length)]!;
  const pieces = ["a", "B", "é", "ü", "😀", "\uffff", "\u0000", "\n", "z", "ab", "€", "\"", "\\"];
  const text = () => Array.from({ length: Math.floor(next() * 5) }, () => pick(pieces)).join("");
  // Numbers the encoding accepts: safe integers and any finite non-integral double.
  const number = (): number => {
    const n = raw();
    return Number.isInteger(n) && Math.abs(n) > Number.MAX_SAFE_INTEGER ? number() : n;
  };
  const raw = () =>
    pick([
      () => Math.floor((next() - 0.5) * 2 ** 53),
      () => (next() - 0.5) * 10 ** Math.floor(next() * 40 - 20),
      () => pick([0, -0, 1, -1, 0.1, 2 ** 53 - 1, -(2 ** 53 - 1), 5e-324, 1.7976931348623157e308 / 2 ** 1000]),
    ])();
  const value = (depth: number): unknown => {
    const kind = depth > 3 ? Math.floor(next() * 5) : Math.floor(next() * 7);
    switch (kind) {
      case 0: return null;
      case 1: return next() < 0.5;
      case 2: return number();
      case 3: case 4: return text();
      case 5: return Array.from({ length: Math.floor(next() * 4) }, () => value(depth + 1));
      default: {
        const record: Record<string, unknown> = {};
        for (let i = Math.floor(next() * 5); i > 0; i--) record[text()] = value(depth + 1);
        return record;
      }
    }
  };
  const values = Array.from({ length: 300 }, () => value(0));
  const result = spawnSync("python3", [path.join(repoDir, "tests/vectors/typed_canonical_generate.py"), "--encode"], {
    input: JSON.stringify(values),
    encoding: "utf8",
    maxBuffer: 64 * 1024 * 1024,
  });
  assert.equal(result.status, 0, result.stderr);
  const expected = JSON.parse(result.stdout) as string[];
  values.forEach((v, i) => assert.equal(typedCanonicalEncoding(v), expected[i], JSON.stringify(v)));
});
