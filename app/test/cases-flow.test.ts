// A research case in the page: the question, the follow with its polls, the intake's
// reply and confirmation, the views, the rendering receipt and the copy, with the
// service faked behind the real client and the page faked in node.
import { element, FakeElement, resetPage, shape, texts } from "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import type { AccountConfiguration } from "../src/account/types";
import { ActionQueue } from "../src/controller/action-queue";
import { StopRules, type PendingStop } from "../src/controller/stop-rules";
import type { ScreenId } from "../src/controller/context";
import { errorText } from "../src/controller/errors";
import { abortableWait } from "../src/controller/wait";
import { ACTIVE_CASE_SUFFIX, CaseFlow, COPIED_TEXT, SUBMIT_ALERT, type CaseContext } from "../src/cases/flow";
import { toCaseView, type CaseRecord } from "../src/cases/memo";
import { plainCanonicalJson, sha256Hex } from "../src/encoding/canonical";
import { FakeService, type Answer } from "./fake-service";
import { caseRecord, completedCase, memoAnswer, ownerMessage, researchingCase, UNDERSTANDING_SUM } from "./fixtures/cases";
import { MapStorage } from "./fixtures/device";
import { IDS } from "./fixtures/turn";

const WORKSPACE_KEY = "norva-case-workspace-v2:https://api.norva.test:https://auth.norva.test:user-1:agentic-memo-max-owner-v2";
const ACTIVE_KEY = WORKSPACE_KEY + ACTIVE_CASE_SUFFIX;
const CASES = /^\/v3\/vat-research-cases/;

interface World {
  flow: CaseFlow;
  service: FakeService;
  storage: MapStorage;
  ctx: CaseContext & {
    executionSession: string | null;
    accountConfiguration: AccountConfiguration | null;
    workersRunning: boolean;
  };
  // A stop asked for and not yet settled (a sign-out, a close or a revoke waiting in
  // the queue); a sign-out, a revoke, a change of connection or a close ends the
  // session through ctx.stops.sessionEnded().
  pendingStop: PendingStop | null;
  delays: number[];
  alerts: string[];
  errors: string[];
  statuses: string[];
  screens: string[];
  copied: string[];
}

// `polls` answers the case reads in order, the last one repeating.
function world(options: { polls?: Answer[]; wait?: (ms: number, signal: AbortSignal) => Promise<boolean>; clipboard?: "refused" } = {}): World {
  resetPage();
  const service = new FakeService();
  service.client.setExecutionSession(IDS.session);
  const polls = [...(options.polls ?? [])];
  service.on("GET", CASES, () => (polls.length > 1 ? polls.shift()! : (polls[0] ?? { status: 404, body: { error_code: "NOT_FOUND" } })));
  const storage = new MapStorage();
  const w = { delays: [] as number[], alerts: [] as string[], errors: [] as string[], statuses: [] as string[], screens: [] as string[], copied: [] as string[] };
  let shown = 0;
  let keys = 0;
  const ctx = {
    queue: new ActionQueue(),
    storage,
    serviceClient: service.client,
    accountConfiguration: { max_owner_memo_enabled: true } as AccountConfiguration | null,
    caseWorkspaceKey: WORKSPACE_KEY,
    executionSession: IDS.session as string | null,
    connectorBusy: false,
    stops: new StopRules((): boolean => ctx.researchRunning()),
    workersRunning: true,
    researchRunning: (): boolean => ctx.executionSession !== null && ctx.workersRunning,
    alertMark: () => shown,
    clearAlert: (mark: number) => {
      if (mark === shown) ctx.showAlert();
    },
    showScreen: (panel: string) => void w.screens.push(panel),
    shownScreen: () => (w.screens.at(-1) ?? null) as ScreenId | null,
    setConnectionStatus: (text: string) => void w.statuses.push(text),
    showAlert: (text = "") => {
      shown += 1;
      w.alerts.push(text);
    },
    showError: (failure: unknown) => {
      shown += 1;
      w.errors.push(errorText(failure));
    },
    submitForm: () => assert.fail("not used here"),
    newIdempotencyKey: (purpose: string) => `${purpose}-${++keys}`,
  };
  const flow = new CaseFlow(ctx, {
    wait:
      options.wait ??
      (async (ms) => {
        w.delays.push(ms);
        return true;
      }),
    writeClipboard: async (text) => {
      if (options.clipboard === "refused") throw new Error("clipboard_write_refused");
      w.copied.push(text);
    },
    now: () => Date.parse("2026-12-13T12:01:30Z"),
  });
  return { flow, service, storage, ctx, pendingStop: null, ...w };
}

