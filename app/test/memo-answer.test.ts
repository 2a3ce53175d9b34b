// What the case views read of a case: the memorandum, its copy text, the failure text,
// headings and stages, the intake reply and confirmation, the poll delays and elapsed time.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  buildConfirmation,
  caseStage,
  checkIntakeReply,
  elapsedSeconds,
  elapsedText,
  failureText,
  intakeHeading,
  memoAsMarkdown,
  parseMemoAnswer,
  pollDelay,
  progressHeading,
  toCaseView,
  type CaseRecord,
} from "../src/cases/memo";
import { caseRecord, completedCase, memoAnswer, ownerMessage, researchingCase, UNDERSTANDING_SUM } from "./fixtures/cases";
import { IDS } from "./fixtures/turn";

function outcome(run: () => unknown): unknown {
  try {
    return run();
  } catch (error) {
    return (error as Error).message;
  }
}

test("reading the memorandum of an answer", () => {
  const memo = parseMemoAnswer(memoAnswer())!;
  assert.deepEqual(
    memo.sources.map((s) => [s.footnote, s.label, s.document_id, s.official_url]),
    [
      [1, "VAT Act, Fifth Schedule", "vat-act", "https://legislation.mt/eli/cap/406"],
      [2, "Guidance note", "", null],
    ],
    "an http address is dropped",
  );
  assert.deepEqual(memo.assumptions, ["The yacht is Maltese"]);
  assert.deepEqual(memo.provenance, [
    ["corpus", "2026-11"],
    ["passages", 4],
  ]);
  assert.equal(memo.response_language, "en");

  const rows: [string, unknown, boolean][] = [
    ["older contract", memoAnswer({ contract_version: "public-agentic-vat-memo-v1" }), true],
    ["unknown contract", memoAnswer({ contract_version: "public-agentic-vat-memo-v2" }), false],
    ["empty answer text", memoAnswer({ answer_markdown: "" }), false],
    ["answer text not a string", memoAnswer({ answer_markdown: ["x"] }), false],
    ["a source without a numeric footnote", memoAnswer({ sources: [{ footnote: "1", label: "x" }] }), false],
    ["a source without a label", memoAnswer({ sources: [{ footnote: 1 }] }), false],
    ["a source that is no object", memoAnswer({ sources: ["x"] }), false],
    ["sources not an array", memoAnswer({ sources: { footnote: 1 } }), true],
    ["an array", [memoAnswer()], false],
    ["null", null, false],
  ];
  for (const [name, answer, readable] of rows) assert.equal(parseMemoAnswer(answer) !== null, readable, name);

  const addresses: [unknown, string | null][] = [
    ["https://legislation.mt/eli/cap/406", "https://legislation.mt/eli/cap/406"],
    ["HTTPS://Legislation.MT", "https://legislation.mt/"],
    ["http://legislation.mt/", null],
    ["javascript:alert(1)", null],
    ["//legislation.mt/", null],
    [42, null],
  ];
  for (const [address, kept] of addresses) {
    const parsed = parseMemoAnswer(memoAnswer({ sources: [{ footnote: 1, label: "x", official_url: address }] }))!;
    assert.equal(parsed.sources[0]!.official_url, kept, String(address));
  }
});

test("the memorandum as Markdown text", () => {
  const current = toCaseView(completedCase());
  assert.equal(
    memoAsMarkdown(current, parseMemoAnswer(current.answer)!),
    [
      "# Maltese VAT research",
      "",
      "AI-generated research",
      "AI can make mistakes. Have this response reviewed and confirmed by a qualified tax professional before relying on it.",
      "",
      "## Conclusion\nThe charter is **exempt**[^1].",
      "",
      "## Assumptions",
      "- The yacht is Maltese",
      "",
      "## Limitations",
      "- No case law reviewed",
      "",
      "## Sources",
      "[^1]: VAT Act, Fifth Schedule — https://legislation.mt/eli/cap/406",
      "[^2]: Guidance note",
      "",
      `Enquiry reference: ${IDS.case}`,
    ].join("\n"),
  );
  const older = toCaseView(researchingCase({ contract_version: "public-agentic-vat-memo-v1", run_id: IDS.run }));
  const text = memoAsMarkdown(older, parseMemoAnswer(memoAnswer({ assumptions: [], limitations: [], sources: [] }))!);
  assert.equal(
    text,
    ["# Audited Maltese VAT answer", "", "## Conclusion\nThe charter is **exempt**[^1].", "", "## Assumptions", "", "## Limitations", "", "## Sources", "", `Case ${IDS.case} · run ${IDS.run} · audit round 0`].join("\n"),
  );
});

