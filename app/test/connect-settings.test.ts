// The stop after a worker failure and the connection settings' actions.
import { element, nativeCommands, nativeCalls } from "./fake-page";
import assert from "node:assert/strict";
import { test } from "node:test";
import { ServiceError } from "../src/api/errors";
import { ConnectorError } from "../src/connectors/checks";
import { SIGNING_OUT_TEXT, type Controller } from "../src/controller/controller";
import { ACTION_FAILED_TEXT, CONNECT_FAILED_TEXT } from "../src/connect/connect-flow";
import { keptUntilTime, keptWithSessionText } from "../src/controller/record-texts";
import { ReportLeftToRecord } from "../src/workers/timing";
import { KEYRING_UNAVAILABLE_TEXT } from "../src/controller/errors";
import { ACTIVE } from "./fixtures/device";
import { IDS } from "./fixtures/turn";
import {
  choose,
  connectorCommands,
  connectWorld,
  DELIVERY_KEY,
  KEPT_UNTIL,
  NEW_SESSION,
  requestLines,
  sessionAnswer,
  storedSessions,
  visibleScreen,
  type FakeWorkers,
  type WorldOptions,
} from "./connect-world";

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

// A recorded session whose delivery can be asked about.
const KEPT_SESSION = { ...ACTIVE, modelAssurance: "reference", catalogueVersion: "norva-model-catalogue-1.3" } as const;

async function until(check: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !check(); i++) await tick();
}

// Connected with the given kind, the workers scripted before the submit.
async function connected(kind: "openai_api" | "codex_subscription", script: (workers: FakeWorkers) => void = () => {}, options: WorldOptions = {}) {
  const world = await connectWorld({ opens: [sessionAnswer("gpt-5.6-sol")], ...options });
  script(world.workers);
  choose(kind, null);
  await world.controller.connect.submit();
  assert.equal(world.controller.executionSession, NEW_SESSION);
  world.service.requests.length = 0;
  nativeCalls.length = 0;
  return world;
}

const STOPPED =
  "The local connector stopped (connector_turn_prompt_mismatch). Research cannot advance while it is disconnected. Saved replies are retained; reactivation does not guarantee recovery of an interrupted model session.";

test("a worker failure stops the other worker, detaches the session and keeps it for a resume", async () => {
  const rows: { name: string; failure: unknown; closeFails?: boolean; alert: string; alarm: boolean }[] = [
    { name: "a turn check failed", failure: new ConnectorError("connector_turn_prompt_mismatch"), alert: STOPPED, alarm: false },
    {
      name: "a rejected tool action raises the security alarm",
      failure: new ConnectorError("connector_tool_action_rejected"),
      alert:
        "Security alarm: NORVA stopped the model turn because it attempted an unavailable action (connector_tool_action_rejected). No partial result was accepted and there is no Continue button.",
      alarm: true,
    },
    {
      name: "the runtime could not be closed",
      failure: new ConnectorError("connector_turn_prompt_mismatch"),
      closeFails: true,
      alert:
        "The local connector stopped, but process cleanup was not confirmed (connector_sidecar_cleanup_unconfirmed). Close and reopen NORVA before activating it again. Your saved case and pending delivery are retained.",
      alarm: false,
    },
    { name: "a failure that is no error", failure: 42, alert: STOPPED.replace("connector_turn_prompt_mismatch", "The operation failed safely. Please retry."), alarm: false },
  ];
  for (const row of rows) {
    let fail: (error: unknown) => void = () => {};
    let channelStopped = false;
    const { controller, service, storage } = await connected("openai_api", (workers) => {
      workers.model = () => new Promise((_, reject) => (fail = reject));
      workers.channel = (options) =>
        new Promise((resolve) =>
          options.signal.addEventListener("abort", () => {
            channelStopped = true;
            resolve(undefined);
          }),
        );
    });
    if (row.closeFails) {
      nativeCommands.set("close_customer_runtime", () => {
        throw "connector_sidecar_cleanup_unconfirmed";
      });
    }
    fail(row.failure);
    await until(() => element("connection-status").textContent === "Signed in · connector stopped");
    assert.equal(channelStopped, true, row.name);
    assert.equal(element("connection-confirmation").hidden, true, row.name);
    assert.equal(element("alert").textContent, row.alert, row.name);
    assert.equal(element("alert").classes.has("fire-alarm"), row.alarm, row.name);
    assert.deepEqual(visibleScreen(), ["connector-panel"], row.name);
    assert.equal(element("journey-steps").children.find((item) => item.classes.has("active"))?.dataset.step, "connector_setup", row.name);
    assert.deepEqual(connectorCommands(), ["close_customer_runtime"], row.name);
    assert.equal(controller.executionSession, null, row.name);
    assert.equal(controller.serviceClient!.attachedExecutionSession, null, row.name);
    assert.equal(controller.workerAbort, null, row.name);
    await until(() => controller.runningWorkers === null);
    assert.equal(controller.runningWorkers, null, row.name);
    assert.equal(element("execution-summary").textContent, "OpenAI API · Disconnected · Model: gpt-5.6-sol", row.name);
    // Not revoked: the next activation of the same selection resumes it.
    assert.deepEqual(requestLines(service), [], row.name);
    assert.equal(storedSessions(storage).activeSession?.executionSessionId, NEW_SESSION, row.name);
  }
});

