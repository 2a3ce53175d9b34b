// What the case views read of a research case: its view, the memorandum, the failure
// text, the headings and stage, the intake's reply and confirmation, the poll delays,
// and the memorandum as Markdown text for the clipboard.
import { readDateTime } from "../contract/formats";

export const CURRENT_CONTRACT = "public-max-owner-vat-memo-v3";
export const AI_NOTICE = "AI can make mistakes. Have this response reviewed and confirmed by a qualified tax professional before relying on it.";

export type CaseStatus = "queued" | "running" | "completed" | "failed" | "cancelled";

export interface IntakeMessage {
  sequence: number;
  author: "user" | "owner";
  kind: "message" | "understanding" | "confirmation";
  content_markdown: string;
  understanding_markdown: string | null;
  checksum_sha256: string;
}

export interface IntakeState {
  status: "awaiting_owner" | "awaiting_user" | "confirmed" | "failed" | "cancelled";
  owner_turn_count: number;
  user_message_count: number;
  max_owner_turns: number;
  max_user_messages: number;
  latest_understanding_checksum_sha256: string | null;
  messages: IntakeMessage[];
}

// What a case record and its view share.
interface CaseBase {
  contract_version: string;
  case_id: string;
  status: CaseStatus;
  stage_label: string;
  replayed: boolean;
  created_at: string;
  updated_at: string;
  completed_at: string | null;
  failure_code: string | null;
  retry_guidance: string | null;
  poll_url: string;
  answer: Record<string, unknown> | null;
}

// The case record as the service sends it (checked against its contract on arrival).
export interface CaseRecord extends CaseBase {
  run_id: string | null;
  phase: "owner_session" | "finalize" | null;
  intake: IntakeState;
  reviewer_count: number;
}

export interface CaseView extends CaseBase {
  run_id: string;
  phase: "finalize" | "reviewer_review" | "preparer_initial";
  auditor_round: number;
}

export function toCaseView(record: CaseRecord): CaseView {
  return {
    contract_version: record.contract_version,
    case_id: record.case_id,
    run_id: record.run_id ?? record.case_id,
    status: record.status,
    phase: record.phase === "finalize" ? "finalize" : record.reviewer_count >= 1 ? "reviewer_review" : "preparer_initial",
    stage_label: record.stage_label,
    auditor_round: 0,
    replayed: record.replayed,
    created_at: record.created_at,
    updated_at: record.updated_at,
    completed_at: record.completed_at,
    failure_code: record.failure_code,
    retry_guidance: record.retry_guidance,
    poll_url: record.poll_url,
    answer: record.answer,
  };
}

export const isCurrentContract = (view: { contract_version: string }) => view.contract_version === CURRENT_CONTRACT;

export const isFinal = (status: string) => status === "completed" || status === "failed" || status === "cancelled";

// ---- the memorandum ----

export interface MemoSource {
  footnote: number;
  label: string;
  document_id: string;
  provision_label: string;
  official_version_identifier: string | null;
  effective_from: string | null;
  official_url: string | null;
  passage_id: string;
}

export interface MemoAnswer {
  answer_markdown: string;
  sources: MemoSource[];
  assumptions: string[];
  limitations: string[];
  limitation_notice: string | null;
  response_language: string;
  provenance: [string, string | number][];
}

const MEMO_CONTRACTS = ["public-agentic-vat-memo-v1", CURRENT_CONTRACT];

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const textOf = (value: unknown) => (value === undefined || value === null ? "" : String(value));
const stringOrNone = (value: unknown) => (typeof value === "string" ? value : null);
const strings = (value: unknown) => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);

// Only an address with the https scheme is kept, in its normalised form.
export function httpsAddress(value: unknown): string | null {
  if (typeof value !== "string") return null;
  try {
    const url = new URL(value);
    return url.protocol === "https:" ? url.href : null;
  } catch {
    return null;
  }
}