test("the failure text of a case", () => {
  const tail = "NORVA stopped this case. This diagnostic does not indicate subscription quota exhaustion. Automatic resume is unavailable for this failed case; recovery requires verification of the last saved checkpoint and call outcome.";
  const rows: [string, string, string | null, string | null, string][] = [
    ["cancelled with guidance", "cancelled", "x", "Ask again tomorrow.", "Ask again tomorrow."],
    ["cancelled without guidance", "cancelled", null, null, "This case was cancelled before an audited answer was published."],
    ["failed without code or guidance", "failed", null, null, "The audited answer could not be published. (not_published)"],
    ["failed with guidance", "failed", "connector_runtime_busy", "Retry later.", "Retry later. (connector_runtime_busy)"],
    ["empty guidance", "failed", "x_failed", "", "The audited answer could not be published. (x_failed)"],
    [
      "output limit 5 over 4",
      "failed",
      "connector_codex_usage_output_limit_5_4",
      "ignored",
      `Output tokens exceeded the per-exchange limit. Observed: 5; allowed: 4. ${tail} (connector_codex_usage_output_limit_5_4)`,
    ],
    [
      "input limit",
      "failed",
      "connector_codex_usage_input_limit_120000_100000",
      null,
      `Input tokens exceeded the per-exchange limit. Observed: 120000; allowed: 100000. ${tail} (connector_codex_usage_input_limit_120000_100000)`,
    ],
    [
      "cached delta at the largest exact number",
      "failed",
      "connector_codex_usage_cached_delta_9007199254740991_1",
      null,
      `Cached-token increment exceeded the input-token increment. Observed: 9007199254740991; allowed: 1. ${tail} (connector_codex_usage_cached_delta_9007199254740991_1)`,
    ],
    [
      "reasoning delta",
      "failed",
      "connector_codex_usage_reasoning_delta_3_2",
      null,
      `Reasoning-token increment exceeded the output-token increment. Observed: 3; allowed: 2. ${tail} (connector_codex_usage_reasoning_delta_3_2)`,
    ],
    [
      "a 16-digit number past the exact ones",
      "failed",
      "connector_codex_usage_input_limit_9007199254740992_1",
      null,
      "The audited answer could not be published. (connector_codex_usage_input_limit_9007199254740992_1)",
    ],
    [
      "a 17-digit number",
      "failed",
      "connector_codex_usage_output_limit_10000000000000000_4",
      "Try again.",
      "Try again. (connector_codex_usage_output_limit_10000000000000000_4)",
    ],
    ["unknown counter", "failed", "connector_codex_usage_total_limit_5_4", null, "The audited answer could not be published. (connector_codex_usage_total_limit_5_4)"],
    [
      "older usage diagnostic",
      "failed",
      "connector_codex_usage_limit_exceeded",
      "ignored",
      "NORVA stopped this case at its token-usage check. This older diagnostic did not record which limit or counter failed. Subscription quota exhaustion is not established. Automatic resume is unavailable for this failed case; recovery requires verification of the last saved checkpoint and call outcome. (connector_codex_usage_limit_exceeded)",
    ],
  ];
  for (const [name, status, code, guidance, text] of rows) {
    assert.equal(failureText({ status: status as "failed", failure_code: code, retry_guidance: guidance }), text, name);
  }
});

test("checkIntakeReply", () => {
  const rows: [string, string, unknown][] = [
    ["trimmed, CR LF normalised", "  Yes,\r\nit is.  ", { contract_version: "max-owner-intake-message-v2", text: "Yes,\nit is." }],
    ["tab, line feed and a lone carriage return pass", "a\tb\nc\rd", { contract_version: "max-owner-intake-message-v2", text: "a\tb\nc\rd" }],
    ["empty", "", "intake_message_required"],
    ["only white space", " \r\n\t ", "intake_message_required"],
    ["20,000 characters", "x".repeat(20_000), { contract_version: "max-owner-intake-message-v2", text: "x".repeat(20_000) }],
    ["20,000 astral characters", "😀".repeat(20_000), { contract_version: "max-owner-intake-message-v2", text: "😀".repeat(20_000) }],
    ["20,001 after normalising and trimming", `  ${"x".repeat(19_999)}\r\ny  `, "intake_message_too_long"],
    ["a bell", "ring\u0007", "intake_message_contains_control_character"],
    ["a NUL", "a\u0000b", "intake_message_contains_control_character"],
    ["a vertical tab", "a\u000bb", "intake_message_contains_control_character"],
    ["an escape", "a\u001bb", "intake_message_contains_control_character"],
    ["a delete", "a\u007fb", "intake_message_contains_control_character"],
  ];
  for (const [name, text, result] of rows) assert.deepEqual(outcome(() => checkIntakeReply(text)), result, name);
});

