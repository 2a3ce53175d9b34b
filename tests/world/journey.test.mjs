// The whole journey in the real window, driven through WebDriver in the test world:
// sign in, connect a provider (the device enrolled with its real native keys), ask a
// question, have the intake's channel turn and the research's model turn served through
// the native customer-turn commands, confirm the understanding, read the memorandum,
// copy it, export the account data, sign out and close the window. Once with an OpenAI
// API key against the fake provider, where the program is killed while a turn's result
// is being delivered and the restarted program finishes it from its journal; once with
// the Codex connection through the real sidecar and the real Codex CLI against the
// stand-in Responses server. The fake service verifies every device proof and result
// signature; a screenshot of every screen is kept under the world build's artifacts.
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { inWorld, world } from "./control.mjs";
import { answerStep, serveCodexHome, sidecarProgram, signInCodexWithApiKey, startStandIn } from "./journey-codex.mjs";
import { memorandumAnswer, memorandumMarkdown, queueIntakeTurn, queueResearchTurn, sessionBinding } from "./journey-turns.mjs";
import { JourneyWindow, until } from "./journey-window.mjs";
import { forgetStoredSession, settingsEntry, signInThroughForm } from "./ui-steps.mjs";
import { authAnonKey, authUrl, serviceOrigin } from "./world-config.mjs";

const skip = inWorld ? false : "runs inside scripts/test-world.sh";

const QUESTION = "We are a Maltese consultancy invoicing a German company for advisory services. Is Maltese VAT due?";
const CLARIFYING_QUESTION = "Is the German customer registered for VAT, and does it buy the advice for its business?";
const REPLY = "Yes: it is a VAT-registered company in Munich and buys the advice for its business.";
const UNDERSTANDING =
  "You supply consultancy services from Malta to a business customer established in Germany and ask whether Maltese VAT is due on the invoice.";
// Polls of a case wait 5, 10, 20 and then 30 s: a step of the case may take that long to show.
const CASE_STEP_MS = 150_000;