const body = (record: CaseRecord): Answer => ({ body: record });
const caseRequests = (service: FakeService) => service.requests.map((r) => `${r.method} ${r.path.replace(IDS.case, "{case}")}`);
const result = () => element("case-result");

function buttons(root: unknown): FakeElement[] {
  if (!(root instanceof FakeElement)) return [];
  const own = root.tagName === "BUTTON" ? [root] : [];
  return [...own, ...root.children.flatMap(buttons)];
}
const buttonLabels = () => buttons(result()).map((b) => texts(b).join(""));
function click(label: string): void {
  const button = buttons(result()).find((b) => texts(b).join("") === label);
  assert.ok(button, `no button ${label}`);
  button.dispatch("click");
}
function find(root: unknown, test: (e: FakeElement) => boolean): FakeElement | null {
  if (!(root instanceof FakeElement)) return null;
  if (test(root)) return root;
  for (const child of root.children) {
    const found = find(child, test);
    if (found) return found;
  }
  return null;
}
const byClass = (name: string) => find(result(), (e) => e.classes.has(name));
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test("a question: checks before sending, the trimmed text sent, a case waiting for the user shown once and not polled", async () => {
  const rows: { name: string; question: string; setup?: (w: World) => void; outcome: string; sent: boolean }[] = [
    { name: "two characters after trimming", question: "  ab \n", outcome: "QUESTION_REQUIRED", sent: false },
    { name: "three astral characters", question: "😀😀😀", outcome: "resolved", sent: true },
    { name: "memorandum workflow off", question: "Is it exempt?", setup: (w) => (w.ctx.accountConfiguration = null), outcome: "CUSTOMER_V2_UNAVAILABLE", sent: false },
    { name: "no execution session", question: "Is it exempt?", setup: (w) => w.service.client.setExecutionSession(null), outcome: "0:CUSTOMER_EXECUTION_SESSION_REQUIRED", sent: false },
    { name: "sent", question: "  Is a yacht charter exempt?  ", outcome: "resolved", sent: true },
  ];
  for (const row of rows) {
    const w = world();
    w.service.on("POST", CASES, () => body(caseRecord()));
    row.setup?.(w);
    let outcome = "resolved";
    await w.flow.submitQuestion(row.question).catch((error) => (outcome = errorText(error)));
    assert.equal(outcome, row.outcome, row.name);
    assert.equal(w.service.requests.length, row.sent ? 1 : 0, row.name);
    if (!row.sent) continue;
    const sent = w.service.requests[0]!;
    assert.deepEqual(sent.body, { contract_version: "max-owner-memo-question-v2", question: row.question.trim(), answer_language: "en", as_of_date: null }, row.name);
    assert.equal(sent.headers["idempotency-key"], "agentic-case-1", row.name);
    assert.deepEqual(w.alerts, [SUBMIT_ALERT], row.name);
    assert.deepEqual(w.statuses, ["Submitting", "Confirm your enquiry"], row.name);
    assert.deepEqual(w.screens, ["case-result"], row.name);
    assert.deepEqual(w.delays, [], `${row.name}: not polled`);
    assert.equal(w.storage.getItem(ACTIVE_KEY), IDS.case, row.name);
  }
});

test("poll delays: 5, 10, 20, then 30 s; a failed poll is shown and still lengthens the next wait", async () => {
  const w = world({
    polls: [
      body(researchingCase()),
      { status: 404, body: { error_code: "NOT_FOUND" } },
      body(researchingCase()),
      body(researchingCase({ reviewer_count: 1 })),
      body(researchingCase()),
      body(completedCase()),
    ],
  });
  w.service.on("POST", /rendering-receipt$/, () => body(completedCase()));
  const running = researchingCase({ status: "queued" });
  w.flow.currentCase = running;
  await w.flow.followCase(toCaseView(running));
  assert.deepEqual(w.delays, [5_000, 10_000, 20_000, 30_000, 30_000, 30_000]);
  assert.deepEqual(w.errors, ["404:NOT_FOUND"]);
  assert.equal(w.statuses.at(-1), "Memorandum ready");
  assert.equal(w.storage.getItem(ACTIVE_KEY), null, "a finished case is no longer active");
  assert.deepEqual(caseRequests(w.service).filter((r) => r.startsWith("POST")), ["POST /v3/vat-research-cases/{case}/rendering-receipt"]);
});