test("confirmable understanding: headings, stage and the confirmation built from it", () => {
  const confirmed = { status: "confirmed", awaiting: null };
  const rows: { name: string; record: CaseRecord; heading: string; stage: string; confirmation: unknown }[] = [
    {
      name: "summary to confirm",
      record: caseRecord(),
      heading: "Confirm your enquiry",
      stage: "confirmation",
      confirmation: { contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: UNDERSTANDING_SUM },
    },
    {
      name: "an older summary than the latest checksum",
      record: caseRecord({}, { latest_understanding_checksum_sha256: "e".repeat(64) }),
      heading: "A few details to clarify",
      stage: "reformulation",
      confirmation: "confirmable_understanding_missing",
    },
    {
      name: "a blank summary",
      record: caseRecord({}, { messages: [ownerMessage({ understanding_markdown: "  " })] }),
      heading: "A few details to clarify",
      stage: "reformulation",
      confirmation: "confirmable_understanding_missing",
    },
    {
      name: "a question of the service",
      record: caseRecord({}, { latest_understanding_checksum_sha256: null, messages: [ownerMessage({ kind: "message", understanding_markdown: null })] }),
      heading: "A few details to clarify",
      stage: "conversation",
      confirmation: "confirmable_understanding_missing",
    },
    {
      name: "the service preparing its first reply",
      record: caseRecord({}, { status: "awaiting_owner", owner_turn_count: 0, user_message_count: 0, latest_understanding_checksum_sha256: null, messages: [] }),
      heading: "Understanding your question",
      stage: "question",
      confirmation: "confirmable_understanding_missing",
    },
    {
      name: "the service preparing a later reply",
      record: caseRecord({}, { status: "awaiting_owner", owner_turn_count: 2, messages: [ownerMessage({ kind: "message" })] }),
      heading: "Understanding your question",
      stage: "reformulation",
      confirmation: "confirmable_understanding_missing",
    },
    { name: "research", record: caseRecord({ status: "running" }, confirmed), heading: "Understanding your question", stage: "research", confirmation: "confirmable_understanding_missing" },
    { name: "review", record: caseRecord({ status: "running", reviewer_count: 1 }, confirmed), heading: "Understanding your question", stage: "review", confirmation: "confirmable_understanding_missing" },
    { name: "completed", record: completedCase(), heading: "Understanding your question", stage: "memo", confirmation: "confirmable_understanding_missing" },
  ];
  for (const row of rows) {
    assert.equal(intakeHeading(row.record), row.heading, row.name);
    assert.equal(caseStage(row.record), row.stage, row.name);
    assert.deepEqual(outcome(() => buildConfirmation(row.record)), row.confirmation, row.name);
  }
});

test("progress headings and the case view", () => {
  const rows: [string, Partial<CaseRecord>, string][] = [
    ["completed", { status: "completed" }, "Your memorandum is ready"],
    ["cancelled", { status: "cancelled" }, "Research cancelled"],
    ["failed", { status: "failed" }, "Research could not be completed"],
    ["queued", { status: "queued" }, "Your enquiry is waiting to be processed"],
    ["running", { status: "running" }, "Research and review in progress"],
    ["older contract", { status: "running", contract_version: "public-agentic-vat-memo-v1" }, "Clarifying the question"],
  ];
  for (const [name, extra, heading] of rows) assert.equal(progressHeading(toCaseView(caseRecord(extra))), heading, name);
  const phases: [Partial<CaseRecord>, string][] = [
    [{ phase: "finalize", reviewer_count: 2 }, "finalize"],
    [{ phase: "owner_session", reviewer_count: 1 }, "reviewer_review"],
    [{ phase: null, reviewer_count: 0 }, "preparer_initial"],
  ];
  for (const [extra, phase] of phases) assert.equal(toCaseView(caseRecord(extra)).phase, phase);
  assert.equal(toCaseView(caseRecord()).run_id, IDS.case, "the case id stands in for a missing run");
});

test("poll delays back off to 30 s", () => {
  assert.deepEqual([0, 1, 2, 3, 4, 9, 100, -1].map(pollDelay), [5_000, 10_000, 20_000, 30_000, 30_000, 30_000, 30_000, 5_000]);
});

test("elapsed time", () => {
  const at = (created: string, completed: string | null) => ({ created_at: created, completed_at: completed });
  const now = Date.parse("2026-12-13T12:10:00Z");
  const rows: [string, { created_at: string; completed_at: string | null }, string][] = [
    ["under a minute", at("2026-12-13T12:00:00Z", "2026-12-13T12:00:59.900Z"), "59 s"],
    ["minutes and seconds", at("2026-12-13T12:00:00Z", "2026-12-13T12:03:05Z"), "3 min 5 s"],
    ["to now while running", at("2026-12-13T12:00:00Z", null), "10 min 0 s"],
    ["completed before created", at("2026-12-13T12:00:00Z", "2026-12-13T11:00:00Z"), "0 s"],
    ["unreadable time", at("yesterday", null), "0 s"],
  ];
  for (const [name, view, text] of rows) assert.equal(elapsedText(elapsedSeconds(view, now)), text, name);
});
