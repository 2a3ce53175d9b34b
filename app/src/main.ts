// The page until the full web UI lands: it shows the product and proves the bridge by
// asking the native side for the journey mode and the deployment configuration.
import { invoke } from "./bridge/core";

function show(id: string, state: "ok" | "error", text: string): void {
  const element = document.getElementById(id);
  if (!element) return;
  element.dataset.state = state;
  element.textContent = text;
}

async function ask(id: string, command: string): Promise<void> {
  try {
    const reply = await invoke(command);
    show(id, "ok", JSON.stringify(reply));
  } catch (error) {
    show(id, "error", typeof error === "string" ? error : String(error));
  }
}

async function start(): Promise<void> {
  await ask("journey-mode", "journey_mode_requested");
  await ask("deployment", "deployment_config");
  document.documentElement.dataset.bridge = "ready";
}

void start();
