// The case views built into the result screen: the intake conversation, research in
// progress, the terminal states and the memorandum; and the step list of a case. Every
// text of the service goes in as a text node.
import { renderMarkdown } from "./markdown";
import {
  AI_NOTICE,
  type CaseRecord,
  type CaseView,
  caseStage,
  confirmableUnderstanding,
  elapsedSeconds,
  elapsedText,
  failureText,
  INTAKE_REPLY_LIMIT,
  intakeHeading,
  isCurrentContract,
  latestOwnerMessage,
  parseMemoAnswer,
  progressHeading,
} from "./memo";

// What the buttons inside the views do; each runs at once, not through the queue.
export interface CaseViewActions {
  reply(text: string): Promise<void>;
  confirm(): Promise<void>;
  cancel(): Promise<void>;
  startAnother(): void;
  copy(): Promise<void>;
}

export const CURRENT_PROGRESS_NOTE =
  "NORVA uses AI to research your confirmed question and review its analysis before preparing a memorandum. This is automated research, not a review by a human tax professional. Please keep the app open and your computer connected during processing.";

function el(tag: string, classes: string[] = [], text?: string): HTMLElement {
  const element = document.createElement(tag);
  for (const name of classes) element.classList.add(name);
  if (text !== undefined) element.append(document.createTextNode(text));
  return element;
}

function eyebrow(text: string): HTMLElement {
  return el("p", ["eyebrow"], text);
}

function collapsed(classes: string[], title: string, ...content: HTMLElement[]): HTMLElement {
  const details = el("details", classes);
  details.append(el("summary", [], title), ...content);
  return details;
}

// A button that stays disabled while its action runs.
function actionButton(label: string, secondary: boolean, action: () => Promise<void> | void): HTMLButtonElement {
  const button = el("button", secondary ? ["secondary"] : [], label) as HTMLButtonElement;
  button.setAttribute("type", "button");
  button.addEventListener("click", () => {
    button.disabled = true;
    void Promise.resolve()
      .then(action)
      .finally(() => {
        button.disabled = false;
      });
  });
  return button;
}

function buttonRow(...buttons: HTMLButtonElement[]): HTMLElement {
  const row = el("div", ["button-row"]);
  row.append(...buttons);
  return row;
}

const cancelButton = (actions: CaseViewActions) => actionButton("Cancel this case", true, () => actions.cancel());

function replyForm(actions: CaseViewActions, correction: boolean): HTMLElement {
  const form = el("form", ["max-owner-reply-form"]) as HTMLFormElement;
  const label = el("label", [], correction ? "Correction or additional context" : "Your reply");
  const area = document.createElement("textarea");
  area.name = "max-owner-reply";
  area.rows = 4;
  area.maxLength = INTAKE_REPLY_LIMIT;
  area.required = true;
  label.append(area);
  const submit = el("button", [], correction ? "Send correction" : "Send reply") as HTMLButtonElement;
  submit.setAttribute("type", "submit");
  const row = buttonRow(submit);
  if (!correction) row.append(cancelButton(actions));
  form.append(label, row);
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    submit.disabled = true;
    area.disabled = true;
    void actions.reply(area.value).finally(() => {
      submit.disabled = false;
      area.disabled = false;
    });
  });
  return form;
}