test("workers that end after a shutdown stop nothing", async () => {
  let fail: (error: unknown) => void = () => {};
  const { controller } = await connected("openai_api", (workers) => {
    workers.model = (options) =>
      new Promise((_, reject) => {
        fail = reject;
        options.signal.addEventListener("abort", () => reject(new ConnectorError("connector_aborted")));
      });
  });
  await controller.queue.run(() => controller.shutDownSession());
  fail(new ConnectorError("connector_turn_prompt_mismatch"));
  for (let i = 0; i < 10; i++) await tick();
  await controller.queue.run(() => undefined);
  assert.notEqual(element("connection-status").textContent, "Signed in · connector stopped");
  assert.equal(element("alert").textContent, "");
});

type Action = "login" | "status" | "logout" | "remove";
const BUTTONS: Record<Action, string> = {
  login: "codex-login-button",
  status: "codex-status-button",
  logout: "codex-logout-button",
  remove: "remove-api-key-button",
};

async function press(controller: Controller, action: Action): Promise<void> {
  element(BUTTONS[action]).dispatch("click");
  await tick();
  await until(() => !controller.connectorBusy);
  await controller.queue.run(() => undefined);
  await tick();
}

test("connection settings actions", async () => {
  const rows: {
    name: string;
    connectedWith?: "openai_api" | "codex_subscription";
    registration?: WorldOptions["registration"];
    // A delivery record stored for the registration's active session.
    delivery?: boolean;
    // What the stop's question comes to for that delivery (kept before its deadline by default).
    settle?: FakeWorkers["settle"];
    action: Action;
    native?: WorldOptions["native"];
    declined?: boolean;
    alert: string;
    commands: string[];
    requests: string[];
    connection: string;
    question?: string;
    // The line under the form afterwards (checked where given).
    setup?: string;
  }[] = [
    { name: "Codex sign-in", action: "login", alert: "ChatGPT / Codex is connected for NORVA.", commands: ["codex_login"], requests: [], connection: "Signed in" },
    { name: "Codex sign-in not confirmed", action: "login", native: { codex_login: () => "pending" }, alert: "CODEX_LOGIN_FAILED", commands: ["codex_login"], requests: [], connection: "Signed in" },
    {
      name: "Codex sign-in timed out",
      action: "login",
      native: {
        codex_login: () => {
          throw "connector_auth_timeout";
        },
      },
      alert: "Sign-in timed out. Connect again to get a new link, then open it in a browser on this computer.",
      commands: ["codex_login"],
      requests: [],
      connection: "Signed in",
    },
    { name: "Codex login active", action: "status", alert: "ChatGPT / Codex login is active.", commands: ["codex_auth_status"], requests: [], connection: "Signed in" },
    {
      name: "Codex login missing",
      action: "status",
      native: { codex_auth_status: () => "disconnected" },
      alert: "CODEX_LOGIN_UNAVAILABLE",
      commands: ["codex_auth_status"],
      requests: [],
      connection: "Signed in",
    },
    {
      name: "Codex disconnect declined",
      action: "logout",
      declined: true,
      alert: "",
      commands: [],
      requests: [],
      connection: "Signed in",
      question: "Disconnect the NORVA Codex connector and remove its official login?",
    },
    {
      name: "Codex disconnect without a Codex session",
      connectedWith: "openai_api",
      action: "logout",
      alert: "ChatGPT / Codex disconnected; NORVA-owned Codex metadata was removed.",
      commands: ["codex_logout"],
      requests: [],
      connection: "Your enquiry",
    },
    {
      name: "Codex disconnect while Codex is connected shuts the session down first",
      connectedWith: "codex_subscription",
      action: "logout",
      alert: "ChatGPT / Codex disconnected; NORVA-owned Codex metadata was removed.",
      commands: ["close_customer_runtime", "codex_logout"],
      requests: [`POST /v1/execution-sessions/${NEW_SESSION}/revoke session-revoke-*`],
      connection: "Signed in · connector required",
    },
    {
      name: "Codex disconnect with a recorded Codex session",
      registration: { activeSession: { ...ACTIVE, connectorKind: "codex_subscription" } },
      action: "logout",
      alert: "ChatGPT / Codex disconnected; NORVA-owned Codex metadata was removed.",
      commands: ["close_customer_runtime", "codex_logout"],
      requests: [`POST /v1/execution-sessions/${IDS.session}/revoke session-revoke-*`],
      connection: "Signed in · connector required",
    },
    {
      name: "Codex logout not confirmed",
      action: "logout",
      native: { codex_logout: () => "connected" },
      alert: "CODEX_LOGOUT_FAILED",
      commands: ["codex_logout"],
      requests: [],
      connection: "Signed in",
    },
    {
      name: "key removal declined",
      action: "remove",
      declined: true,
      alert: "",
      commands: [],
      requests: [],
      connection: "Signed in",
      question: "Remove the OpenAI API key stored by the system keyring?",
    },
    {
      name: "key removal while the API connection is in use shuts it down first",
      connectedWith: "openai_api",
      action: "remove",
      alert: "Stored OpenAI API key removed.",
      commands: ["close_customer_runtime", "credential_delete"],
      requests: [`POST /v1/execution-sessions/${NEW_SESSION}/revoke session-revoke-*`],
      connection: "Signed in · connector required",
    },
    {
      name: "key removal while Codex is connected leaves the session",
      connectedWith: "codex_subscription",
      action: "remove",
      alert: "Stored OpenAI API key removed.",
      commands: ["credential_delete"],
      requests: [],
      connection: "Your enquiry",
    },
    {
      name: "key removal refused by the credential store",
      action: "remove",
      native: {
        credential_delete: () => {
          throw "credential_store_unavailable";
        },
      },
      alert: KEYRING_UNAVAILABLE_TEXT,
      commands: ["credential_delete"],
      requests: [],
      connection: "Signed in",
      setup: ACTION_FAILED_TEXT,
    },
    // A delivery kept by the question refuses neither: the session and the record stay
    // for the next Connect, which needs no key to deliver it.
    {
      name: "key removal while a delivery of the API session is kept",
      registration: { activeSession: KEPT_SESSION },
      delivery: true,
      action: "remove",
      alert: `Stored OpenAI API key removed. ${keptWithSessionText({ until: KEPT_UNTIL, by: "answer" })}`,
      commands: ["close_customer_runtime", "credential_delete"],
      requests: [],
      connection: "Signed in · connector required",
    },
    {
      name: "Codex disconnect while a delivery of the Codex session is kept",
      registration: { activeSession: { ...KEPT_SESSION, connectorKind: "codex_subscription" } },
      delivery: true,
      action: "logout",
      alert: `ChatGPT / Codex disconnected; NORVA-owned Codex metadata was removed. ${keptWithSessionText({ until: KEPT_UNTIL, by: "answer" })}`,
      commands: ["close_customer_runtime", "codex_logout"],
      requests: [],
      connection: "Signed in · connector required",
    },
    // The service was asked, and answered that it awaits the result: past its deadline
    // it was reached all the same.
    ...(
      [
        ["key removal", "remove", "openai_api", "Stored OpenAI API key removed."],
        ["Codex disconnect", "logout", "codex_subscription", "ChatGPT / Codex disconnected; NORVA-owned Codex metadata was removed."],
      ] as const
    ).map(([what, action, kind, done]) => ({
      name: `${what} past the deadline of a kept delivery the service awaits`,
      registration: { activeSession: { ...KEPT_SESSION, connectorKind: kind } },
      delivery: true,
      settle: async () => ({ outcome: "kept" as const, until: Date.now() - 1, reason: new ConnectorError("connector_delivery_pending") }),
      action,
      alert: `${done} The result of a claimed research turn is kept on this computer past its time for delivery, with its research session: connecting again delivers it or lets it go.`,
      commands: ["close_customer_runtime", action === "remove" ? "credential_delete" : "codex_logout"],
      requests: [],
      connection: "Signed in · connector required",
    })),
    {
      name: "Codex logout refused: the line under the form says so",
      action: "logout",
      native: { codex_logout: () => "connected" },
      alert: "CODEX_LOGOUT_FAILED",
      commands: ["codex_logout"],
      requests: [],
      connection: "Signed in",
      setup: ACTION_FAILED_TEXT,
    },
  ];
  for (const row of rows) {
    const options: WorldOptions = { registration: row.registration, native: row.native, delivery: row.delivery };
    const { controller, service, storage, workers } = row.connectedWith ? await connected(row.connectedWith, undefined, options) : await connectWorld(options);
    if (row.settle) workers.settle = row.settle;
    const questions: string[] = [];
    globalThis.confirm = (question?: string) => (questions.push(question ?? ""), !row.declined);
    (element("connector-form").elements.namedItem("apiKey") as { value: string }).value = "sk-typed";
    await press(controller, row.action);
    assert.equal(element("alert").textContent, row.alert, row.name);
    assert.deepEqual(connectorCommands(), row.commands, row.name);
    assert.deepEqual(requestLines(service), row.requests, row.name);
    assert.equal(element("connection-status").textContent, row.connection, row.name);
    if (row.question) assert.deepEqual(questions, [row.question], row.name);
    if (row.setup !== undefined) assert.equal(element("connector-setup-status").textContent, row.setup, row.name);
    if (row.delivery) {
      assert.notEqual(storage.getItem(DELIVERY_KEY), null, row.name);
      assert.deepEqual(storedSessions(storage).activeSession, row.registration?.activeSession, row.name);
    }
    if (row.connection === "Signed in · connector required") {
      assert.deepEqual(visibleScreen(), ["connector-panel"], row.name);
      assert.equal(controller.executionSession, null, row.name);
    }
    const removed = row.action === "remove" && row.alert.startsWith("Stored OpenAI API key removed.");
    assert.equal(element("connector-form").elements.namedItem("apiKey").value, removed ? "" : "sk-typed", row.name);
    if (row.action === "remove" && !row.declined) {
      assert.deepEqual(nativeCalls.find((c) => c.cmd === "credential_delete")?.args, { name: "openai-api-key" }, row.name);
    }
    assert.equal(element("codex-login-button").disabled, false, row.name);
    controller.workerAbort?.abort();
  }
  globalThis.confirm = () => true;
});

