// The fake service's schema check: the formats as the service reads them, lengths in
// code points, closed records; and a route refusing a body that breaks its record.
import assert from "node:assert/strict";
import http from "node:http";
import { describe, it } from "node:test";

import { createFakeService } from "./fake-service.mjs";
import { conforms } from "./schema-check.mjs";

describe("the fake service's schema check", () => {
  it("reads formats as the service does", () => {
    const rows = [
      ["date", "2024-02-29", true],
      ["date", "2023-02-29", false],
      ["date", "2100-02-29", false],
      ["date", "2000-02-29", true],
      ["date", "2024-13-01", false],
      ["date-time", "2024-02-29T10:00:00Z", true],
      ["date-time", "2024-02-29t10:00:00.123+01:00", true],
      ["date-time", "2024-02-29 10:00:00z", true],
      ["date-time", "2024-02-29T10:00:00", false],
      ["date-time", "2024-02-29T10:00:00+01", false],
      ["date-time", "2024-02-29T10:00Z", false],
      ["date-time", "2023-02-29T10:00:00Z", false],
      ["uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", true],
      ["uuid", "00000000-0000-7000-8000-000000000000", true],
      ["uuid", "urn:uuid:6BA7B810-9DAD-41D1-80B4-00C04FD430C8", true],
      ["uuid", "6ba7b8109dad11d180b400c04fd430c8", false],
      ["uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c", false],
    ];
    for (const [format, text, ok] of rows) assert.equal(conforms({ type: "string", format }, text), ok, `${format} ${text}`);
  });

  it("applies the keywords of the manifest's records", () => {
    const schema = {
      type: "object",
      additionalProperties: false,
      required: ["label", "proof"],
      properties: {
        label: { type: "string", minLength: 1, maxLength: 3 },
        count: { type: "integer", minimum: 1, maximum: 5 },
        ratio: { type: "number", exclusiveMinimum: 0 },
        kind: { enum: ["a", "b"] },
        tag: { anyOf: [{ type: "null" }, { type: "string", pattern: "^[a-z]+$" }] },
        items: { type: "array", maxItems: 2, items: { $ref: "#/$defs/Item" } },
        proof: { $ref: "#/$defs/Item" },
      },
      $defs: { Item: { type: "object", required: ["n"], properties: { n: { const: 1 } } } },
    };
    const base = { label: "ab", proof: { n: 1 } };
    const rows = [
      [base, true],
      [{ ...base, label: "😀😀😀" }, true],
      [{ ...base, label: "abcd" }, false],
      [{ ...base, label: "" }, false],
      [{ ...base, extra: 1 }, false],
      [{ label: "ab" }, false],
      [{ ...base, count: 1.5 }, false],
      [{ ...base, count: 6 }, false],
      [{ ...base, ratio: 0 }, false],
      [{ ...base, ratio: 0.1 }, true],
      [{ ...base, kind: "c" }, false],
      [{ ...base, tag: null }, true],
      [{ ...base, tag: "A" }, false],
      [{ ...base, items: [{ n: 1 }, { n: 1 }, { n: 1 }] }, false],
      [{ ...base, items: [{ n: 2 }] }, false],
      [{ ...base, proof: { n: 2 } }, false],
    ];
    for (const [value, ok] of rows) assert.equal(conforms(schema, value), ok, JSON.stringify(value));
  });

  // The fake service of `manifest` on a port of its own, for the time of `use(base)`.
  async function withFake(manifest, use) {
    const fake = createFakeService({ manifest });
    const server = http.createServer((req, res) => void fake.handle(req, res));
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    try {
      await use(`http://127.0.0.1:${server.address().port}`);
    } finally {
      server.close();
    }
  }

  it("refuses a request body that breaks its record before anything else", async () => {
    const manifest = {
      contract_checksum_sha256: "a".repeat(64),
      protocol: {},
      models: {
        EnrollDeviceBody: {
          type: "object",
          additionalProperties: false,
          required: ["label", "signing_public_key_b64", "encryption_public_key_b64"],
          properties: {
            label: { type: "string", minLength: 1, maxLength: 200 },
            signing_public_key_b64: { type: "string", minLength: 40, maxLength: 120 },
            encryption_public_key_b64: { type: "string", minLength: 40, maxLength: 120 },
          },
        },
      },
    };
    await withFake(manifest, async (base) => {
      const key = Buffer.alloc(32, 7).toString("base64");
      const body = { label: "NORVA desktop", signing_public_key_b64: key, encryption_public_key_b64: key };
      const rows = [
        [{ ...body, extra: true }, 422, "request_contract_invalid"],
        [{ ...body, label: "" }, 422, "request_contract_invalid"],
        [body, 200, undefined],
      ];
      for (const [sent, status, code] of rows) {
        const res = await fetch(`${base}/v1/devices/enroll`, {
          method: "POST",
          headers: { Authorization: "Bearer someone", "Idempotency-Key": "desktop-enroll-1234", "Content-Type": "application/json" },
          body: JSON.stringify(sent),
        });
        assert.equal(res.status, status);
        assert.equal(res.headers.get("x-norva-desktop-contract-sha256"), "a".repeat(64));
        assert.equal((await res.json()).error_code, code);
      }
    });
  });

  it("reports its own answer as a fault when the manifest's record refuses it", async () => {
    const record = (version) => ({
      type: "object",
      additionalProperties: false,
      required: ["schema_version", "contract_checksum_sha256", "active_protocol_version"],
      properties: {
        schema_version: { const: "norva-desktop-contract-compatibility-v1" },
        contract_checksum_sha256: { type: "string", pattern: "^[0-9a-f]{64}$" },
        active_protocol_version: { const: version },
      },
    });
    const rows = [
      ["the record the fake answers", record("v3"), 200, undefined],
      ["a record the fake does not answer", record("v4"), 500, "fake_response_out_of_contract"],
    ];
    const stderr = process.stderr.write;
    process.stderr.write = () => true;
    try {
      for (const [name, schema, status, code] of rows) {
        const manifest = { contract_checksum_sha256: "b".repeat(64), protocol: {}, models: { DesktopContractCompatibilityResponse: schema } };
        await withFake(manifest, async (base) => {
          const res = await fetch(`${base}/v1/desktop-contract`, { headers: { Authorization: "Bearer someone" } });
          assert.equal(res.status, status, name);
          assert.equal((await res.json()).error_code, code, name);
        });
      }
    } finally {
      process.stderr.write = stderr;
    }
  });
});