export function renderIntake(container: HTMLElement, record: CaseRecord, actions: CaseViewActions): void {
  const intake = record.intake;
  const paper = el("div", ["research-paper"]);
  const transcript = el("section", ["max-owner-transcript"]);
  transcript.setAttribute("aria-label", "Conversation with NORVA");
  for (const message of intake.messages) {
    if (message.kind === "confirmation") continue;
    const article = el("article", ["max-owner-message", `max-owner-message-${message.author}`]);
    article.append(eyebrow(message.author === "user" ? "You" : "NORVA · AI assistant"), el("div", ["max-owner-message-content"], message.content_markdown));
    const understanding = message.understanding_markdown;
    if (message.kind === "understanding" && understanding && understanding !== message.content_markdown) {
      article.append(el("div", ["max-owner-understanding"], understanding));
    }
    transcript.append(article);
  }
  paper.append(transcript);
  if (intake.status === "awaiting_owner") {
    paper.append(el("div", ["max-owner-waiting"], "NORVA is preparing a reply or an updated summary. This page updates automatically."), buttonRow(cancelButton(actions)));
  } else if (intake.status === "awaiting_user") {
    const understanding = confirmableUnderstanding(record);
    if (!understanding) {
      if (latestOwnerMessage(record)) paper.append(el("p", [], "Reply to NORVA to clarify your enquiry."));
      paper.append(replyForm(actions, false));
    } else {
      paper.append(
        el("p", ["memo-notice"], "Check the summary above. Confirm it to start research, or send a correction to receive an updated summary."),
        el("p", ["research-guidance"], "After confirmation, NORVA will research your question and review its analysis before preparing your memorandum."),
        buttonRow(actionButton("Confirm and start research", false, () => actions.confirm()), cancelButton(actions)),
        collapsed(["correction-panel"], "Correct the summary", replyForm(actions, true)),
      );
    }
  }
  paper.append(
    el(
      "p",
      ["lane-limits"],
      `Conversation allowance: ${intake.user_message_count}/${intake.max_user_messages} messages sent · ${intake.owner_turn_count}/${intake.max_owner_turns} AI replies.`,
    ),
  );
  container.replaceChildren(
    eyebrow("Conversation before research"),
    el("h1", [], intakeHeading(record)),
    el("p", ["memo-help"], "NORVA will clarify your question and prepare a summary. Research begins only after you confirm that summary."),
    paper,
  );
}

export function renderProgress(container: HTMLElement, view: CaseView, question: string | null, interrupted: boolean, now: number, actions: CaseViewActions): void {
  const current = isCurrentContract(view);
  container.replaceChildren(
    eyebrow(current ? "AI-powered tax research" : "Audited answer in progress"),
    el("h1", [], interrupted ? "Research interrupted" : progressHeading(view)),
    el(
      "p",
      ["memo-help"],
      current
        ? CURRENT_PROGRESS_NOTE
        : "NORVA researches the published official corpus, has the draft independently reviewed and audits it before anything is shown. A complex question can take tens of minutes; you can leave and return.",
    ),
  );
  let body = container;
  if (current) {
    body = el("div", ["research-paper"]);
    body.append(
      el("h2", [], interrupted ? "Your connection needs attention" : "No action needed from you"),
      el(
        "p",
        ["research-guidance"],
        interrupted
          ? "Check your connection. An interrupted enquiry may not be recoverable; it will not restart automatically."
          : "Keep NORVA open and your computer connected. Your memorandum will appear here when it is ready.",
      ),
    );
    container.append(body);
  }
  if (question) body.append(collapsed(["agentic-question"], "Your question", el("p", [], question)));
  const state = interrupted
    ? "Research interrupted: your account connection is unavailable"
    : current
      ? view.status === "queued"
        ? "Waiting to start"
        : "In progress"
      : `Status: ${view.status}`;
  const status = el("p", ["agentic-status"], `${state} · `);
  status.append(el("span", ["agentic-elapsed"], `Elapsed: ${elapsedText(elapsedSeconds(view, now))}`));
  body.append(status);
  if (view.status === "queued" || view.status === "running") body.append(buttonRow(cancelButton(actions)));
}

export function renderTerminal(container: HTMLElement, view: CaseView, actions: CaseViewActions): void {
  const current = isCurrentContract(view);
  const cancelled = view.status === "cancelled";
  container.replaceChildren(
    eyebrow(cancelled ? "Research cancelled" : current ? "No memorandum available" : "No audited answer"),
    el("h1", [], cancelled ? "This case was cancelled" : "The answer was not published"),
  );
  if (current) {
    const paper = el("div", ["research-paper"]);
    paper.append(
      el("p", ["agentic-terminal"], cancelled ? "Your enquiry has been cancelled." : "NORVA could not complete this enquiry. No final memorandum is available."),
      collapsed([], "Support details", el("p", [], failureText(view))),
    );
    container.append(paper);
  } else {
    container.append(el("p", ["agentic-terminal"], failureText(view)));
  }
  container.append(
    el("p", ["memo-help"], current ? "This enquiry will not restart automatically." : "NORVA never shows a partial or unaudited answer. You may submit the question again later."),
    buttonRow(actionButton("Start another question", false, () => actions.startAnother())),
  );
}