test("a newer follow, another question or a reset ends the older loop at its next wake-up", async () => {
  const rows: { name: string; interrupt: (w: World) => void; screen: string | null; active: string | null }[] = [
    { name: "start another question", interrupt: (w) => w.flow.startAnother(), screen: "case-panel", active: null },
    { name: "signed-in state reset", interrupt: (w) => w.flow.forget(), screen: null, active: IDS.case },
  ];
  for (const row of rows) {
    const w = world({ polls: [body(researchingCase())], wait: abortableWait });
    const record = researchingCase();
    w.flow.currentCase = record;
    const following = w.flow.followCase(toCaseView(record));
    await settle();
    row.interrupt(w);
    await following;
    assert.deepEqual(caseRequests(w.service), [], `${row.name}: no poll after the interruption`);
    assert.equal(w.storage.getItem(ACTIVE_KEY), row.active, row.name);
    assert.equal(w.flow.currentView, null, row.name);
    if (row.screen) assert.equal(w.screens.at(-1), row.screen, row.name);
  }
});

test("a poll that returns after the user moved on neither draws the old case nor shows its failure", async () => {
  const answers: [string, Answer][] = [
    ["a finished case", body(completedCase())],
    ["a failure", { status: 404, body: { error_code: "NOT_FOUND" } }],
  ];
  for (const [name, answer] of answers) {
    const w = world({ polls: [answer] });
    const record = researchingCase();
    w.flow.currentCase = record;
    let release!: () => void;
    w.service.hold = new Promise<void>((resolve) => (release = resolve));
    const following = w.flow.followCase(toCaseView(record));
    await settle();
    w.flow.startAnother();
    release();
    await following;
    assert.equal(w.screens.at(-1), "case-panel", name);
    assert.deepEqual(result().children, [], name);
    assert.equal(w.flow.currentCase, null, name);
    assert.deepEqual(w.errors, [], name);
  }
});

test("a case read that the service holds ends at once when the follow ends, and shows nothing", async () => {
  // `ended`: what the reading gives back; a resume cut short says so, for the activation
  // to open it again once the stop is declined.
  const rows: { name: string; start: (w: World) => Promise<unknown>; ended: string }[] = [
    {
      name: "a follow's poll",
      ended: "ended undefined",
      start: (w) => {
        const record = researchingCase();
        w.flow.currentCase = record;
        return w.flow.followCase(toCaseView(record));
      },
    },
    {
      name: "the resumed case's first read",
      ended: "ended false",
      start: (w) => {
        w.storage.setItem(ACTIVE_KEY, IDS.case);
        return w.flow.resumeActiveCase();
      },
    },
  ];
  for (const row of rows) {
    const w = world({ polls: [body(researchingCase())] });
    w.service.hold = new Promise<void>(() => {});
    const reading = row.start(w);
    for (let i = 0; i < 10; i += 1) await settle();
    const screens = w.screens.length;
    w.ctx.stops.endFollow();
    let guard!: ReturnType<typeof setTimeout>;
    const ended = await Promise.race([
      reading.then((value) => `ended ${value}`),
      new Promise<string>((resolve) => (guard = setTimeout(() => resolve("still waiting"), 5_000))),
    ]);
    clearTimeout(guard);
    assert.equal(ended, row.ended, row.name);
    assert.deepEqual(w.errors, [], row.name);
    assert.equal(w.screens.length, screens, `${row.name}: no screen switch`);
    assert.equal(w.storage.getItem(ACTIVE_KEY), IDS.case, `${row.name}: the case stays active for a later resume`);
  }
});

test("a poll redraws the result screen only while it is shown and never switches to it", async () => {
  const w = world({ polls: [body(researchingCase()), body(researchingCase({ reviewer_count: 1 })), body(completedCase())] });
  w.service.on("POST", /rendering-receipt$/, () => body(completedCase()));
  const record = researchingCase();
  w.flow.currentCase = record;
  let moved = false;
  const flow = w.flow as unknown as { wait: (ms: number, signal: AbortSignal) => Promise<boolean> };
  flow.wait = async () => {
    // The user leaves the result screen after the follow's first view.
    if (!moved) w.ctx.showScreen("connector-panel");
    moved = true;
    return true;
  };
  await w.flow.followCase(toCaseView(record));
  assert.deepEqual(w.screens, ["case-result", "connector-panel"]);
  assert.equal(w.flow.currentView?.status, "completed", "the follow still keeps the latest state");
  assert.equal(w.storage.getItem(ACTIVE_KEY), null);
  // "Back to your enquiry" then shows the latest state.
  await w.flow.returnToEnquiry();
  assert.equal(w.screens.at(-1), "case-result");
  assert.equal(w.statuses.at(-1), "Memorandum ready");
});

