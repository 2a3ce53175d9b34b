// The fake service's research cases: created and changed only with the caller's open
// execution session (a cancel and a rendering receipt without), the intake from the
// owner's understanding to the user's confirmation, and a rendering receipt that must
// name the plain canonical checksum of the answer.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { before, describe, it } from "node:test";

import { inWorld, signedInUser, world } from "./control.mjs";
import { enrolWithSession, nodeDevice } from "./node-device.mjs";
import { asciiCanonicalJson, plainCanonicalJson, sha256Hex } from "./service-crypto.mjs";
import { serviceOrigin } from "./world-config.mjs";

describe("research cases at the fake service", { skip: inWorld ? false : "runs inside scripts/test-world.sh" }, () => {
  let token;
  let sessionId;

  before(async () => {
    await world.reset();
    ({ token } = await signedInUser());
    sessionId = await enrolWithSession(token, nodeDevice());
  });

  async function call(method, path, { body, session = sessionId, headers = {} } = {}) {
    const res = await fetch(serviceOrigin + "/v3/vat-research-cases" + path, {
      method,
      headers: {
        Authorization: `Bearer ${token}`,
        ...(method === "GET" ? {} : { "Idempotency-Key": `case-${crypto.randomUUID()}` }),
        ...(session ? { "X-NORVA-Execution-Session": session } : {}),
        ...(body ? { "Content-Type": "application/json" } : {}),
        ...headers,
      },
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: res.status, json: await res.json() };
  }

  const question = { contract_version: "max-owner-memo-question-v2", question: "Is a webinar sold to a German business taxed in Malta?", answer_language: "en", as_of_date: null };

  it("needs the caller's execution session to create and change a case, but not to read or cancel it", async () => {
    const rows = [
      ["no session", undefined, 403],
      ["an unknown session", crypto.randomUUID(), 403],
      ["the open session", sessionId, 200],
    ];
    for (const [name, session, status] of rows) {
      const r = await call("POST", "", { body: question, session: session ?? null });
      assert.equal(r.status, status, name);
    }
    const created = await call("POST", "", { body: question });
    const caseId = created.json.case_id;
    assert.equal((await call("GET", `/${caseId}`, { session: null })).json.case_id, caseId);
    assert.equal((await call("POST", `/${caseId}/cancel`, { session: null })).json.status, "cancelled");
  });

  it("runs the intake from the owner's understanding to the confirmation", async () => {
    const created = (await call("POST", "", { body: question })).json;
    assert.deepEqual([created.status, created.intake.status, created.intake.messages.length], ["queued", "awaiting_owner", 1]);
    const caseId = created.case_id;
    const message = { contract_version: "max-owner-intake-message-v2", text: "It is a live webinar." };
    assert.equal((await call("POST", `/${caseId}/messages`, { body: message })).status, 409, "the owner has not asked yet");

    const understood = await world.caseUnderstanding(caseId, "A live webinar supplied B2B to Germany.");
    const checksum = understood.intake.latest_understanding_checksum_sha256;
    const confirm = (sum, headers = { "X-NORVA-Desktop-Transport": "customer-invocation-channel-v1" }) =>
      call("POST", `/${caseId}/confirm`, { body: { contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: sum }, headers });
    const rows = [
      ["without the transport header", () => confirm(checksum, {}), 400],
      ["another checksum", () => confirm("0".repeat(64)), 409],
      ["the understanding's checksum", () => confirm(checksum), 200],
    ];
    for (const [name, send, status] of rows) assert.equal((await send()).status, status, name);
    const confirmed = (await call("GET", `/${caseId}`)).json;
    assert.deepEqual([confirmed.status, confirmed.intake.status, confirmed.intake.confirmed_understanding_checksum_sha256], ["running", "confirmed", checksum]);
  });

  it("takes a rendering receipt only for the answer it holds", async () => {
    const caseId = (await call("POST", "", { body: question })).json.case_id;
    const receipt = (sum) => ({ contract_version: "max-owner-memo-rendering-receipt-v2", final_content_sha256: sum, client_rendered_at: new Date().toISOString() });
    const answer = { title: "Place of supply", sections: [{ heading: "Rule", body: "Article 44 — B2B general rule", é: 1 }] };
    assert.equal((await call("POST", `/${caseId}/rendering-receipt`, { body: receipt(sha256Hex(plainCanonicalJson(answer))) })).status, 409, "no answer yet");
    await world.updateCase(caseId, { status: "completed", completed_at: new Date().toISOString(), answer });
    const rows = [
      ["the ASCII canonical checksum", sha256Hex(asciiCanonicalJson(answer)), 409],
      ["the plain canonical checksum", sha256Hex(plainCanonicalJson(answer)), 200],
    ];
    for (const [name, sum, status] of rows) assert.equal((await call("POST", `/${caseId}/rendering-receipt`, { body: receipt(sum), session: null })).status, status, name);
  });
});
