import assert from "node:assert/strict";
import { mock, test } from "node:test";
import { AccountApi } from "../src/api/account";
import { ResearchCasesApi } from "../src/api/cases";
import { InvocationChannelsApi } from "../src/api/channels";
import { ServiceClient } from "../src/api/client";
import { DevicesApi } from "../src/api/devices";
import { ModelTurnsApi } from "../src/api/model-turns";
import { FakeDevice } from "./fake-service";
import { IDS } from "./fixtures/turn";

// A service that never answers: only the client's timer ends the exchange.
function silentClient(): { client: ServiceClient; sent: Promise<void> } {
  let markSent = () => {};
  const sent = new Promise<void>((resolve) => (markSent = resolve));
  const fetch = (_url: string, init: RequestInit) => {
    markSent();
    return new Promise<Response>((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(new Error("aborted"))));
  };
  const client = new ServiceClient("https://api.norva.test", new FakeDevice(), fetch);
  client.setExecutionSession(IDS.session);
  return { client, sent };
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

test("standard and long time-outs per family", async () => {
  const rows: [string, (c: ServiceClient) => Promise<unknown>, number][] = [
    ["account status", (c) => new AccountApi(c, new FakeDevice()).accountStatus(), 45_000],
    ["enrolment", (c) => new DevicesApi(c).enrollDevice("NORVA desktop", "a", "b", "desktop-enroll-k"), 45_000],
    ["turn claim", (c) => new ModelTurnsApi(c).claimTurn(IDS.device, IDS.session, "openai_api", "claim-k"), 45_000],
    ["channel claim", (c) => new InvocationChannelsApi(c).claimInvocationChannel("openai_api", "channel-claim-k"), 1_260_000],
    ["case read", (c) => new ResearchCasesApi(c).maxOwnerCase(IDS.case), 1_260_000],
  ];
  for (const [name, call, limit] of rows) {
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      let result = "pending";
      const { client, sent } = silentClient();
      call(client).then(
        () => (result = "resolved"),
        (e: Error) => (result = e.message),
      );
      await sent;
      mock.timers.tick(limit - 1);
      await settle();
      assert.equal(result, "pending", `${name} before ${limit} ms`);
      mock.timers.tick(1);
      await settle();
      assert.equal(result, "0:REQUEST_TIMEOUT", `${name} at ${limit} ms`);
    } finally {
      mock.timers.reset();
    }
  }
});
