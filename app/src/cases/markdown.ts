// The memorandum's own small Markdown: headings, flat lists, paragraphs, bold text and
// footnote references. Everything becomes elements and text nodes; no markup is ever
// parsed, so the answer's text cannot add links, scripts or styles to the page.

export type MarkdownBlock =
  | { type: "heading"; level: number; text: string }
  | { type: "list"; ordered: boolean; items: string[] }
  | { type: "paragraph"; text: string };

export type InlinePart = { type: "text"; text: string } | { type: "bold"; text: string } | { type: "footnote"; number: number };

const HEADING = /^(#{1,6})\s+(.*)$/;
const BULLET = /^[-*+]\s+(.*)$/;
const NUMBERED = /^\d+[.)]\s+(.*)$/;

export function parseMarkdownBlocks(markdown: string): MarkdownBlock[] {
  const blocks: MarkdownBlock[] = [];
  let paragraph: string[] | null = null;
  let list: { type: "list"; ordered: boolean; items: string[] } | null = null;
  const endParagraph = () => {
    if (paragraph !== null) blocks.push({ type: "paragraph", text: paragraph.join(" ") });
    paragraph = null;
  };
  const endList = () => {
    if (list !== null) blocks.push(list);
    list = null;
  };
  for (const raw of markdown.replace(/\r\n/g, "\n").split("\n")) {
    const line = raw.trim();
    if (line === "") {
      endParagraph();
      endList();
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      endParagraph();
      endList();
      blocks.push({ type: "heading", level: heading[1]!.length, text: heading[2]!.trim() });
      continue;
    }
    const bullet = BULLET.exec(line);
    const numbered = bullet ? null : NUMBERED.exec(line);
    const item = bullet ?? numbered;
    if (item) {
      endParagraph();
      const ordered = numbered !== null;
      if (list === null || (list as { ordered: boolean }).ordered !== ordered) {
        endList();
        list = { type: "list", ordered, items: [] };
      }
      (list as { items: string[] }).items.push(item[1]!.trim());
      continue;
    }
    endList();
    if (paragraph === null) paragraph = [];
    (paragraph as string[]).push(line);
  }
  endParagraph();
  endList();
  return blocks;
}

export function parseInline(text: string): InlinePart[] {
  const parts: InlinePart[] = [];
  const pattern = /\[\^(\d+)\]|\*\*([^*]+)\*\*/g;
  let last = 0;
  for (const match of text.matchAll(pattern)) {
    const start = match.index!;
    if (start > last) parts.push({ type: "text", text: text.slice(last, start) });
    if (match[1] !== undefined) parts.push({ type: "footnote", number: Number(match[1]) });
    else parts.push({ type: "bold", text: match[2]! });
    last = start + match[0].length;
  }
  if (last < text.length) parts.push({ type: "text", text: text.slice(last) });
  return parts;
}

function inlineNodes(text: string, footnotes: ReadonlySet<number>): Node[] {
  return parseInline(text).map((part): Node => {
    if (part.type === "text") return document.createTextNode(part.text);
    if (part.type === "bold") {
      const strong = document.createElement("strong");
      strong.append(document.createTextNode(part.text));
      return strong;
    }
    const label = `[${part.number}]`;
    if (!footnotes.has(part.number)) return document.createTextNode(label);
    const sup = document.createElement("sup");
    sup.classList.add("agentic-footnote");
    const link = document.createElement("a");
    link.setAttribute("href", `#agentic-source-${part.number}`);
    link.append(document.createTextNode(label));
    sup.append(link);
    return sup;
  });
}

// The answer body; a footnote reference links only to a source that exists.
export function renderMarkdown(markdown: string, footnotes: ReadonlySet<number>): HTMLElement {
  const body = document.createElement("div");
  body.classList.add("agentic-answer-body");
  for (const block of parseMarkdownBlocks(markdown)) {
    if (block.type === "heading") {
      const heading = document.createElement(`h${Math.min(6, block.level + 1)}`);
      heading.append(...inlineNodes(block.text, footnotes));
      body.append(heading);
    } else if (block.type === "list") {
      const list = document.createElement(block.ordered ? "ol" : "ul");
      for (const entry of block.items) {
        const item = document.createElement("li");
        item.append(...inlineNodes(entry, footnotes));
        list.append(item);
      }
      body.append(list);
    } else {
      const paragraph = document.createElement("p");
      paragraph.append(...inlineNodes(block.text, footnotes));
      body.append(paragraph);
    }
  }
  return body;
}