// The memorandum of a case's answer, or none when it cannot be read.
export function parseMemoAnswer(answer: unknown): MemoAnswer | null {
  if (!isRecord(answer) || !MEMO_CONTRACTS.includes(answer.contract_version as string)) return null;
  const markdown = answer.answer_markdown;
  if (typeof markdown !== "string" || markdown === "") return null;
  const sources: MemoSource[] = [];
  if (Array.isArray(answer.sources)) {
    for (const source of answer.sources) {
      if (!isRecord(source) || typeof source.footnote !== "number" || !Number.isFinite(source.footnote) || typeof source.label !== "string") return null;
      sources.push({
        footnote: source.footnote,
        label: source.label,
        document_id: textOf(source.document_id),
        provision_label: textOf(source.provision_label),
        official_version_identifier: stringOrNone(source.official_version_identifier),
        effective_from: stringOrNone(source.effective_from),
        official_url: httpsAddress(source.official_url),
        passage_id: textOf(source.passage_id),
      });
    }
  }
  const provenance = isRecord(answer.provenance)
    ? Object.entries(answer.provenance).filter((entry): entry is [string, string | number] => typeof entry[1] === "string" || typeof entry[1] === "number")
    : [];
  return {
    answer_markdown: markdown,
    sources,
    assumptions: strings(answer.assumptions),
    limitations: strings(answer.limitations),
    limitation_notice: stringOrNone(answer.limitation_notice),
    response_language: typeof answer.response_language === "string" ? answer.response_language : "en",
    provenance,
  };
}

// The memorandum as Markdown text, as it goes to the clipboard.
export function memoAsMarkdown(view: CaseView, memo: MemoAnswer): string {
  const current = isCurrentContract(view);
  const lines = [`# ${current ? "Maltese VAT research" : "Audited Maltese VAT answer"}`];
  if (current) lines.push("", "AI-generated research", AI_NOTICE);
  lines.push("", memo.answer_markdown, "");
  lines.push("## Assumptions", ...memo.assumptions.map((item) => `- ${item}`), "");
  lines.push("## Limitations", ...memo.limitations.map((item) => `- ${item}`), "");
  lines.push("## Sources", ...memo.sources.map((s) => `[^${s.footnote}]: ${s.label}` + (s.official_url ? ` — ${s.official_url}` : "")), "");
  lines.push(current ? `Enquiry reference: ${view.case_id}` : `Case ${view.case_id} · run ${view.run_id} · audit round ${view.auditor_round}`);
  return lines.join("\n");
}

// ---- texts of a case ----

const USAGE_CODE = /^connector_codex_usage_(input_limit|output_limit|cached_delta|reasoning_delta)_([0-9]{1,16})_([0-9]{1,16})$/;
const USAGE_REASONS: Record<string, string> = {
  input_limit: "Input tokens exceeded the per-exchange limit",
  output_limit: "Output tokens exceeded the per-exchange limit",
  cached_delta: "Cached-token increment exceeded the input-token increment",
  reasoning_delta: "Reasoning-token increment exceeded the output-token increment",
};
const MAX_SAFE = BigInt(Number.MAX_SAFE_INTEGER);

export function failureText(view: Pick<CaseView, "status" | "failure_code" | "retry_guidance">): string {
  const guidance = view.retry_guidance ?? "";
  if (view.status === "cancelled") return guidance || "This case was cancelled before an audited answer was published.";
  const code = view.failure_code || "not_published";
  const usage = USAGE_CODE.exec(code);
  if (usage) {
    // Sixteen digits can pass the largest exact double; compare them exactly.
    const observed = BigInt(usage[2]!);
    const allowed = BigInt(usage[3]!);
    if (observed <= MAX_SAFE && allowed <= MAX_SAFE) {
      return (
        `${USAGE_REASONS[usage[1]!]}. Observed: ${observed}; allowed: ${allowed}. NORVA stopped this case. ` +
        "This diagnostic does not indicate subscription quota exhaustion. Automatic resume is unavailable for this failed case; " +
        `recovery requires verification of the last saved checkpoint and call outcome. (${code})`
      );
    }
  }
  if (code === "connector_codex_usage_limit_exceeded") {
    return (
      "NORVA stopped this case at its token-usage check. This older diagnostic did not record which limit or counter failed. " +
      "Subscription quota exhaustion is not established. Automatic resume is unavailable for this failed case; " +
      `recovery requires verification of the last saved checkpoint and call outcome. (${code})`
    );
  }
  return `${guidance || "The audited answer could not be published."} (${code})`.trim();
}