test("a Codex button pressed while a connection is being made is ignored", async () => {
  let release: (status: string) => void = () => {};
  const { controller } = await connectWorld({
    native: { codex_auth_status: () => new Promise<string>((resolve) => (release = resolve)) },
    opens: [sessionAnswer("gpt-5.6-sol")],
  });
  choose("codex_subscription", null);
  const submitted = controller.connect.submit();
  await until(() => connectorCommands().includes("codex_auth_status"));
  element("codex-status-button").dispatch("click");
  release("connected");
  await submitted;
  await controller.queue.run(() => undefined);
  assert.deepEqual(connectorCommands().filter((cmd) => cmd === "codex_auth_status"), ["codex_auth_status"]);
  controller.workerAbort?.abort();
});

test("the form shows what the selected connection needs", async () => {
  await connectWorld();
  const rows: { kind: string; apiKey: boolean; codex: boolean; submit: string; setup: string; models: string[] }[] = [
    {
      kind: "codex_subscription",
      apiKey: false,
      codex: true,
      submit: "Connect Codex subscription →",
      setup: "Sign in with the ChatGPT account you use for Codex. Connection checks may use your provider allowance.",
      models: ["gpt-5.6-sol GPT-5.6 Sol (NORVA reference) — recommended *", "gpt-6-astra GPT-6 Astra (experimental, not NORVA-qualified)"],
    },
    {
      kind: "openai_api",
      apiKey: true,
      codex: false,
      submit: "Connect OpenAI API →",
      setup: "Connect with your own API key. Connection checks may use your provider allowance.",
      models: ["gpt-5.6-sol GPT-5.6 Sol (NORVA reference) — recommended *", "gpt-6-astra GPT-6 Astra (experimental, not NORVA-qualified)"],
    },
  ];
  for (const row of rows) {
    choose(row.kind, null);
    const shown = (id: string) => !element(id).hidden;
    assert.deepEqual([shown("api-key-label"), shown("api-key-help"), shown("remove-api-key-button")], [row.apiKey, row.apiKey, row.apiKey], row.kind);
    assert.deepEqual(
      ["codex-login-button", "codex-status-button", "codex-logout-button"].map(shown),
      [row.codex, row.codex, row.codex],
      row.kind,
    );
    assert.equal(element("connect-account-button").textContent, row.submit, row.kind);
    assert.equal(element("connector-setup-status").textContent, row.setup, row.kind);
    const select = element("connector-form").elements.namedItem("requestedModelIdentifier");
    const options = select.children as unknown as { value: string; textContent: string; selected: boolean }[];
    assert.deepEqual(
      options.map((o) => `${o.value} ${o.textContent}${o.selected ? " *" : ""}`),
      row.models,
      row.kind,
    );
    assert.equal(select.value, "gpt-5.6-sol", row.kind);
  }
});