test("the intake view by intake state", async () => {
  const rows: { name: string; record: CaseRecord; heading: string; buttons: string[]; lines: string[]; correction: boolean }[] = [
    {
      name: "summary to confirm",
      record: caseRecord(),
      heading: "Confirm your enquiry",
      buttons: ["Confirm and start research", "Cancel this case", "Send correction"],
      lines: ["Check the summary above. Confirm it to start research, or send a correction to receive an updated summary."],
      correction: true,
    },
    {
      name: "a question of the service",
      record: caseRecord({}, { latest_understanding_checksum_sha256: null, messages: [ownerMessage({ kind: "message", understanding_markdown: null })] }),
      heading: "A few details to clarify",
      buttons: ["Send reply", "Cancel this case"],
      lines: ["Reply to NORVA to clarify your enquiry."],
      correction: false,
    },
    {
      name: "waiting for the service",
      record: caseRecord({}, { status: "awaiting_owner", latest_understanding_checksum_sha256: null }),
      heading: "Understanding your question",
      buttons: ["Cancel this case"],
      lines: ["NORVA is preparing a reply or an updated summary. This page updates automatically."],
      correction: false,
    },
  ];
  for (const row of rows) {
    const w = world({ polls: [body(row.record)] });
    w.flow.currentCase = row.record;
    await w.flow.showCase(toCaseView(row.record));
    const all = texts(result());
    assert.equal(all[1], row.heading, row.name);
    assert.deepEqual(buttonLabels(), row.buttons, row.name);
    for (const line of row.lines) assert.ok(all.includes(line), `${row.name}: ${line}`);
    assert.equal(all.at(-1), "Conversation allowance: 1/6 messages sent · 1/8 AI replies.", row.name);
    assert.equal(byClass("correction-panel") !== null, row.correction, row.name);
    const transcript = byClass("max-owner-transcript")!;
    assert.equal(transcript.getAttribute("aria-label"), "Conversation with NORVA");
    assert.deepEqual(
      transcript.children.map((article) => [...(article as FakeElement).classes].join(" ")),
      row.record.intake.messages.map((m) => `max-owner-message max-owner-message-${m.author}`),
      row.name,
    );
  }
});

test("intake actions: the checked reply, the confirmation and a cancel start a new follow", async () => {
  let waitFor: () => Promise<boolean> = async () => true;
  const w = world({ polls: [body(completedCase())], wait: () => waitFor() });
  w.service
    .on("POST", /\/messages$/, () => body(caseRecord({}, { status: "awaiting_owner", user_message_count: 2 })))
    .on("POST", /\/confirm$/, () => body(researchingCase({ status: "queued" })))
    .on("POST", /\/cancel$/, () => body(researchingCase({ status: "cancelled" })));
  // Without a case nothing is sent.
  await w.flow.reply("hello");
  assert.deepEqual(w.errors, ["MAX_OWNER_INTAKE_CASE_MISSING"]);
  w.flow.currentCase = caseRecord();
  await w.flow.showCase(toCaseView(w.flow.currentCase));
  await w.flow.reply("ring\u0007");
  assert.deepEqual(w.errors.at(-1), "intake_message_contains_control_character");
  assert.equal(w.service.requests.length, 0, "refused replies are not sent");

  // A reply through the form: the text area's value, checked and trimmed.
  const form = byClass("max-owner-reply-form")!;
  const area = find(form, (e) => e.tagName === "TEXTAREA")! as FakeElement & { value: string; name: string; rows: number; maxLength: number; required: boolean };
  assert.deepEqual([area.name, area.rows, area.maxLength, area.required], ["max-owner-reply", 4, 20_000, true]);
  area.value = "  The yacht leaves Malta.\r\n";
  let stopPolling!: () => void;
  const held = new Promise<boolean>((resolve) => (stopPolling = () => resolve(false)));
  waitFor = () => held;
  form.dispatch("submit");
  await settle();
  await settle();
  const message = w.service.requests.find((r) => r.path.endsWith("/messages"))!;
  assert.deepEqual(message.body, { contract_version: "max-owner-intake-message-v2", text: "The yacht leaves Malta." });
  assert.match(message.headers["idempotency-key"]!, /^max-owner-message-/);
  assert.equal(w.statuses.at(-1), "Understanding your question", "the service is preparing its reply");
  w.ctx.stops.endFollow();
  stopPolling();

  // The confirmation names the summary's checksum.
  w.flow.currentCase = caseRecord();
  waitFor = async () => true;
  await w.flow.confirm();
  const confirmation = w.service.requests.find((r) => r.path.endsWith("/confirm"))!;
  assert.deepEqual(confirmation.body, { contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: UNDERSTANDING_SUM });
  assert.equal(confirmation.headers["x-norva-desktop-transport"], "customer-invocation-channel-v1");

  // A cancel never names the execution session.
  await w.flow.cancel();
  const cancel = w.service.requests.find((r) => r.path.endsWith("/cancel"))!;
  assert.match(cancel.headers["idempotency-key"]!, /^agentic-cancel-/);
  assert.equal(cancel.headers["x-norva-execution-session"], undefined);
  assert.equal(w.statuses.at(-1), "Cancelled");
  assert.equal(w.storage.getItem(ACTIVE_KEY), null);
});

