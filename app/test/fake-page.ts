// A stand-in for the window the web UI runs in, enough for the controller's flows under
// node: the page's elements by id (only ids the page really has), the native message
// handler with scripted commands, and the delivery hook for window events. Import it
// before anything of the web UI, whose bridge looks for the window when it loads.
import { readFileSync } from "node:fs";
import path from "node:path";
import { appDir } from "./paths";

export class FakeElement {
  tagName = "";
  hidden = false;
  disabled = false;
  textContent: string | null = "";
  scrollTop = 0;
  href = "";
  readonly dataset: Record<string, string | undefined> = {};
  readonly attributes = new Map<string, string>();
  readonly classes = new Set<string>();
  children: FakeElement[] = [];
  readonly classList = {
    add: (name: string) => void this.classes.add(name),
    remove: (name: string) => void this.classes.delete(name),
    contains: (name: string) => this.classes.has(name),
    toggle: (name: string, on?: boolean) => {
      const next = on ?? !this.classes.has(name);
      if (next) this.classes.add(name);
      else this.classes.delete(name);
      return next;
    },
  };

  constructor(readonly id = "") {}

  focused = false;
  selected = false;
  focus(): void {
    this.focused = true;
  }
  select(): void {
    this.selected = true;
  }

  setAttribute(name: string, value: string): void {
    this.attributes.set(name, value);
  }
  removeAttribute(name: string): void {
    this.attributes.delete(name);
    if (name === "href") this.href = "";
  }
  getAttribute(name: string): string | null {
    return this.attributes.get(name) ?? null;
  }
  replaceChildren(...children: FakeElement[]): void {
    this.children = children;
  }
  append(...children: FakeElement[]): void {
    this.children.push(...children);
  }
  appendChild(child: FakeElement): FakeElement {
    this.children.push(child);
    return child;
  }
  private readonly listeners = new Map<string, ((event: unknown) => void)[]>();
  addEventListener(type: string, listener: (event: unknown) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  // Runs the listeners of one event type as the browser would.
  dispatch(type: string): void {
    for (const listener of this.listeners.get(type) ?? []) listener({ type, preventDefault: () => {} });
  }

  // A form's named controls, made on first use.
  private readonly controls = new Map<string, FakeInput>();
  readonly elements = {
    namedItem: (name: string): FakeInput => {
      let control = this.controls.get(name);
      if (!control) {
        control = new FakeInput(name);
        this.controls.set(name, control);
      }
      return control;
    },
    [Symbol.iterator]: () => this.controls.values(),
  };
  reset(): void {
    for (const control of this.controls.values()) control.value = "";
  }
}

export class FakeInput extends FakeElement {
  value = "";
  checked = false;
}
class FakeButton extends FakeElement {}

// A text node: what the scripts add as text, never parsed.
export class FakeText {
  readonly nodeType = 3;
  constructor(public textContent: string) {}
}

// Each element's id and whether the page's markup starts it hidden.
const initiallyHidden = new Map(
  [...readFileSync(path.join(appDir, "index.html"), "utf8").matchAll(/<[a-z][^>]*\sid="([^"]+)"[^>]*>/g)].map((m) => [m[1]!, /\shidden[\s>=/]/.test(m[0])]),
);
const pageIds = new Set(initiallyHidden.keys());
const elements = new Map<string, FakeElement>();

export function element(id: string): FakeElement {
  if (!pageIds.has(id)) throw new Error(`the page has no element ${id}`);
  let found = elements.get(id);
  if (!found) {
    found = new FakeElement(id);
    found.hidden = initiallyHidden.get(id)!;
    elements.set(id, found);
  }
  return found;
}

export function resetPage(): void {
  elements.clear();
}

// Native commands by name; a handler's throw is the command's error value.
export type NativeCommand = (args: Record<string, unknown>) => unknown;
export const nativeCalls: { cmd: string; args: Record<string, unknown> }[] = [];
export const nativeCommands = new Map<string, NativeCommand>();

const handler = {
  async postMessage(message: unknown): Promise<string> {
    const { cmd, args } = (typeof message === "string" ? JSON.parse(message) : message) as { cmd: string; args: Record<string, unknown> };
    nativeCalls.push({ cmd, args });
    const command = nativeCommands.get(cmd);
    if (!command) return JSON.stringify({ ok: false, error: `unknown_command:${cmd}` });
    try {
      return JSON.stringify({ ok: true, value: (await command(args)) ?? null });
    } catch (error) {
      return JSON.stringify({ ok: false, error });
    }
  },
};

const fakeDocument = {
  getElementById: (id: string) => (pageIds.has(id) ? element(id) : null),
  createElement: (tag: string) => {
    const made = tag === "button" ? new FakeButton() : new FakeElement();
    made.tagName = tag.toUpperCase();
    return made;
  },
  createTextNode: (text: string) => new FakeText(text),
  body: new FakeElement(),
  documentElement: new FakeElement(),
};

const scope = globalThis as Record<string, unknown>;
scope.window = globalThis;
scope.document = fakeDocument;
scope.webkit = { messageHandlers: { norva: handler } };
scope.addEventListener = () => {};
scope.confirm = () => true;
scope.HTMLInputElement = FakeInput;
scope.HTMLTextAreaElement = FakeInput;
scope.HTMLSelectElement = FakeInput;
scope.HTMLButtonElement = FakeButton;

// Sends a window event to the callback the page registered for it.
export function deliverEvent(callbackId: number, event: unknown): void {
  (scope.__NORVA_IPC__ as { deliver(id: number, message: string): void }).deliver(callbackId, JSON.stringify(event));
}

// A built element tree in one line: tag, classes, attributes, then children; text nodes
// quoted. Enough to compare what a view built with what it should have built.
export function shape(node: unknown): string {
  if (node instanceof FakeText) return JSON.stringify(node.textContent);
  if (!(node instanceof FakeElement)) return `?${String(node)}`;
  const classes = [...node.classes].map((name) => `.${name}`).join("");
  const attributes = [...node.attributes].map(([name, value]) => `[${name}=${value}]`).join("");
  const id = node.id ? `#${node.id}` : "";
  const own = node.children.length === 0 && node.textContent ? JSON.stringify(node.textContent) : node.children.map(shape).join(", ");
  return `${node.tagName.toLowerCase()}${id}${classes}${attributes}(${own})`;
}

// Every text of a built tree, in order.
export function texts(node: unknown): string[] {
  if (node instanceof FakeText) return [node.textContent];
  if (!(node instanceof FakeElement)) return [];
  if (node.children.length === 0) return node.textContent ? [node.textContent] : [];
  return node.children.flatMap(texts);
}