test("Connection and model presets the form to the connection in use", async () => {
  const rows: { name: string; restore?: "fails"; busy?: boolean; screen: string[]; kind: string; model: string; alert: string }[] = [
    { name: "back to the connector screen", screen: ["connector-panel"], kind: "openai_api", model: "gpt-6-astra", alert: "" },
    { name: "ignored while a connection is being made", busy: true, screen: ["case-panel"], kind: "codex_subscription", model: "gpt-5.6-sol", alert: "" },
    { name: "an unreadable saved case stays on the enquiry", restore: "fails", screen: ["case-panel"], kind: "openai_api", model: "gpt-6-astra", alert: "CASE_WORKSPACE_INVALID" },
  ];
  for (const row of rows) {
    const world = await connectWorld({ opens: [sessionAnswer("gpt-6-astra")] });
    const { controller } = world;
    choose("openai_api", "gpt-6-astra");
    await controller.connect.submit();
    assert.equal(element("connection-confirmation").hidden, false, row.name);
    // The user looked at another selection meanwhile.
    choose("codex_subscription", "gpt-5.6-sol");
    if (row.restore) controller.restoreSavedSelection = () => Promise.reject(new Error("CASE_WORKSPACE_INVALID"));
    controller.connectorBusy = row.busy === true;
    element("manage-connection-button").dispatch("click");
    for (let i = 0; i < 5; i++) await tick();
    const form = element("connector-form");
    assert.deepEqual(visibleScreen(), row.screen, row.name);
    assert.equal(form.elements.namedItem("connectorKind").value, row.kind, row.name);
    assert.equal(form.elements.namedItem("requestedModelIdentifier").value, row.model, row.name);
    assert.equal(element("api-key-label").hidden, row.kind !== "openai_api", row.name);
    assert.equal(element("connection-confirmation").hidden, !row.busy, row.name);
    assert.equal(element("alert").textContent, row.alert, row.name);
    controller.connectorBusy = false;
    controller.workerAbort?.abort();
  }
});