test("progress and terminal views", async () => {
  const rows: { name: string; record: CaseRecord; session: boolean; status: string; texts: string[]; buttons: string[] }[] = [
    {
      name: "running",
      record: researchingCase(),
      session: true,
      status: "Research and review in progress",
      texts: ["AI-powered tax research", "Research and review in progress", "No action needed from you", "In progress · ", "Elapsed: 1 min 30 s"],
      buttons: ["Cancel this case"],
    },
    {
      name: "queued without a session",
      record: researchingCase({ status: "queued" }),
      session: false,
      status: "Research interrupted",
      texts: ["Research interrupted", "Your connection needs attention", "Research interrupted: your account connection is unavailable · "],
      buttons: ["Cancel this case"],
    },
    {
      name: "older contract",
      record: researchingCase({ contract_version: "public-agentic-vat-memo-v1", stage_label: "Independent review" }),
      session: true,
      status: "Independent review",
      texts: ["Audited answer in progress", "Independent review", "Status: running · "],
      buttons: ["Cancel this case"],
    },
    {
      name: "failed",
      record: researchingCase({ status: "failed", failure_code: "connector_runtime_busy", retry_guidance: "Retry later." }),
      session: true,
      status: "Not published",
      texts: ["No memorandum available", "The answer was not published", "NORVA could not complete this enquiry. No final memorandum is available.", "Support details", "Retry later. (connector_runtime_busy)"],
      buttons: ["Start another question"],
    },
    {
      name: "cancelled, older contract",
      record: researchingCase({ status: "cancelled", contract_version: "public-agentic-vat-memo-v1" }),
      session: true,
      status: "Cancelled",
      texts: ["Research cancelled", "This case was cancelled", "This case was cancelled before an audited answer was published.", "NORVA never shows a partial or unaudited answer. You may submit the question again later."],
      buttons: ["Start another question"],
    },
    {
      name: "completed without an answer",
      record: completedCase(null),
      session: true,
      status: "Not published",
      texts: ["The answer was not published", "The audited answer could not be published. (not_published)"],
      buttons: ["Start another question"],
    },
    {
      name: "completed with an unreadable answer",
      record: completedCase(memoAnswer({ sources: [{ label: "no footnote" }] })),
      session: true,
      status: "Memorandum ready",
      texts: ["No memorandum available", "The answer was not published", "The audited answer could not be published. (not_published)"],
      buttons: ["Start another question"],
    },
  ];
  for (const row of rows) {
    const w = world();
    w.ctx.executionSession = row.session ? IDS.session : null;
    w.flow.currentCase = row.record;
    w.flow.questionText = "Is a yacht charter exempt?";
    await w.flow.showCase(toCaseView(row.record));
    const all = texts(result());
    for (const text of row.texts) assert.ok(all.includes(text), `${row.name}: ${text} in ${JSON.stringify(all)}`);
    assert.deepEqual(buttonLabels(), row.buttons, row.name);
    assert.equal(w.statuses.at(-1), row.status, row.name);
    assert.deepEqual(w.service.requests, [], `${row.name}: no receipt`);
  }
});

