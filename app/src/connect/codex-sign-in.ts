// The browser sign-in of the Codex connection: codex_login runs with a progress channel
// that hands over the authorization link; the panel's buttons act at once, outside the
// action queue, while the queued sign-in waits for codex_login to settle.
import { codexCancelLogin, codexLogin } from "../bridge/bridges";
import { openExternalHttps, type CodexLoginProgress } from "../bridge/native";
import { buttonById, byId } from "../ui/dom";

export const PREPARING_TEXT = "Preparing secure sign-in…";
export const LINK_READY_TEXT =
  "Complete sign-in in your browser. If it did not open, use Open browser or copy the link into a browser on this computer. NORVA will continue automatically.";
export const BROWSER_FAILED_TEXT = "The browser could not be opened. Copy the link and paste it into a browser on this computer.";
export const LINK_COPIED_TEXT = "Link copied. Paste it into a browser on this computer and complete sign-in. NORVA will continue automatically.";
export const COPY_BY_HAND_TEXT = "Select the sign-in link and press Ctrl+C, then paste it into your browser on this computer.";
export const CANCELLING_TEXT = "Cancelling sign-in…";
export const CANCEL_UNCONFIRMED_TEXT = "Cancellation could not be confirmed. Try Cancel again.";

export interface ClipboardPort {
  writeText(text: string): Promise<void>;
}

const PANEL_BUTTONS = ["codex-open-browser", "codex-copy-link", "codex-cancel-login"] as const;

interface LinkField extends HTMLElement {
  value: string;
  select(): void;
}

export class CodexSignInPanel {
  clipboard: ClipboardPort = {
    writeText: (text) => {
      const clipboard = globalThis.navigator?.clipboard;
      return clipboard ? clipboard.writeText(text) : Promise.reject(new Error("clipboard unavailable"));
    },
  };
  private live = false;
  private cancelled = false;
  private opening = false;

  attachListeners(): void {
    buttonById("codex-open-browser").addEventListener("click", () => void this.openBrowser());
    buttonById("codex-copy-link").addEventListener("click", () => void this.copyLink());
    buttonById("codex-cancel-login").addEventListener("click", () => void this.cancel());
  }

  private status(text: string): void {
    byId("codex-browser-login-status").textContent = text;
  }

  private link(): LinkField {
    return byId<LinkField>("codex-login-url");
  }

  private hideLink(): void {
    this.link().value = "";
    byId("codex-login-url-label").hidden = true;
  }

  private currentLink(): string | null {
    if (!this.live || byId("codex-browser-login").hidden) return null;
    const url = this.link().value;
    return url === "" ? null : url;
  }

  // The reply of codex_login ("connected"), or its failure.
  async signIn(): Promise<string> {
    byId("codex-browser-login").hidden = false;
    this.cancelled = false;
    this.live = true;
    this.status(PREPARING_TEXT);
    this.hideLink();
    for (const id of PANEL_BUTTONS) buttonById(id).disabled = true;
    try {
      return await codexLogin((message) => this.progress(message));
    } finally {
      this.live = false;
      this.link().value = "";
      byId("codex-browser-login").hidden = true;
    }
  }

  private progress(message: CodexLoginProgress): void {
    if (!this.live || this.cancelled || typeof message !== "object" || message === null) return;
    if ("started" in message && message.started === true) buttonById("codex-cancel-login").disabled = false;
    if ("authorization_url" in message && typeof message.authorization_url === "string" && message.authorization_url !== "") {
      this.link().value = message.authorization_url;
      byId("codex-login-url-label").hidden = false;
      buttonById("codex-open-browser").disabled = false;
      buttonById("codex-copy-link").disabled = false;
      this.status(LINK_READY_TEXT);
    }
  }

  // One opening at a time: clicks while the browser is being started open nothing more.
  async openBrowser(): Promise<void> {
    const url = this.currentLink();
    if (url === null || this.opening) return;
    this.opening = true;
    try {
      await openExternalHttps(url);
    } catch {
      this.status(BROWSER_FAILED_TEXT);
    } finally {
      this.opening = false;
    }
  }

  async copyLink(): Promise<void> {
    const url = this.currentLink();
    if (url === null) return;
    try {
      await this.clipboard.writeText(url);
    } catch {
      const field = this.link();
      field.focus();
      field.select();
      this.status(COPY_BY_HAND_TEXT);
      return;
    }
    this.status(LINK_COPIED_TEXT);
  }

  // A close or a sign-out cancels a running sign-in instead of waiting for it.
  async cancelForShutdown(): Promise<void> {
    if (this.live && !this.cancelled) await this.cancel();
  }

  async cancel(): Promise<void> {
    if (!this.live || byId("codex-browser-login").hidden) return;
    this.cancelled = true;
    for (const id of PANEL_BUTTONS) buttonById(id).disabled = true;
    this.hideLink();
    this.status(CANCELLING_TEXT);
    try {
      await codexCancelLogin();
    } catch {
      buttonById("codex-cancel-login").disabled = false;
      this.status(CANCEL_UNCONFIRMED_TEXT);
    }
  }
}