test("a sign-out that waits for a provider call under way says so, then signs out", async () => {
  let finish: () => void = () => {};
  await connected("openai_api", (workers) => {
    // A turn past its provider start runs to its end after the stop.
    workers.model = (options) => new Promise((resolve) => options.signal.addEventListener("abort", () => (finish = () => resolve(undefined))));
  });
  element("sign-out-button").dispatch("click");
  await until(() => element("alert").textContent === SIGNING_OUT_TEXT);
  assert.equal(element("alert").textContent, SIGNING_OUT_TEXT);
  assert.deepEqual(visibleScreen(), ["case-panel"]);
  finish();
  await until(() => element("connection-status").textContent === "Not connected");
  assert.deepEqual(visibleScreen(), ["sign-in-panel"]);
  assert.notEqual(element("alert").textContent, SIGNING_OUT_TEXT);
});

test("a stop while a Connect retries a kept result's delivery ends those retries at once; the removal then runs, and a Connect so ended says in words that the result waits for the next one", async () => {
  const kept = `The result of a claimed research turn is kept on this computer until ${keptUntilTime(KEPT_UNTIL)}, with its research session: connecting again delivers it.`;
  const stopped = `Connecting was stopped. ${kept}`;
  const removed = `Stored OpenAI API key removed. ${kept}`;
  const required = "Signed in · connector required";
  const rows: {
    name: string;
    // A typed key makes the Connect change the connection: it delivers the result first.
    apiKey?: string;
    button: "remove-api-key-button" | "codex-logout-button" | "revoke-device-button" | "sign-out-button";
    // The connection of the session that holds the result (OpenAI API unless said).
    codex?: boolean;
    accepted: boolean;
    alert: string;
    status: string;
    setup?: string;
    // The stop ran its own action (its question asked, the key deleted).
    removes: boolean;
  }[] = [
    { name: "Remove stored OpenAI API key", button: "remove-api-key-button", accepted: true, alert: removed, status: required, removes: true },
    { name: "Remove stored OpenAI API key, during a Connect with a typed key", apiKey: "sk-new", button: "remove-api-key-button", accepted: true, alert: removed, status: required, removes: true },
    { name: "Remove stored OpenAI API key, declined", button: "remove-api-key-button", accepted: false, alert: stopped, status: "Signed in", setup: CONNECT_FAILED_TEXT, removes: false },
    { name: "Disconnect Codex", codex: true, button: "codex-logout-button", accepted: true, alert: `ChatGPT / Codex disconnected; NORVA-owned Codex metadata was removed. ${kept}`, status: required, removes: true },
    { name: "Disconnect Codex, declined", codex: true, button: "codex-logout-button", accepted: false, alert: stopped, status: "Signed in", setup: CONNECT_FAILED_TEXT, removes: false },
    { name: "Revoke this device, declined", button: "revoke-device-button", accepted: false, alert: stopped, status: "Signed in", setup: CONNECT_FAILED_TEXT, removes: false },
    { name: "Sign out", button: "sign-out-button", accepted: true, alert: `Signed out. ${kept}`, status: "Not connected", removes: false },
  ];
  const confirmBefore = globalThis.confirm;
  try {
    for (const row of rows) {
      const session = row.codex ? { ...KEPT_SESSION, connectorKind: "codex_subscription" as const } : KEPT_SESSION;
      const { controller, storage, workers } = await connectWorld({ registration: { activeSession: session }, delivery: true });
      const order: string[] = [];
      const signals: AbortSignal[] = [];
      // The Connect tries to deliver in an outage until a stop ends its tries; a stop's
      // own question finds the result pending at the service.
      workers.settle = (options, asker) => {
        if (asker !== "connect" && asker !== "switch") return Promise.resolve({ outcome: "kept", until: KEPT_UNTIL, reason: new ConnectorError("connector_delivery_pending") });
        signals.push(options.signal);
        return new Promise((resolve) => {
          const left = () => {
            order.push("delivery stopped");
            resolve({ outcome: "kept", until: KEPT_UNTIL, reason: new ReportLeftToRecord(new ServiceError(503, "SERVICE_UNAVAILABLE")) });
          };
          if (options.signal.aborted) left();
          else options.signal.addEventListener("abort", left);
        });
      };
      globalThis.confirm = (question?: string) => (order.push(`asked: ${question}`), row.accepted);
      choose(row.codex ? "codex_subscription" : "openai_api", null, row.apiKey ?? "");
      const connecting = controller.connect.submit();
      await until(() => signals.length > 0);
      assert.equal(signals.length, 1, `${row.name}: the Connect delivers`);
      assert.equal(signals[0]!.aborted, false, `${row.name}: no stop yet`);
      assert.equal(element(row.button).disabled, false, `${row.name}: the button may be pressed`);

      element(row.button).dispatch("click");
      await until(() => !controller.connectorBusy);
      assert.equal(controller.connectorBusy, false, `${row.name}: the Connect ended`);
      assert.equal(signals[0]!.aborted, true, `${row.name}: the stop ended the delivery's retries`);
      await connecting;
      await controller.queue.run(() => undefined);
      for (let i = 0; i < 5; i++) await tick();

      assert.equal(element("alert").textContent, row.alert, row.name);
      assert.equal(element("connection-status").textContent, row.status, row.name);
      if (row.setup !== undefined) assert.equal(element("connector-setup-status").textContent, row.setup, row.name);
      // The stop's action ran only once the Connect had ended, never beside it.
      if (row.button !== "sign-out-button") assert.equal(order[0], "delivery stopped", `${row.name}: ${order}`);
      assert.equal(nativeCalls.some((c) => c.cmd === (row.codex ? "codex_logout" : "credential_delete")), row.removes, `${row.name}: the credentials removed`);
      if (row.codex) assert.equal(element("codex-logout-button").disabled, false, `${row.name}: Disconnect usable again`);
      assert.equal(element("connect-account-button").disabled, false, `${row.name}: the form usable again`);
      // The result stays for the next Connect, with its session.
      assert.notEqual(storage.getItem(DELIVERY_KEY), null, row.name);
      assert.equal(storedSessions(storage).activeSession?.executionSessionId, KEPT_SESSION.executionSessionId, row.name);
      assert.equal(controller.stops.stopPending, false, `${row.name}: the stop settled`);
      controller.workerAbort?.abort();
    }
  } finally {
    globalThis.confirm = confirmBefore;
  }
});