test("the memorandum view: sources by contract, an http address dropped, footnotes linked", async () => {
  const answer = memoAnswer({ limitation_notice: "Limited to Maltese law." });
  const rows: { name: string; contract: string; sources: string; buttons: string[] }[] = [
    {
      name: "current contract: addresses as text",
      contract: "public-max-owner-vat-memo-v3",
      sources:
        'ol.agentic-sources(li#agentic-source-1("VAT Act, Fifth Schedule", div.source-reference-url("https://legislation.mt/eli/cap/406")), li#agentic-source-2("Guidance note"))',
      buttons: ["Copy memorandum", "New enquiry"],
    },
    {
      name: "older contract: links that open a new window",
      contract: "public-agentic-vat-memo-v1",
      sources:
        'ol.agentic-sources(li#agentic-source-1(a[href=https://legislation.mt/eli/cap/406][target=_blank][rel=noopener noreferrer]("VAT Act, Fifth Schedule")), li#agentic-source-2("Guidance note"))',
      buttons: ["Copy answer as text", "Start another question"],
    },
  ];
  for (const row of rows) {
    const w = world();
    const record = researchingCase({ status: "completed", contract_version: row.contract, answer });
    w.flow.currentCase = record;
    await w.flow.showCase(toCaseView(record));
    assert.equal(shape(byClass("agentic-sources")), row.sources, row.name);
    assert.equal(shape(byClass("agentic-answer-body")), 'div.agentic-answer-body(h3("Conclusion"), p("The charter is ", strong("exempt"), sup.agentic-footnote(a[href=#agentic-source-1]("[1]")), "."))');
    assert.deepEqual(buttonLabels(), row.buttons, row.name);
    assert.ok(texts(result()).includes("Limited to Maltese law."), row.name);
    assert.equal(byClass("agentic-provenance") !== null, row.contract !== "public-max-owner-vat-memo-v3", row.name);
  }
});

test("the rendering receipt: once per case and answer, its failure silent", async () => {
  const w = world();
  let receipts = 0;
  w.service.on("POST", /rendering-receipt$/, () => (++receipts === 1 ? { status: 409, body: { error_code: "CONFLICT" } } : body(completedCase())));
  const shown = completedCase();
  w.flow.currentCase = shown;
  await w.flow.followCase(toCaseView(shown));
  await w.flow.followCase(toCaseView(completedCase()));
  const changed = completedCase(memoAnswer({ answer_markdown: "Revised." }));
  await w.flow.followCase(toCaseView(changed));
  const sent = w.service.requests.filter((r) => r.path.endsWith("/rendering-receipt"));
  assert.equal(sent.length, 2, "the same answer is acknowledged once; a changed one again");
  assert.deepEqual(sent[0]!.body, {
    contract_version: "max-owner-memo-rendering-receipt-v2",
    final_content_sha256: await sha256Hex(plainCanonicalJson(shown.answer)),
    client_rendered_at: "2026-12-13T12:01:30.000Z",
  });
  assert.match(sent[0]!.headers["idempotency-key"]!, /^rendering-receipt-/);
  assert.deepEqual(w.errors, [], "a failed receipt is silent");
});

test("copy: the memorandum as Markdown to the clipboard, a refusal shown", async () => {
  for (const clipboard of [undefined, "refused"] as const) {
    const w = world({ clipboard });
    w.service.on("POST", /rendering-receipt$/, () => body(completedCase()));
    const record = completedCase();
    w.flow.currentCase = record;
    await w.flow.followCase(toCaseView(record));
    click("Copy memorandum");
    await settle();
    if (clipboard === "refused") {
      assert.deepEqual(w.copied, []);
      assert.deepEqual(w.errors, ["clipboard_write_refused"]);
    } else {
      assert.equal(w.copied.length, 1);
      assert.ok(w.copied[0]!.startsWith("# Maltese VAT research\n"));
      assert.ok(w.copied[0]!.endsWith(`Enquiry reference: ${IDS.case}`));
      assert.equal(w.alerts.at(-1), COPIED_TEXT);
    }
  }
});

test("the step list by case stage and workflow", async () => {
  const rows: { name: string; enabled: boolean; record: CaseRecord | null; steps: string }[] = [
    { name: "no case", enabled: true, record: null, steps: "question*" },
    { name: "summary to confirm", enabled: true, record: caseRecord(), steps: "confirmation*" },
    { name: "research", enabled: true, record: researchingCase(), steps: "research*" },
    { name: "review", enabled: true, record: researchingCase({ reviewer_count: 2 }), steps: "research*" },
    { name: "memorandum", enabled: true, record: completedCase(), steps: "memo*" },
    { name: "conversation", enabled: true, record: caseRecord({}, { latest_understanding_checksum_sha256: null, messages: [] }), steps: "question*" },
    { name: "other workflow", enabled: false, record: completedCase(), steps: "question" },
  ];
  for (const row of rows) {
    const w = world();
    w.ctx.accountConfiguration = row.enabled ? ({ max_owner_memo_enabled: true } as AccountConfiguration) : null;
    w.flow.stepsForCase(row.record);
    const items = element("journey-steps").children as FakeElement[];
    assert.deepEqual(
      items.map((item) => item.dataset.step),
      row.enabled ? ["question", "confirmation", "research", "memo"] : ["sign_in", "question", "research", "review", "audit", "answer"],
      row.name,
    );
    const active = items.filter((item) => item.classes.has("active")).map((item) => item.dataset.step + (item.getAttribute("aria-current") === "step" ? "*" : ""));
    assert.deepEqual(active, [row.steps], row.name);
  }
});

