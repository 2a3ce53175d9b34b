// The connector form: which controls each connection shows, the model list of a kind,
// and the busy switch of the connector buttons.
import { modelsForConnector, referenceModelIdentifier } from "../contract";
import { buttonById, byId, field, formById } from "../ui/dom";

export type ConnectorKind = "codex_subscription" | "openai_api";

export const CONNECTOR_KINDS: readonly ConnectorKind[] = ["codex_subscription", "openai_api"];

export function isConnectorKind(kind: unknown): kind is ConnectorKind {
  return kind === "codex_subscription" || kind === "openai_api";
}

export const SUBMIT_TEXT: Record<ConnectorKind, string> = {
  codex_subscription: "Connect Codex subscription →",
  openai_api: "Connect OpenAI API →",
};

export const SETUP_TEXT: Record<ConnectorKind, string> = {
  codex_subscription: "Sign in with the ChatGPT account you use for Codex. Connection checks may use your provider allowance.",
  openai_api: "Connect with your own API key. Connection checks may use your provider allowance.",
};

export const CODEX_BUTTONS = ["codex-login-button", "codex-status-button", "codex-logout-button"] as const;

export function connectorForm(): HTMLFormElement {
  return formById("connector-form");
}

export function selectedKind(): string {
  return field(connectorForm(), "connectorKind").value;
}

export function setupStatus(text: string): void {
  byId("connector-setup-status").textContent = text;
}

// The form's own line for the selected connection, in place of what a finished action
// said there.
export function resetSetupStatus(): void {
  const kind = selectedKind();
  if (isConnectorKind(kind)) setupStatus(SETUP_TEXT[kind]);
}

export function adaptConnectorForm(kind: string): void {
  const api = kind === "openai_api";
  const codex = kind === "codex_subscription";
  byId("api-key-label").hidden = !api;
  byId("api-key-help").hidden = !api;
  buttonById("remove-api-key-button").hidden = !api;
  for (const id of CODEX_BUTTONS) buttonById(id).hidden = !codex;
  if (isConnectorKind(kind)) {
    buttonById("connect-account-button").textContent = SUBMIT_TEXT[kind];
    setupStatus(SETUP_TEXT[kind]);
  }
}

export function fillModelOptions(kind: string): void {
  const select = field(connectorForm(), "requestedModelIdentifier") as unknown as HTMLSelectElement;
  const options = modelsForConnector(kind).map((model) => {
    const option = document.createElement("option");
    option.value = model.identifier;
    option.textContent = model.recommended ? `${model.label} — recommended` : model.label;
    option.selected = model.identifier === referenceModelIdentifier;
    return option;
  });
  select.replaceChildren(...options);
  if (options.some((option) => option.value === referenceModelIdentifier)) select.value = referenceModelIdentifier;
}

// While a connector operation runs, the submit and the Codex buttons stay disabled.
export function setConnectorButtonsEnabled(enabled: boolean): void {
  buttonById("connect-account-button").disabled = !enabled;
  for (const id of CODEX_BUTTONS) buttonById(id).disabled = !enabled;
}
