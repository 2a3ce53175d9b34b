import assert from "node:assert/strict";
import { test } from "node:test";
import type { DownloadEvent } from "../src/bridge/updater";
import { DesktopUpdater, formatDownloadProgress, isUpdateVersion, MAX_SAFE_BYTES, type UpdateHandle, type UpdateProgress } from "../src/update/updater";

test("the version rule", () => {
  const cases: [unknown, boolean][] = [
    ["1.2.3", true],
    ["0.0.0", true],
    ["1.2.3-beta.1", true],
    ["1.2.3+build.7", true],
    ["10.20.30-rc-1", true],
    ["1.2", false],
    ["1.2.3.4", false],
    ["v1.2.3", false],
    ["1.2.3-", false],
    ["1.2.3 ", false],
    ["1.2.3-beta_1", false],
    ["1.2.3-" + "a".repeat(94), true],
    ["1.2.3-" + "a".repeat(95), false],
    [123, false],
    [null, false],
  ];
  for (const [value, ok] of cases) assert.equal(isUpdateVersion(value), ok, String(value));
});

test("download text", () => {
  const cases: [UpdateProgress, string][] = [
    [{ phase: "downloading", downloadedBytes: 5_242_880, totalBytes: 10_485_760 }, "5.0 of 10.0 MiB downloaded"],
    [{ phase: "downloading", downloadedBytes: 0, totalBytes: null }, "0.0 MiB downloaded"],
    [{ phase: "downloading", downloadedBytes: 1_572_864, totalBytes: null }, "1.5 MiB downloaded"],
    [{ phase: "downloading", downloadedBytes: 104_858, totalBytes: 3_000_000 }, "0.1 of 2.9 MiB downloaded"],
  ];
  for (const [progress, text] of cases) assert.equal(formatDownloadProgress(progress), text);
});

class FakeHandle implements UpdateHandle {
  closed = 0;
  constructor(
    readonly version: string,
    readonly currentVersion: string,
    private readonly events: DownloadEvent[] = [],
    private readonly installFails = false,
  ) {}
  async downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void> {
    for (const event of this.events) onEvent(event);
    if (this.installFails) throw new Error("plugin text that must not reach the user");
  }
  async close(): Promise<void> {
    this.closed += 1;
    throw new Error("not granted");
  }
}

async function code(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return (error as Error).message;
  }
  return "ok";
}

test("check: outcomes and codes", async () => {
  const cases: { name: string; check: () => Promise<UpdateHandle | null>; result: string }[] = [
    { name: "no endpoint", check: async () => Promise.reject(new Error("no endpoints")), result: "desktop_update_check_failed" },
    { name: "up to date", check: async () => null, result: "ok" },
    { name: "pre-release", check: async () => new FakeHandle("1.2.3-beta.1", "1.0.0"), result: "ok" },
    { name: "two numbers", check: async () => new FakeHandle("1.2", "1.0.0"), result: "desktop_update_metadata_invalid" },
    { name: "bad current", check: async () => new FakeHandle("1.2.3", "x"), result: "desktop_update_metadata_invalid" },
    { name: "101 characters", check: async () => new FakeHandle("1.2.3-" + "a".repeat(95), "1.0.0"), result: "desktop_update_metadata_invalid" },
  ];
  for (const c of cases) assert.equal(await code(new DesktopUpdater().check(c.check)), c.result, c.name);
});

test("a check refuses to run beside another and releases the replaced and the invalid handle", async () => {
  const updater = new DesktopUpdater();
  const first = new FakeHandle("2.0.0", "1.0.0");
  await updater.check(async () => first);
  let release!: (handle: UpdateHandle | null) => void;
  const running = updater.check(() => new Promise((resolve) => (release = resolve)));
  assert.equal(await code(updater.check(async () => null)), "desktop_update_operation_in_progress");
  assert.equal(await code(updater.install("2.0.0", () => {})), "desktop_update_operation_in_progress");
  const invalid = new FakeHandle("2.1", "1.0.0");
  release(invalid);
  assert.equal(await code(running), "desktop_update_metadata_invalid");
  assert.equal(first.closed, 1);
  assert.equal(invalid.closed, 1);
  assert.equal(await code(updater.install("2.0.0", () => {})), "desktop_update_not_checked");
});

test("install: refusals in order", async () => {
  const updater = new DesktopUpdater();
  assert.equal(await code(updater.install("2.0", () => {})), "desktop_update_version_invalid");
  assert.equal(await code(updater.install("2.0.0", () => {})), "desktop_update_not_checked");
  await updater.check(async () => new FakeHandle("2.0.0", "1.0.0"));
  assert.equal(await code(updater.install("2.0.1", () => {})), "desktop_update_version_mismatch");
  assert.equal(await code(updater.install("2.0.0", () => {})), "ok");
  assert.equal(await code(updater.install("2.0.0", () => {})), "desktop_update_not_checked");
});

test("install: progress reports and a failed install needs a new check", async () => {
  const cases: { name: string; events: DownloadEvent[]; reports: UpdateProgress[] }[] = [
    {
      name: "with total",
      events: [{ event: "Started", data: { contentLength: 10_485_760 } }, { event: "Progress", data: { chunkLength: 5_242_880 } }, { event: "Finished" }],
      reports: [
        { phase: "downloading", downloadedBytes: 0, totalBytes: 10_485_760 },
        { phase: "downloading", downloadedBytes: 5_242_880, totalBytes: 10_485_760 },
        { phase: "downloaded", downloadedBytes: 5_242_880, totalBytes: 10_485_760 },
      ],
    },
    {
      name: "zero or missing length and bad chunks",
      events: [
        { event: "Started", data: { contentLength: 0 } },
        { event: "Progress", data: { chunkLength: -1 } },
        { event: "Progress", data: { chunkLength: 1.5 } },
        { event: "Progress", data: { chunkLength: 7 } },
        { event: "Started", data: {} },
      ],
      reports: [
        { phase: "downloading", downloadedBytes: 0, totalBytes: null },
        { phase: "downloading", downloadedBytes: 7, totalBytes: null },
        { phase: "downloading", downloadedBytes: 7, totalBytes: null },
      ],
    },
    {
      name: "downloaded bytes stop at the largest safe number",
      events: [
        { event: "Progress", data: { chunkLength: MAX_SAFE_BYTES } },
        { event: "Progress", data: { chunkLength: 10 } },
      ],
      reports: [
        { phase: "downloading", downloadedBytes: MAX_SAFE_BYTES, totalBytes: null },
        { phase: "downloading", downloadedBytes: MAX_SAFE_BYTES, totalBytes: null },
      ],
    },
  ];
  for (const c of cases) {
    const updater = new DesktopUpdater();
    await updater.check(async () => new FakeHandle("2.0.0", "1.0.0", c.events));
    const reports: UpdateProgress[] = [];
    await updater.install("2.0.0", (p) => reports.push(p));
    assert.deepEqual(reports, c.reports, c.name);
  }

  const updater = new DesktopUpdater();
  await updater.check(async () => new FakeHandle("2.0.0", "1.0.0", [], true));
  assert.equal(await code(updater.install("2.0.0", () => {})), "desktop_update_install_failed");
  assert.equal(await code(updater.install("2.0.0", () => {})), "desktop_update_not_checked");
});
