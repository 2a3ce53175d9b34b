// The page's invoke: a progress channel lives as long as its command.
import assert from "node:assert/strict";
import { test } from "node:test";

type Ipc = { deliver(id: number, message: string): void };
const page = globalThis as unknown as { window?: unknown; webkit?: unknown; __NORVA_IPC__?: Ipc };
page.window ??= globalThis;
// The native side: sends one progress message on the command's channel, then replies.
let answer: { ok: boolean; value?: unknown; error?: unknown } = { ok: true, value: "connected" };
let lastChannel = 0;
page.webkit = {
  messageHandlers: {
    norva: {
      async postMessage(message: { args: Record<string, unknown> }) {
        const ref = Object.values(message.args).find((v) => typeof v === "string" && v.startsWith("__CHANNEL__:")) as string;
        lastChannel = Number(ref.slice("__CHANNEL__:".length));
        page.__NORVA_IPC__!.deliver(lastChannel, JSON.stringify({ started: true }));
        return JSON.stringify(answer);
      },
    },
  },
};

test("a progress channel's callback is removed when its command settles", async () => {
  const { Channel, invoke } = await import("../src/bridge/core");
  for (const reply of [{ ok: true, value: "connected" }, { ok: false, error: "connector_auth_cancelled" }]) {
    answer = reply;
    const seen: unknown[] = [];
    const settled = await invoke("codex_login", { onProgress: new Channel((m) => seen.push(m)) }).then(
      (v) => ["ok", v],
      (e) => ["error", e],
    );
    assert.deepEqual(settled, reply.ok ? ["ok", "connected"] : ["error", "connector_auth_cancelled"]);
    assert.deepEqual(seen, [{ started: true }], "messages before the reply arrive");
    page.__NORVA_IPC__!.deliver(lastChannel, JSON.stringify({ late: true }));
    assert.deepEqual(seen, [{ started: true }], "nothing reaches the callback after the command settled");
  }
});
