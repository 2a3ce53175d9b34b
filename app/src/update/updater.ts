// The desktop update around the updater plug-in: one check or install at a time, the
// found release kept as a handle until it is installed or replaced, and codes of our
// own in place of the plug-in's failure texts.
import type { DownloadEvent } from "../bridge/updater";

export const MAX_SAFE_BYTES = 9_007_199_254_740_991;
const VERSION = /^[0-9]+\.[0-9]+\.[0-9]+(?:[-+][A-Za-z0-9.-]+)?$/;

export function isUpdateVersion(value: unknown): value is string {
  return typeof value === "string" && value.length <= 100 && VERSION.test(value);
}

export interface UpdateProgress {
  phase: "downloading" | "downloaded";
  downloadedBytes: number;
  totalBytes: number | null;
}

export function formatDownloadProgress(progress: UpdateProgress): string {
  const mib = (bytes: number) => (bytes / 1_048_576).toFixed(1);
  const done = mib(progress.downloadedBytes);
  return progress.totalBytes === null ? `${done} MiB downloaded` : `${done} of ${mib(progress.totalBytes)} MiB downloaded`;
}

// What the updater needs of a plug-in update handle.
export interface UpdateHandle {
  readonly version: string;
  readonly currentVersion: string;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
  close(): Promise<void>;
}

export type CheckFunction = () => Promise<UpdateHandle | null>;

function fail(code: string): never {
  throw new Error(code);
}

async function closeQuietly(handle: UpdateHandle): Promise<void> {
  try {
    await handle.close();
  } catch {
    // The window may not release handles; nothing depends on it.
  }
}

function isWholeNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value);
}

export class DesktopUpdater {
  private pending: UpdateHandle | null = null;
  private operationInProgress = false;

  async check(checkFunction: CheckFunction): Promise<{ version: string; currentVersion: string } | null> {
    if (this.operationInProgress) fail("desktop_update_operation_in_progress");
    this.operationInProgress = true;
    try {
      let found: UpdateHandle | null;
      try {
        found = await checkFunction();
      } catch {
        fail("desktop_update_check_failed");
      }
      const previous = this.pending;
      this.pending = null;
      if (previous) await closeQuietly(previous);
      if (!found) return null;
      if (!isUpdateVersion(found.version) || !isUpdateVersion(found.currentVersion)) {
        await closeQuietly(found);
        fail("desktop_update_metadata_invalid");
      }
      this.pending = found;
      return { version: found.version, currentVersion: found.currentVersion };
    } finally {
      this.operationInProgress = false;
    }
  }

  async install(version: string, onProgress: (progress: UpdateProgress) => void): Promise<void> {
    if (this.operationInProgress) fail("desktop_update_operation_in_progress");
    if (!isUpdateVersion(version)) fail("desktop_update_version_invalid");
    const handle = this.pending;
    if (!handle) fail("desktop_update_not_checked");
    if (handle.version !== version) fail("desktop_update_version_mismatch");
    this.pending = null;
    this.operationInProgress = true;
    let downloaded = 0;
    let total: number | null = null;
    try {
      await handle.downloadAndInstall((event) => {
        if (event.event === "Started") {
          const length = event.data?.contentLength;
          total = isWholeNumber(length) && length > 0 ? length : null;
          onProgress({ phase: "downloading", downloadedBytes: downloaded, totalBytes: total });
        } else if (event.event === "Progress") {
          const chunk = event.data?.chunkLength;
          if (!isWholeNumber(chunk) || chunk < 0) return;
          downloaded = Math.min(MAX_SAFE_BYTES, downloaded + chunk);
          onProgress({ phase: "downloading", downloadedBytes: downloaded, totalBytes: total });
        } else {
          onProgress({ phase: "downloaded", downloadedBytes: downloaded, totalBytes: total });
        }
      });
    } catch {
      fail("desktop_update_install_failed");
    } finally {
      this.operationInProgress = false;
    }
  }
}
