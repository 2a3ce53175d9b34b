// The memorandum's Markdown: blocks, inline parts and the element tree, with footnote
// links only to sources that exist.
import { shape } from "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import { parseInline, parseMarkdownBlocks, renderMarkdown } from "../src/cases/markdown";

test("blocks of the answer's Markdown", () => {
  const rows: { name: string; markdown: string; blocks: unknown[] }[] = [
    {
      name: "heading, two plain lines, bullet, numbered, plain",
      markdown: "## Scope\nThe supply is\nof services.\n- first point\n1. numbered point\nClosing line.",
      blocks: [
        { type: "heading", level: 2, text: "Scope" },
        { type: "paragraph", text: "The supply is of services." },
        { type: "list", ordered: false, items: ["first point"] },
        { type: "list", ordered: true, items: ["numbered point"] },
        { type: "paragraph", text: "Closing line." },
      ],
    },
    {
      name: "CR LF, blank lines and indentation",
      markdown: "  First\r\n  second  \r\n\r\n   * one\r\n\t+ two\r\n\r\n3) three\r\n",
      blocks: [
        { type: "paragraph", text: "First second" },
        { type: "list", ordered: false, items: ["one", "two"] },
        { type: "list", ordered: true, items: ["three"] },
      ],
    },
    {
      name: "a list of the other kind ends the open one; the own numbers are not kept",
      markdown: "7. a\n9) b\n- c\n2. d",
      blocks: [
        { type: "list", ordered: true, items: ["a", "b"] },
        { type: "list", ordered: false, items: ["c"] },
        { type: "list", ordered: true, items: ["d"] },
      ],
    },
    {
      name: "a heading ends the paragraph and list; seven hashes are text",
      markdown: "text\n###### Deep  \n####### not a heading\n#nospace",
      blocks: [
        { type: "paragraph", text: "text" },
        { type: "heading", level: 6, text: "Deep" },
        { type: "paragraph", text: "####### not a heading #nospace" },
      ],
    },
    {
      name: "bold at the start of a line is no bullet; a bare marker is text",
      markdown: "**Note** this\n-\n-x",
      blocks: [{ type: "paragraph", text: "**Note** this - -x" }],
    },
    { name: "only blank lines", markdown: "\n \n\t\n", blocks: [] },
  ];
  for (const row of rows) assert.deepEqual(parseMarkdownBlocks(row.markdown), row.blocks, row.name);
});

test("inline parts: bold and footnotes, nothing else", () => {
  const rows: [string, unknown[]][] = [
    ["plain", [{ type: "text", text: "plain" }]],
    [
      "a **bold** claim[^1].",
      [
        { type: "text", text: "a " },
        { type: "bold", text: "bold" },
        { type: "text", text: " claim" },
        { type: "footnote", number: 1 },
        { type: "text", text: "." },
      ],
    ],
    ["[^02][^10]", [{ type: "footnote", number: 2 }, { type: "footnote", number: 10 }]],
    ["*one* [link](https://x.test) `code` [^a] ****", [{ type: "text", text: "*one* [link](https://x.test) `code` [^a] ****" }]],
  ];
  for (const [text, parts] of rows) assert.deepEqual(parseInline(text), parts, text);
});

test("the element tree: heading levels shift by one, footnotes link only to known sources", () => {
  const rows: { name: string; markdown: string; footnotes: number[]; tree: string }[] = [
    {
      name: "the six-line example",
      markdown: "## Scope\nThe supply is\nof services.\n- first point\n1. numbered point\nClosing line.",
      footnotes: [],
      tree: 'div.agentic-answer-body(h3("Scope"), p("The supply is of services."), ul(li("first point")), ol(li("numbered point")), p("Closing line."))',
    },
    {
      name: "a reference to a missing source stays text",
      markdown: "Exempt[^2].",
      footnotes: [1],
      tree: 'div.agentic-answer-body(p("Exempt", "[2]", "."))',
    },
    {
      name: "a reference with a leading zero links to its source",
      markdown: "Exempt[^02].",
      footnotes: [2],
      tree: 'div.agentic-answer-body(p("Exempt", sup.agentic-footnote(a[href=#agentic-source-2]("[2]")), "."))',
    },
    {
      name: "bold in a heading and a list item; level six stays six",
      markdown: "###### **Rate**\n- **Zero** rated[^1]",
      footnotes: [1],
      tree: 'div.agentic-answer-body(h6(strong("Rate")), ul(li(strong("Zero"), " rated", sup.agentic-footnote(a[href=#agentic-source-1]("[1]")))))',
    },
    {
      name: "markup in the answer is text",
      markdown: '<img src=x onerror="alert(1)"> [a](javascript:alert(1))',
      footnotes: [],
      tree: 'div.agentic-answer-body(p("<img src=x onerror=\\"alert(1)\\"> [a](javascript:alert(1))"))',
    },
  ];
  for (const row of rows) assert.equal(shape(renderMarkdown(row.markdown, new Set(row.footnotes))), row.tree, row.name);
});