// A user of the fake authentication service whose account (organisation) exists.
async function accountUser() {
  const email = `journey-${crypto.randomUUID()}@example.test`;
  const password = `journey-password-${crypto.randomUUID()}`;
  const { id } = await world.addUser(email, password);
  const signIn = await fetch(`${authUrl}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: authAnonKey, "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  const token = (await signIn.json()).access_token;
  const config = (await (await fetch(`${serviceOrigin}/v1/account/configuration`)).json()) ?? {};
  const bootstrap = await fetch(`${serviceOrigin}/v1/account/bootstrap`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Idempotency-Key": `bootstrap-${crypto.randomUUID()}`, "Content-Type": "application/json" },
    body: JSON.stringify({
      organization_name: "Journey Consulting Ltd",
      accepted_terms: true,
      accepted_terms_version: config.terms_version,
      accepted_privacy: true,
      accepted_privacy_version: config.privacy_version,
    }),
  });
  assert.equal(bootstrap.status, 200, await bootstrap.text());
  return { id, email, password };
}

// The device and execution session that the window enrolled and opened for `userId`.
async function enrolledSession(userId, kind) {
  return until(async () => {
    const state = await world.serviceState();
    const device = state.devices.find((d) => d.user === userId && !d.revoked);
    const session = device && state.sessions.find((s) => s.deviceId === device.device_id && s.kind === kind && !s.revoked);
    return session ? { deviceId: device.device_id, executionSessionId: session.execution_session_id } : null;
  }, `an execution session of kind ${kind}`);
}

async function caseOf(userId) {
  return until(async () => (await world.cases()).find((c) => c.user === userId), "the case the page created");
}

async function providerResponsesCalls() {
  return (await world.log("provider")).filter((e) => e.method === "POST" && e.path === "/v1/responses");
}

// Nothing the page sent was refused for a proof or a signature.
async function assertEveryProofAccepted() {
  const refused = (await world.log("service")).filter((e) => /proof|signature|signer/.test(e.errorCode ?? ""));
  assert.deepEqual(refused, []);
  const state = await world.serviceState();
  assert.ok(state.proofs.length > 0, "the page proved its requests with the device key");
  for (const deviceId of new Set(state.proofs.map((p) => p.deviceId))) {
    const counters = state.proofs.filter((p) => p.deviceId === deviceId).map((p) => p.counter);
    assert.deepEqual(counters, [...counters].sort((a, b) => a - b), "each device's counters only increase");
  }
}

async function signIn(win, user) {
  await win.waitForScreen("sign-in-panel");
  await win.shot("sign-in");
  await signInThroughForm(win.desktop, user);
  await win.shot("connector");
}

async function askQuestion(win) {
  await win.waitForScreen("case-panel");
  await win.waitForText("#connection-status", "Your enquiry");
  await win.shot("question");
  await win.type("#question", QUESTION);
  await win.clickButton("Continue →", "#case-form");
  await win.waitForScreen("case-result");
  await win.waitForText("#case-result", "Understanding your question");
  await win.shot("intake-waiting");
}

// The intake: the owner's turns served through channels (with `clarify`, first a
// question back to the user and the user's reply), the understanding set by the service
// and confirmed by the user; resolves with the running case.
async function intakeAndConfirmation(win, binding, caseId, served, { clarify = false } = {}) {
  const seen = new Set();
  const serve = async (text) => {
    const turn = await queueIntakeTurn(binding, caseId, text);
    const channel = await until(async () => {
      const c = (await world.serviceState()).channels.find((x) => !seen.has(x.channel_id) && x.released);
      return c ?? null;
    }, "the intake channel served and released", { timeoutMs: CASE_STEP_MS });
    seen.add(channel.channel_id);
    assert.deepEqual(channel.failures, [], JSON.stringify(channel.failures));
    assert.equal(channel.results.length, 1);
    await served(turn);
  };

  await serve(QUESTION);
  if (clarify) {
    await world.caseQuestion(caseId, CLARIFYING_QUESTION);
    await win.waitForText("#case-result", "A few details to clarify", { timeoutMs: CASE_STEP_MS });
    await win.waitForText("#case-result", "Reply to NORVA to clarify your enquiry.");
    await win.type("#case-result textarea[name=max-owner-reply]", REPLY);
    await win.shot("clarify");
    await win.clickButton("Send reply", "#case-result");
    await until(async () => {
      const c = (await world.cases()).find((x) => x.record.case_id === caseId);
      return c.record.intake.messages.some((m) => m.author === "user" && m.content_markdown === REPLY);
    }, "the reply at the service");
    await win.waitForText("#case-result", "Understanding your question", { timeoutMs: CASE_STEP_MS });
    await serve(REPLY);
  }
  await world.caseUnderstanding(caseId, UNDERSTANDING);
  await win.waitForText("#case-result", "Confirm your enquiry", { timeoutMs: CASE_STEP_MS });
  await win.waitForText("#case-result", UNDERSTANDING);
  await win.shot("confirm-understanding");
  await win.clickButton("Confirm and start research", "#case-result");
  const running = await until(async () => {
    const c = (await world.cases()).find((x) => x.record.case_id === caseId);
    return c.record.status === "running" ? c.record : null;
  }, "the confirmed case");
  await win.waitForText("#case-result", "Research and review in progress", { timeoutMs: CASE_STEP_MS });
  await win.shot("research");
  return running;
}

// The service publishes the memorandum; the page shows it through its own renderer
// (elements and text only, footnotes linked to their sources, the http source without
// its address) and sends one rendering receipt.
async function readMemorandum(win, caseId) {
  const answer = memorandumAnswer();
  await world.updateCase(caseId, {
    status: "completed",
    phase: "finalize",
    stage_label: "Memorandum ready",
    completed_at: new Date().toISOString(),
    answer,
  });
  await win.waitForText("#case-result", "Your memorandum", { timeoutMs: CASE_STEP_MS });
  await win.waitForText("#connection-status", "Memorandum ready");
  const rendered = await win.execute(`
    const root = document.getElementById("case-result");
    return {
      headings: [...root.querySelectorAll(".agentic-answer-body h3")].map((h) => h.textContent),
      footnotes: [...root.querySelectorAll("sup.agentic-footnote a")].map((a) => [a.getAttribute("href"), a.textContent]),
      bold: [...root.querySelectorAll(".agentic-answer-body strong")].map((b) => b.textContent),
      sources: [...root.querySelectorAll(".agentic-sources li")].map((li) => li.id),
      urls: [...root.querySelectorAll(".source-reference-url")].map((u) => u.textContent),
      scripts: root.querySelectorAll("script, iframe").length,
    };`);
  assert.deepEqual(rendered, {
    headings: ["Conclusion"],
    footnotes: [
      ["#agentic-source-1", "[1]"],
      ["#agentic-source-1", "[1]"],
      ["#agentic-source-2", "[2]"],
    ],
    bold: ["before invoicing"],
    sources: ["agentic-source-1", "agentic-source-2"],
    urls: ["https://legislation.mt/eli/cap/406/eng"],
    scripts: 0,
  });
  await win.shot("memorandum");
  const receipts = await until(async () => {
    const c = (await world.cases()).find((x) => x.record.case_id === caseId);
    return c.receipts.length ? c.receipts : null;
  }, "the rendering receipt");
  assert.equal(receipts.length, 1);
  return answer;
}

// Sign-out from the settings menu, then the close button: the program ends normally.
async function signOutAndClose(win) {
  await settingsEntry(win.desktop, "sign-out-button");
  await win.waitForScreen("sign-in-panel");
  await win.waitForText("#connection-status", "Not connected");
  await win.shot("signed-out");
  assert.equal(await win.requestClose(), 0, "the program's exit code after the close button");
}

describe("the journey with an OpenAI API key", { skip, timeout: 1_800_000 }, () => {
  let root;
  let dataHome;
  let win;
  let user;
  const shots = { count: 0 };

  before(async () => {
    await world.reset();
    await forgetStoredSession();
    root = mkdtempSync(path.join(os.tmpdir(), "norva-journey-"));
    dataHome = path.join(root, "data");
    // The user's Documents folder, where the account data export goes.
    mkdirSync(path.join(root, "Documents"));
    user = await accountUser();
  });

  after(async () => {
    await win?.dispose();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it("runs from sign-in to the closed window, and a killed program finishes its turn after a restart", { timeout: 1_800_000 }, async () => {
    const open = () => JourneyWindow.open({ dataHome, home: root, shots, label: "api-key" });
    win = await open();
    await signIn(win, user);

    // Connect with an API key: the device is enrolled with the native keys and an
    // execution session opened.
    await win.choose("#connector-form select[name=connectorKind]", "openai_api");
    await win.waitForText("#connect-account-button", "Connect OpenAI API →");
    await win.choose("#connector-form select[name=requestedModelIdentifier]", "gpt-5.6-sol");
    await win.type("#connector-form input[name=apiKey]", "sk-journey-key");
    await win.clickButton("Connect OpenAI API →", "#connector-form");
    const { deviceId, executionSessionId } = await enrolledSession(user.id, "openai_api");
    const binding = sessionBinding({ userId: user.id, deviceId, executionSessionId });
    await askQuestion(win);
    const { record: created } = await caseOf(user.id);
    assert.equal(created.intake.messages[0].content_markdown, QUESTION);

    // Every turn reaches the provider exactly once, with its own idempotency key.
    const before = (await providerResponsesCalls()).length;
    let turns = 0;
    await intakeAndConfirmation(
      win,
      binding,
      created.case_id,
      async (turn) => {
        turns += 1;
        const calls = await providerResponsesCalls();
        assert.equal(calls.length, before + turns, "the intake turn reached the provider once");
        assert.equal(calls.at(-1).headers["idempotency-key"], turn.idempotency_key);
        assert.equal(calls.at(-1).headers.authorization, "Bearer sk-journey-key");
      },
      { clarify: true },
    );
    const running = (await world.cases()).find((c) => c.record.case_id === created.case_id).record;

    // The research turn: its result is held at the service while the program is killed.
    await world.script("service", "POST /v3/model-turns/:task_id/complete", {
      hold: "killed-delivery",
      status: 503,
      json: { error_code: "held_by_the_test" },
    });
    const { taskId, turn } = await queueResearchTurn(binding, created.case_id, running.run_id, QUESTION);
    await until(
      async () => (await world.log("service")).some((e) => e.method === "POST" && e.path === `/v3/model-turns/${taskId}/complete`),
      "the research turn's result on its way to the service",
      { timeoutMs: CASE_STEP_MS },
    );
    const afterResearch = await providerResponsesCalls();
    assert.equal(afterResearch.length, before + turns + 1, "the research turn reached the provider once");
    assert.equal(afterResearch.at(-1).headers["idempotency-key"], turn.idempotency_key);
    await win.shot("research-turn-delivering");
    await win.kill();

    // The restarted program: the stored sign-in brings the connector screen back; the
    // same connection (its key already stored) resumes the session and delivers the
    // journaled reply without asking the provider again.
    win = await open();
    await win.waitForScreen("connector-panel");
    await win.shot("restarted");
    await win.choose("#connector-form select[name=connectorKind]", "openai_api");
    await win.clickButton("Connect OpenAI API →", "#connector-form");
    await until(async () => (await world.serviceState()).completed.some((c) => c.task_id === taskId), "the recovered turn completed", {
      timeoutMs: CASE_STEP_MS,
    });
    assert.equal((await providerResponsesCalls()).length, before + turns + 1, "no second provider request after the restart");
    // The request the killed program left waiting is answered into the void.
    await world.release("service", "killed-delivery");
    // The case is followed again from where it stands.
    await win.waitForText("#case-result", "Research and review in progress", { timeoutMs: CASE_STEP_MS });

    const answer = await readMemorandum(win, created.case_id);

    // Copy it: the clipboard holds the memorandum as Markdown.
    await win.clickButton("Copy memorandum", "#case-result");
    await win.waitForText("#alert", "The memorandum was copied as text.");
    assert.equal(await win.clipboardText(), memorandumMarkdown(created.case_id, answer));
    await win.shot("memorandum-copied");

    // Export: the account's data export, verified and written to the Documents folder.
    await win.clickButton("New enquiry", "#case-result");
    await win.waitForScreen("case-panel");
    await win.click("#account-management > summary");
    await win.clickButton("Request my data export", "#account-management");
    await win.waitForText("#alert", "Your account data export was verified and saved to", { timeoutMs: 60_000 });
    const exportDir = path.join(root, "Documents", "NORVA");
    const files = readdirSync(exportDir).filter((f) => /^NORVA-[0-9a-f-]{36}-\d+\.json$/.test(f));
    assert.equal(files.length, 1, readdirSync(exportDir).join(", "));
    assert.equal(JSON.parse(readFileSync(path.join(exportDir, files[0]), "utf8")).export_schema_version, "account-portable-data-export-1.2");
    await win.shot("export", "#alert");

    // Sign out, then close the window as its close button does.
    await signOutAndClose(win);

    assert.equal((await providerResponsesCalls()).length, before + turns + 1, "each turn reached the provider exactly once");
    await assertEveryProofAccepted();
  });
});

describe("the journey with the Codex connection", { skip, timeout: 1_200_000 }, () => {
  let root;
  let dataHome;
  let win;
  let standIn;
  let user;
  const shots = { count: 0 };

  before(async () => {
    assert.ok(existsSync(sidecarProgram), `${sidecarProgram} is missing: build it with cmake --build --preset world`);
    await world.reset();
    await forgetStoredSession();
    root = mkdtempSync(path.join(os.tmpdir(), "norva-journey-codex-"));
    dataHome = path.join(root, "data");
    user = await accountUser();
    // The model's answers in the order they are asked for: the capability check, the
    // intake turn, and the research turn (which offers tools, so its answer carries the
    // final answer beside the tool calls it makes: none).
    standIn = await startStandIn(root, [
      { kind: "message", text: JSON.stringify({ capability: "confirmed" }), input_tokens: 20, output_tokens: 5 },
      answerStep("Which services do you supply, and is the German customer VAT-registered?"),
      {
        kind: "message",
        text: JSON.stringify({ final_answer: { answer: "Outside the scope of Maltese VAT." }, function_calls: [] }),
        input_tokens: 300,
        output_tokens: 40,
      },
    ]);
    serveCodexHome(dataHome, standIn.port);
    await signInCodexWithApiKey(dataHome, "sk-journey-codex");
  });

  after(async () => {
    await win?.dispose();
    await standIn?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it("runs the intake and the research through the sidecar and the Codex CLI", { timeout: 1_200_000 }, async () => {
    win = await JourneyWindow.open({ dataHome, home: root, shots, label: "codex" });
    await signIn(win, user);
    await win.choose("#connector-form select[name=connectorKind]", "codex_subscription");
    await win.waitForText("#connect-account-button", "Connect Codex subscription →");
    await win.clickButton("Connect Codex subscription →", "#connector-form");
    const { deviceId, executionSessionId } = await enrolledSession(user.id, "codex_subscription");
    await askQuestion(win);
    const { record: created } = await caseOf(user.id);

    const binding = sessionBinding({ userId: user.id, deviceId, executionSessionId });
    const running = await intakeAndConfirmation(win, binding, created.case_id, async () => {
      const requests = standIn.requests();
      assert.equal(requests.length, 2, "the capability check and the intake turn reached the model once each");
      assert.match(JSON.stringify(requests[1].body.input), /Maltese consultancy/);
    });

    const { taskId } = await queueResearchTurn(binding, created.case_id, running.run_id, QUESTION);
    const completed = await until(
      async () => (await world.serviceState()).completed.find((c) => c.task_id === taskId),
      "the research turn completed",
      { timeoutMs: CASE_STEP_MS },
    );
    assert.equal(completed.content.output[0].content[0].text, JSON.stringify({ answer: "Outside the scope of Maltese VAT." }));
    assert.equal(standIn.requests().length, 3, "the research turn reached the model once");
    assert.deepEqual(await providerResponsesCalls(), [], "nothing went to the API provider");

    await readMemorandum(win, created.case_id);
    await signOutAndClose(win);
    await assertEveryProofAccepted();
  });
});
