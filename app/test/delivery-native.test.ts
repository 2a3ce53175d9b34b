// The delivery store over the program's own seal and open commands, through the command host.
import { CommandHost, hostSkipReason } from "./native-host";
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { DeliveryCipher } from "../src/bridge/bridges";
import { CustomerDeliveryStore, deliveryRecordKey, type DeliveryIdentity } from "../src/delivery/store";
import { baseClaim, IDS } from "./fixtures/turn";

const hostSkip = hostSkipReason();
let host: CommandHost;
before(() => {
  if (!hostSkip) host = new CommandHost();
});
after(async () => {
  if (host) assert.equal(await host.close(), 0);
});

function memoryStorage() {
  const items = new Map<string, string>();
  return { items, getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), removeItem: (k: string) => void items.delete(k) };
}

test("a record sealed for one session does not open for another", { skip: hostSkip ?? false }, async (t) => {
  const cipher = new DeliveryCipher();
  const a: DeliveryIdentity = { userId: IDS.user, deviceId: IDS.device, executionSessionId: IDS.session, signingKeyId: IDS.signingKey, connectorKind: "openai_api" };
  const b: DeliveryIdentity = { ...a, executionSessionId: "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa" };
  const probe = await cipher.seal(a, { probe: true }).then(
    () => null,
    (e: unknown) => e,
  );
  if (probe === "command_not_implemented") {
    t.skip("the native delivery seal is not built yet");
    return;
  }
  const storage = memoryStorage();
  const storeA = new CustomerDeliveryStore(storage, deliveryRecordKey("reg", a.executionSessionId), a, cipher);
  const written = await storeA.save(baseClaim());
  assert.deepEqual(await storeA.load(), written);
  const ready = await storeA.markReady(written);

  const keyB = deliveryRecordKey("reg", b.executionSessionId);
  storage.setItem(keyB, storage.getItem(deliveryRecordKey("reg", a.executionSessionId))!);
  const storeB = new CustomerDeliveryStore(storage, keyB, b, cipher);
  await assert.rejects(storeB.load(), (e: unknown) => typeof e === "string" && e.startsWith("connector_delivery_"));
  await storeA.clear(ready);
  assert.equal(await storeA.load(), null);
});
