// The response checksum of the native journal against the web UI's own encoder, on seeded
// random replies: the fake provider answers each customer turn with a random JSON text
// (nested values, astral characters, escapes, numbers in many spellings, long strings),
// the real command host validates, prepares and invokes the turn, the page's encoder
// computes the checksum of the content the host returned, and retiring the turn with it
// must succeed, since the journal refuses any checksum that differs by one byte.
//
// Replay a failure with the seed and case it prints:
//   NORVA_CHECKSUM_SEED=<seed> NORVA_CHECKSUM_CASE=<case> scripts/test-world.sh node --test tests/world/checksum.test.mjs
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { existsSync } from "node:fs";
import { after, before, describe, it } from "node:test";

import { CommandHost, hostProgram } from "./command-host.mjs";
import { inWorld, world } from "./control.mjs";
import { customerTurn, turnModel, webCanonical } from "./customer-turn.mjs";
import { REFUSED_NUMBERS, longString, plantNumber, prng, randomObject, writeJson } from "./random-json.mjs";

const seed = Number(process.env.NORVA_CHECKSUM_SEED ?? crypto.randomInt(2 ** 32));
const onlyCase = process.env.NORVA_CHECKSUM_CASE === undefined ? null : Number(process.env.NORVA_CHECKSUM_CASE);
const caseCount = Number(process.env.NORVA_CHECKSUM_CASES ?? 300);
// What the native side reads of a reply: the body (and its compact form) stays within it.
const replyLimit = 2_097_152;

// The reply text of case `index`: a random object that also carries what a Responses
// reply must have (an output array, the model, usage counts within their limits), and
// either only numbers the checksum accepts or one it refuses somewhere inside.
function replyCase(index) {
  const r = prng(seed, index, 0x9e3779b9, 0x7f4a7c15);
  const reserved = new Set(["output", "model", "usage"]);
  const tree = randomObject(r, 4, 10, reserved);
  const usage = randomObject(r, 1, 3, new Set(["input_tokens", "output_tokens"]));
  usage.members.splice(r.below(usage.members.length + 1), 0, ["input_tokens", { t: "num", text: String(r.between(0, 1_000_000)) }]);
  usage.members.splice(r.below(usage.members.length + 1), 0, ["output_tokens", { t: "num", text: String(r.between(0, 200_000)) }]);
  const output = randomObject(r, 3, 4).members.map(([, v]) => v);
  const required = [
    ["output", { t: "arr", items: output }],
    ["model", { t: "str", s: r.pick([turnModel, `${turnModel}-2026-01-15`]) }],
    ["usage", usage],
  ];
  for (const member of required) tree.members.splice(r.below(tree.members.length + 1), 0, member);
  if (index % 50 === 49) {
    tree.members.splice(r.below(tree.members.length + 1), 0, ["long", { t: "str", s: longString(r, r.between(100_000, 400_000)) }]);
  }
  const refused = index % 12 === 5 ? r.pick(REFUSED_NUMBERS) : null;
  if (refused) plantNumber(r, tree, refused);
  let text = writeJson(r, tree);
  // A very long string full of escapes may outgrow the reply limit: then it is written
  // without optional escapes, and shortened if that is not enough.
  while (Buffer.byteLength(text) > replyLimit - 100_000) {
    const long = tree.members.find(([k]) => k === "long");
    long[1].s = long[1].s.slice(0, Math.floor(long[1].s.length / 2));
    text = writeJson(r, tree, 0);
  }
  return { text, refused };
}

describe("the response checksum, native and web", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let host;
  let web;

  before(async () => {
    assert.ok(existsSync(hostProgram), `${hostProgram} is missing: build it with cmake --build --preset dev`);
    await world.reset();
    web = await webCanonical();
    host = new CommandHost(hostProgram);
    await host.ok("credential_set", { name: "openai-api-key", value: "sk-world-checksum" });
  });

  after(async () => {
    await host?.close();
  });

  async function runCase(index) {
    const { text, refused } = replyCase(index);
    await world.script("provider", "POST /v1/responses", {
      status: 200,
      body: text,
      headers: { "Content-Type": "application/json" },
    });
    const args = { kind: "openai_api", turn: customerTurn() };
    for (const cmd of ["validate_customer_turn", "prepare_customer_turn"]) assert.equal(await host.ok(cmd, args), null, cmd);
    const reply = await host.ok("invoke_customer_turn", args);
    const served = JSON.parse(text);

    if (refused) {
      // Neither side makes a checksum of a reply holding a refused number.
      for (const value of [served, reply.content]) await assert.rejects(async () => web.responseChecksum(value));
      const retired = await host.call("retire_customer_turn", { ...args, expectedResponseChecksum: "0".repeat(64) });
      assert.deepEqual(retired.err, "connector_journal_invalid", `refused ${refused}`);
      return;
    }
    // The page computes the checksum of the content the host handed it; the host must
    // have handed over the value the provider sent.
    const checksum = await web.responseChecksum(reply.content);
    assert.equal(checksum, await web.responseChecksum(served), "the host's content differs from the provider's");
    const other = (checksum[0] === "0" ? "1" : "0") + checksum.slice(1);
    const rows = [
      ["another checksum", other, { err: "connector_delivery_checksum_mismatch" }],
      ["the web checksum", checksum, { ok: { response_checksum_sha256: checksum } }],
    ];
    for (const [name, expected, want] of rows) {
      const { id, ...got } = await host.call("retire_customer_turn", { ...args, expectedResponseChecksum: expected });
      assert.deepEqual(got, want, name);
    }
  }

  it("agrees on every random reply, and both refuse the same numbers", async (t) => {
    t.diagnostic(`seed ${seed}`);
    const indexes = onlyCase === null ? [...Array(caseCount).keys()] : [onlyCase];
    for (const index of indexes) {
      try {
        await runCase(index);
      } catch (error) {
        error.message = `seed ${seed}, case ${index} (replay: NORVA_CHECKSUM_SEED=${seed} NORVA_CHECKSUM_CASE=${index}): ${error.message}`;
        throw error;
      }
    }
    const calls = (await world.log("provider")).filter((e) => e.route === "POST /v1/responses");
    assert.equal(calls.length, indexes.length, "one provider call per turn");
    assert.ok(calls.every((c) => c.headers.authorization === "Bearer sk-world-checksum"));
  });
});
