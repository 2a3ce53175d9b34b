// The service's side of a research case in the journey: the customer turns it seals
// into invocation channels (the intake) and into the model-turn queue (the research),
// and the memorandum it publishes when the case completes. Every turn is built for the
// device, execution session and user that the window enrolled, so that the page's own
// checks and the native turn contract accept it as the real service's would.
import crypto from "node:crypto";

import { world } from "./control.mjs";
import { customerTurn as contractTurn } from "./customer-turn.mjs";

const sha256 = (text) => crypto.createHash("sha256").update(text, "utf8").digest("hex");

const EFFORT = { owner: "max", preparer: "medium", reviewer: "xhigh" };
const TOOLS = ["search_corpus", "open_passages"];

// What every turn of one execution session shares.
export function sessionBinding({ userId, deviceId, executionSessionId, model = "gpt-5.6-sol" }) {
  return { tenantId: crypto.randomUUID(), userId, deviceId, executionSessionId, model };
}

// A customer turn of `phase` ("intake" or "research") for `role`, bound to the session,
// and the values of the claim that the fake service must announce beside it (the page
// refuses a turn whose envelope says otherwise than its claim).
export function customerTurn(binding, { caseId, runId = null, phase, role = "owner", question }) {
  const invocationId = crypto.randomUUID();
  const turn = contractTurn(invocationId);
  const instructions = `You are NORVA's ${role}. Answer Maltese VAT questions in the schema given.`;
  const input = [{ role: "user", content: [{ type: "input_text", text: question }] }];
  const schema = {
    type: "object",
    properties: { answer: { type: "string" } },
    required: ["answer"],
    additionalProperties: false,
  };
  const claim = {
    profile_id: `journey-${phase}-${role}`,
    profile_version: "1",
    provider_idempotency_key: `journey-turn-${crypto.randomUUID()}`,
    max_output_tokens: 4096,
    timeout_seconds: 300,
  };
  Object.assign(turn, {
    tenant_id: binding.tenantId,
    user_id: binding.userId,
    device_id: binding.deviceId,
    execution_session_id: binding.executionSessionId,
    case_id: caseId,
    run_id: phase === "intake" ? null : runId,
    role,
    phase,
    profile_id: claim.profile_id,
    profile_version: claim.profile_version,
    prompt_checksum_sha256: sha256(instructions),
    input_checksum_sha256: sha256(JSON.stringify(input)),
    output_schema_checksum_sha256: sha256(JSON.stringify(schema)),
    requested_model_identifier: binding.model,
    idempotency_key: claim.provider_idempotency_key,
    timeout_seconds: claim.timeout_seconds,
    max_input_tokens: 200000,
  });
  Object.assign(turn.body, {
    model: binding.model,
    instructions,
    input,
    reasoning: { effort: EFFORT[role] },
    tools:
      phase === "intake"
        ? []
        : TOOLS.map((name) => ({
            type: "function",
            name,
            description: `The ${name.replaceAll("_", " ")} tool of the research corpus.`,
            parameters: { type: "object", properties: { query: { type: "string" } } },
            strict: true,
          })),
    max_output_tokens: claim.max_output_tokens,
    text: { format: { type: "json_schema", name: "vat_answer", schema, strict: true } },
    safety_identifier: sha256(binding.userId),
    metadata: { norva_invocation_id: invocationId, norva_role: role },
  });
  return { turn, claim };
}

// Puts one intake turn of `caseId` into an owner channel of the fake service.
export async function queueIntakeTurn(binding, caseId, question) {
  const { turn, claim } = customerTurn(binding, { caseId, phase: "intake", question });
  await world.queueChannel({ role: "owner", case_id: caseId, messages: [{ plaintext: JSON.stringify(turn), ...claim }] });
  return turn;
}

// Puts one research turn of the confirmed case into the model-turn queue; its task id
// is chosen here so the test can follow it. `changes` overrides values of the claim the
// service announces (its expiry, say).
export async function queueResearchTurn(binding, caseId, runId, question, changes = {}) {
  const { turn, claim } = customerTurn(binding, { caseId, runId, phase: "research", role: "preparer", question });
  const taskId = crypto.randomUUID();
  await world.queueTurn({ task_id: taskId, plaintext: JSON.stringify(turn), ...claim, ...changes });
  return { taskId, turn, claim };
}

// The memorandum of a completed case as the service publishes it.
export function memorandumAnswer() {
  return {
    contract_version: "public-max-owner-vat-memo-v3",
    answer_markdown: [
      "## Conclusion",
      "Consultancy services supplied by a Maltese company to a business customer in Germany are",
      "outside the scope of Maltese VAT under the general rule for business customers [^1].",
      "",
      "- The customer must be a taxable person acting as such [^1].",
      "1. Keep evidence of the customer's VAT number **before invoicing** [^2].",
    ].join("\n"),
    sources: [
      {
        footnote: 1,
        label: "VAT Act, Third Schedule, Part Two, item 2",
        document_id: "vat-act",
        provision_label: "Third Schedule",
        official_url: "https://legislation.mt/eli/cap/406/eng",
        passage_id: "p-1",
      },
      { footnote: 2, label: "Council Directive 2006/112/EC, Article 44", official_url: "http://eur-lex.example/44" },
    ],
    assumptions: ["The German customer holds a valid VAT number."],
    limitations: ["Does not cover services connected with immovable property."],
    limitation_notice: null,
    response_language: "en",
    provenance: {},
  };
}

// The text that the copy button puts on the clipboard for this answer.
export function memorandumMarkdown(caseId, answer) {
  return [
    "# Maltese VAT research",
    "",
    "AI-generated research",
    "AI can make mistakes. Have this response reviewed and confirmed by a qualified tax professional before relying on it.",
    "",
    answer.answer_markdown,
    "",
    "## Assumptions",
    ...answer.assumptions.map((a) => `- ${a}`),
    "",
    "## Limitations",
    ...answer.limitations.map((l) => `- ${l}`),
    "",
    "## Sources",
    // Only an https address survives the reading of the answer.
    "[^1]: VAT Act, Third Schedule, Part Two, item 2 — https://legislation.mt/eli/cap/406/eng",
    "[^2]: Council Directive 2006/112/EC, Article 44",
    "",
    `Enquiry reference: ${caseId}`,
  ].join("\n");
}
