// The update panel: "Check for updates" in the settings menu and "Install verified
// update". These act at once, beside the action queue.
import { check } from "../bridge/updater";
import type { ControllerContext } from "../controller/context";
import { byId, buttonById } from "../ui/dom";
import { DesktopUpdater, formatDownloadProgress, type CheckFunction } from "./updater";

export const CHECK_TIMEOUT_MS = 30_000;

export class UpdatePanel {
  private readonly ctx: Pick<ControllerContext, "showError" | "confirm">;
  private readonly updater = new DesktopUpdater();
  private readonly checkFunction: CheckFunction;
  private pendingVersion: string | null = null;

  constructor(ctx: Pick<ControllerContext, "showError" | "confirm">, checkFunction: CheckFunction = () => check({ timeout: CHECK_TIMEOUT_MS })) {
    this.ctx = ctx;
    this.checkFunction = checkFunction;
  }

  attachListeners(): void {
    buttonById("check-desktop-update-button").addEventListener("click", () => {
      byId<HTMLDetailsElement>("workspace-settings").open = false;
      void this.checkForUpdate();
    });
    buttonById("install-desktop-update-button").addEventListener("click", () => {
      void this.installUpdate().catch((error) => this.ctx.showError(error));
    });
  }

  private status(text: string): void {
    byId("desktop-update-status").textContent = text;
  }

  async checkForUpdate(): Promise<void> {
    const checkButton = buttonById("check-desktop-update-button");
    const install = buttonById("install-desktop-update-button");
    checkButton.disabled = true;
    install.disabled = true;
    this.pendingVersion = null;
    try {
      const found = await this.updater.check(this.checkFunction);
      byId("desktop-update-panel").hidden = false;
      if (!found) {
        this.status("This installation is up to date.");
        install.hidden = true;
      } else {
        this.pendingVersion = found.version;
        this.status(`Verified update ${found.version} is available for NORVA ${found.currentVersion}.`);
        install.hidden = false;
        install.disabled = false;
      }
    } catch (error) {
      this.ctx.showError(error);
    } finally {
      checkButton.disabled = false;
    }
  }

  async installUpdate(): Promise<void> {
    const version = this.pendingVersion;
    if (version === null) throw new Error("desktop_update_not_checked");
    if (!this.ctx.confirm(`Install the verified NORVA ${version} update now? Save any text you have not submitted.`)) return;
    const checkButton = buttonById("check-desktop-update-button");
    const install = buttonById("install-desktop-update-button");
    checkButton.disabled = true;
    install.disabled = true;
    this.status("Downloading the verified update…");
    try {
      await this.updater.install(version, (progress) => {
        this.status(progress.phase === "downloaded" ? "Download verified. Installing the update…" : formatDownloadProgress(progress));
      });
      this.pendingVersion = null;
      install.hidden = true;
      this.status("Update installed. Restart NORVA to use the new version.");
    } finally {
      checkButton.disabled = false;
      install.disabled = false;
    }
  }
}