export function progressHeading(view: CaseView): string {
  if (!isCurrentContract(view)) return view.stage_label;
  switch (view.status) {
    case "completed":
      return "Your memorandum is ready";
    case "cancelled":
      return "Research cancelled";
    case "failed":
      return "Research could not be completed";
    case "queued":
      return "Your enquiry is waiting to be processed";
    default:
      return "Research and review in progress";
  }
}

// ---- the intake ----

// The summary the user may confirm: the newest understanding of the service whose
// checksum is the one the case reports as latest.
export function confirmableUnderstanding(record: CaseRecord): IntakeMessage | null {
  const intake = record.intake;
  const checksum = intake.latest_understanding_checksum_sha256;
  if (intake.status !== "awaiting_user" || !checksum) return null;
  for (let i = intake.messages.length - 1; i >= 0; i -= 1) {
    const message = intake.messages[i]!;
    if (
      message.author === "owner" &&
      message.kind === "understanding" &&
      message.checksum_sha256 === checksum &&
      message.understanding_markdown !== null &&
      message.understanding_markdown.trim() !== ""
    ) {
      return message;
    }
  }
  return null;
}

export function latestOwnerMessage(record: CaseRecord): IntakeMessage | null {
  for (let i = record.intake.messages.length - 1; i >= 0; i -= 1) {
    if (record.intake.messages[i]!.author === "owner") return record.intake.messages[i]!;
  }
  return null;
}

export function intakeHeading(record: CaseRecord): string {
  if (confirmableUnderstanding(record)) return "Confirm your enquiry";
  if (record.intake.status === "awaiting_user") return "A few details to clarify";
  return "Understanding your question";
}

export type CaseStage = "memo" | "review" | "research" | "confirmation" | "reformulation" | "conversation" | "question";

export function caseStage(record: CaseRecord): CaseStage {
  const intake = record.intake;
  if (record.status === "completed") return "memo";
  if (intake.status === "confirmed") return record.reviewer_count > 0 ? "review" : "research";
  if (confirmableUnderstanding(record)) return "confirmation";
  if (latestOwnerMessage(record)?.kind === "understanding" || (intake.status === "awaiting_owner" && intake.owner_turn_count > 0)) return "reformulation";
  if (intake.user_message_count > 0) return "conversation";
  return "question";
}

export class MaxOwnerIntakeFlowError extends Error {
  constructor(readonly code: string) {
    super(code);
    this.name = "MaxOwnerIntakeFlowError";
  }
}

export const INTAKE_REPLY_LIMIT = 20_000;
// Tab, line feed and a lone carriage return are the only control characters a reply keeps.
const REPLY_CONTROL = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/;

export function checkIntakeReply(text: string): { contract_version: "max-owner-intake-message-v2"; text: string } {
  const checked = text.replace(/\r\n/g, "\n").trim();
  if (checked === "") throw new MaxOwnerIntakeFlowError("intake_message_required");
  if ([...checked].length > INTAKE_REPLY_LIMIT) throw new MaxOwnerIntakeFlowError("intake_message_too_long");
  if (REPLY_CONTROL.test(checked)) throw new MaxOwnerIntakeFlowError("intake_message_contains_control_character");
  return { contract_version: "max-owner-intake-message-v2", text: checked };
}

export function buildConfirmation(record: CaseRecord): { contract_version: "max-owner-intake-confirmation-v2"; understanding_checksum_sha256: string } {
  const understanding = confirmableUnderstanding(record);
  if (!understanding) throw new MaxOwnerIntakeFlowError("confirmable_understanding_missing");
  return { contract_version: "max-owner-intake-confirmation-v2", understanding_checksum_sha256: understanding.checksum_sha256 };
}

// ---- time ----

// 5 s, 10 s, 20 s, then 30 s for every further round.
export function pollDelay(round: number): number {
  return Math.min(30_000, 5_000 * 2 ** Math.min(Math.max(round, 0), 8));
}

export function elapsedSeconds(view: Pick<CaseView, "created_at" | "completed_at">, now: number): number {
  const start = readDateTime(view.created_at);
  const end = view.completed_at === null ? now : readDateTime(view.completed_at);
  if (start === null || end === null || end < start) return 0;
  return Math.floor((end - start) / 1000);
}

export function elapsedText(seconds: number): string {
  return seconds >= 60 ? `${Math.floor(seconds / 60)} min ${seconds % 60} s` : `${seconds} s`;
}