function bulletSection(title: string, items: string[]): HTMLElement[] {
  if (items.length === 0) return [];
  const list = el("ul");
  list.append(...items.map((item) => el("li", [], item)));
  return [el("h2", [], title), list];
}

// False, with the container left empty, when the answer cannot be read.
export function renderMemorandum(container: HTMLElement, view: CaseView, actions: CaseViewActions): boolean {
  container.replaceChildren();
  const memo = parseMemoAnswer(view.answer);
  if (!memo) return false;
  const current = isCurrentContract(view);
  container.append(eyebrow(current ? "AI-generated Maltese VAT research" : "Audited Maltese VAT answer"), el("h1", [], current ? "Your memorandum" : "Answer"));
  let body = container;
  if (current) {
    body = el("div", ["research-paper"]);
    body.append(el("p", ["memo-notice"], AI_NOTICE));
    container.append(el("p", ["memo-help"], "Read the response to your enquiry and consult its supporting references."), body);
  }
  body.append(renderMarkdown(memo.answer_markdown, new Set(memo.sources.map((source) => source.footnote))));
  if (memo.limitation_notice !== null) body.append(el("p", ["memo-notice"], memo.limitation_notice));
  body.append(...bulletSection("Assumptions", memo.assumptions), ...bulletSection("Limitations", memo.limitations));
  const sources = el("ol", ["agentic-sources"]);
  for (const source of memo.sources) {
    const item = el("li");
    item.id = `agentic-source-${source.footnote}`;
    if (!current && source.official_url) {
      const link = el("a", [], source.label);
      link.setAttribute("href", source.official_url);
      link.setAttribute("target", "_blank");
      link.setAttribute("rel", "noopener noreferrer");
      item.append(link);
    } else {
      item.append(document.createTextNode(source.label));
      if (source.official_url) item.append(el("div", ["source-reference-url"], source.official_url));
    }
    sources.append(item);
  }
  body.append(el("h2", [], "Sources"), sources);
  if (!current) {
    const list = el("dl");
    for (const [name, value] of memo.provenance) list.append(el("dt", [], name), el("dd", [], String(value)));
    body.append(collapsed(["agentic-provenance"], "Technical provenance", list));
  }
  body.append(
    current
      ? buttonRow(actionButton("Copy memorandum", false, () => actions.copy()), actionButton("New enquiry", true, () => actions.startAnother()))
      : buttonRow(actionButton("Copy answer as text", true, () => actions.copy()), actionButton("Start another question", false, () => actions.startAnother())),
  );
  return true;
}

const MEMO_STEPS: [string, string][] = [
  ["question", "Your question"],
  ["confirmation", "Confirmation"],
  ["research", "Research & review"],
  ["memo", "Memorandum"],
];
const AUDITED_STEPS: [string, string][] = [
  ["sign_in", "Sign in"],
  ["question", "Question"],
  ["research", "Researching official sources"],
  ["review", "Independent review"],
  ["audit", "Final audit"],
  ["answer", "Audited answer"],
];

function memoStep(record: CaseRecord | null): string {
  if (!record) return "question";
  switch (caseStage(record)) {
    case "memo":
      return "memo";
    case "research":
    case "review":
      return "research";
    case "reformulation":
    case "confirmation":
      return "confirmation";
    default:
      return "question";
  }
}

// Rebuilds the step list for the case (or for none).
export function renderCaseSteps(list: HTMLElement, memoWorkflow: boolean, record: CaseRecord | null): void {
  const active = memoWorkflow ? memoStep(record) : "question";
  const items = (memoWorkflow ? MEMO_STEPS : AUDITED_STEPS).map(([step, label]) => {
    const item = el("li", [], label);
    item.dataset.step = step;
    if (step === active) {
      item.classList.add("active");
      if (memoWorkflow) item.setAttribute("aria-current", "step");
    }
    return item;
  });
  list.replaceChildren(...items);
}