test("resume: the stored active case is fetched and followed; one the service no longer knows or has is forgotten; a malformed id is ignored", async () => {
  const gone: Answer = { status: 404, body: { error_code: "NOT_FOUND" } };
  const rows: { name: string; stored: string | null; answer?: Answer; requests: string[]; screen: string; kept: string | null }[] = [
    { name: "stored case", stored: IDS.case, requests: [`GET /v3/vat-research-cases/{case}`], screen: "case-result", kept: IDS.case },
    { name: "case unknown to the service", stored: IDS.case, answer: gone, requests: [`GET /v3/vat-research-cases/{case}`], screen: "case-panel", kept: null },
    { name: "a 404 of another code", stored: IDS.case, answer: { status: 404, body: { error_code: "CASE_NOT_FOUND" } }, requests: [`GET /v3/vat-research-cases/{case}`], screen: "case-panel", kept: null },
    { name: "a case the service no longer has", stored: IDS.case, answer: { status: 410, body: { error_code: "CASE_PURGED" } }, requests: [`GET /v3/vat-research-cases/{case}`], screen: "case-panel", kept: null },
    { name: "upper-case id", stored: IDS.user.toUpperCase(), requests: [], screen: "case-panel", kept: IDS.user.toUpperCase() },
    { name: "nothing stored", stored: null, requests: [], screen: "case-panel", kept: null },
  ];
  for (const row of rows) {
    const w = world({ polls: [row.answer ?? body(caseRecord())] });
    if (row.stored !== null) w.storage.setItem(ACTIVE_KEY, row.stored);
    assert.equal(await w.flow.openEnquiry(), true, `${row.name}: opened`);
    assert.deepEqual(caseRequests(w.service), row.requests, row.name);
    assert.equal(w.screens.at(-1), row.screen, row.name);
    assert.equal(w.storage.getItem(ACTIVE_KEY), row.kept, row.name);
  }
  // A 403 may be the session's, which connecting again heals: the case is kept.
  const w = world({ polls: [{ status: 403, body: { error_code: "execution_session_required" } }] });
  w.storage.setItem(ACTIVE_KEY, IDS.case);
  await assert.rejects(w.flow.openEnquiry(), /403:execution_session_required/);
  assert.equal(w.storage.getItem(ACTIVE_KEY), IDS.case);
});

test("an action's answer that comes after the session ended switches no screen, shows nothing and starts no follow", async () => {
  const gone: Answer = { status: 403, body: { error_code: "execution_session_required" } };
  const rows: {
    name: string;
    route: [string, RegExp];
    answer: Answer;
    start: (w: World) => Promise<void>;
    stop: (w: World) => void;
    screens: string[];
    active: string | null;
  }[] = [
    {
      name: "the question's creation, then a sign-out",
      route: ["POST", /^\/v3\/vat-research-cases$/],
      answer: body(caseRecord({}, { status: "awaiting_owner", latest_understanding_checksum_sha256: null })),
      start: (w) => w.flow.submitQuestion("Is a yacht charter exempt?"),
      stop: (w) => w.ctx.stops.sessionEnded(),
      screens: [],
      // Resumed after the next activation.
      active: IDS.case,
    },
    {
      name: "a reply, then a sign-out",
      route: ["POST", /\/messages$/],
      answer: body(caseRecord({}, { status: "awaiting_owner", user_message_count: 2 })),
      start: (w) => w.flow.reply("The yacht leaves Malta."),
      stop: (w) => w.ctx.stops.sessionEnded(),
      screens: [],
      active: null,
    },
    {
      name: "the confirmation, then a sign-out",
      route: ["POST", /\/confirm$/],
      answer: body(researchingCase({ status: "queued" })),
      start: (w) => w.flow.confirm(),
      stop: (w) => w.ctx.stops.sessionEnded(),
      screens: [],
      active: null,
    },
    {
      name: "a cancel, then a revoke",
      route: ["POST", /\/cancel$/],
      answer: body(researchingCase({ status: "cancelled" })),
      start: (w) => w.flow.cancel(),
      stop: (w) => w.ctx.stops.sessionEnded(),
      screens: [],
      active: null,
    },
    {
      name: "a refused confirmation, then a sign-out",
      route: ["POST", /\/confirm$/],
      answer: gone,
      start: (w) => w.flow.confirm(),
      stop: (w) => w.ctx.stops.sessionEnded(),
      screens: [],
      active: null,
    },
    {
      // A revoke that is still to be asked (and may be declined) keeps the answer but
      // lets no follow poll.
      name: "the confirmation while a revoke waits",
      route: ["POST", /\/confirm$/],
      answer: body(researchingCase({ status: "queued" })),
      start: (w) => w.flow.confirm(),
      stop: (w) => void (w.pendingStop = w.ctx.stops.stopAsked("revoke")),
      screens: ["case-result"],
      active: IDS.case,
    },
  ];
  for (const row of rows) {
    const w = world({ polls: [body(researchingCase())] });
    w.service.on(row.route[0], row.route[1], () => row.answer);
    const before = caseRecord();
    w.flow.currentCase = before;
    w.flow.currentView = toCaseView(before);
    let release!: () => void;
    w.service.hold = new Promise<void>((resolve) => (release = resolve));
    const acting = row.start(w);
    await settle();
    row.stop(w);
    release();
    await acting;
    for (let i = 0; i < 5; i += 1) await settle();
    assert.deepEqual(w.screens, row.screens, row.name);
    assert.deepEqual(w.errors, [], `${row.name}: nothing shown`);
    assert.deepEqual(w.delays, [], `${row.name}: no follow`);
    assert.deepEqual(caseRequests(w.service).filter((r) => r.startsWith("GET")), [], `${row.name}: no poll`);
    if (row.screens.length === 0) assert.equal(w.flow.currentCase, before, `${row.name}: the page's case is left as it was`);
    assert.equal(w.storage.getItem(ACTIVE_KEY), row.active, row.name);
  }
});

test("no follow polls while a stop waits or the workers are stopped, and the view says the research is interrupted", async () => {
  const rows: { name: string; before?: (w: World) => void; duringWait?: (w: World) => void; delays: number[]; status: string }[] = [
    { name: "a sign-out or close waits in the queue", before: (w) => void (w.pendingStop = w.ctx.stops.stopAsked("sign-out")), delays: [], status: "Research and review in progress" },
    { name: "the workers were stopped by a refused shutdown", before: (w) => (w.ctx.workersRunning = false), delays: [], status: "Research interrupted" },
    { name: "the workers stop during the first wait", duringWait: (w) => (w.ctx.workersRunning = false), delays: [5_000], status: "Research and review in progress" },
  ];
  for (const row of rows) {
    const w = world({
      polls: [body(researchingCase())],
      wait: async (ms) => {
        w.delays.push(ms);
        row.duringWait?.(w);
        return true;
      },
    });
    row.before?.(w);
    const record = researchingCase();
    w.flow.currentCase = record;
    await w.flow.followCase(toCaseView(record));
    assert.deepEqual(w.delays, row.delays, row.name);
    assert.deepEqual(caseRequests(w.service), [], `${row.name}: no poll`);
    assert.equal(w.statuses.at(-1), row.status, row.name);
    // After a stop nothing restarts the follow while the workers stay stopped.
    w.pendingStop?.settle();
    if (!w.ctx.workersRunning) {
      w.flow.resumeFollow();
      await settle();
      assert.deepEqual(caseRequests(w.service), [], `${row.name}: not resumed`);
    }
  }
});

test("a poll that succeeds clears the alert a failed poll showed, and no other", async () => {
  const failed: Answer = { status: 503, body: { error_code: "SCRIPTED_FAULT" } };
  const rows: { name: string; polls: Answer[]; otherAlert?: number; alerts: string[] }[] = [
    { name: "two failed polls, then the service recovers", polls: [failed, failed, body(caseRecord({}, { status: "awaiting_owner", latest_understanding_checksum_sha256: null })), body(caseRecord())], alerts: [""] },
    { name: "another alert after the failed poll stays", polls: [failed, body(researchingCase()), body(completedCase())], otherAlert: 2, alerts: ["Local execution stopped safely: connector_provider_failed"] },
    { name: "no failure, nothing cleared", polls: [body(researchingCase()), body(completedCase())], alerts: [] },
  ];
  for (const row of rows) {
    let round = 0;
    const w = world({
      polls: row.polls,
      wait: async (ms) => {
        w.delays.push(ms);
        round += 1;
        if (round === row.otherAlert) w.ctx.showAlert("Local execution stopped safely: connector_provider_failed");
        return true;
      },
    });
    w.service.on("POST", /rendering-receipt$/, () => body(completedCase()));
    const record = researchingCase();
    w.flow.currentCase = record;
    await w.flow.followCase(toCaseView(record));
    assert.deepEqual(w.errors, row.polls.filter((p) => p === failed).map(() => "503:SCRIPTED_FAULT"), row.name);
    assert.deepEqual(w.alerts, row.alerts, row.name);
  }
});
