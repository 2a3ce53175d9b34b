// The one alert line: every failure the user sees goes through showError.
import { errorText } from "../controller/errors";

// The parts of the page the alert line touches (a structural type, so that tests can
// hand in plain objects).
export interface AlertElement {
  textContent: string | null;
  dataset: Record<string, string | undefined>;
  setAttribute(name: string, value: string): void;
  classList: { add(name: string): void; remove(name: string): void };
}

export interface AlertTarget {
  alert: AlertElement;
  confirmation: { hidden: boolean };
}

export const AUTH_CANCELLED_TEXT = "Sign-in cancelled. You can connect again when ready.";
export const AUTH_TIMEOUT_TEXT = "Sign-in timed out. Connect again to get a new link, then open it in a browser on this computer.";

export function showAlert(target: AlertTarget, text = ""): void {
  const alert = target.alert;
  if (!text) alert.classList.remove("fire-alarm");
  alert.textContent = text;
  alert.dataset.tone = "info";
  alert.setAttribute("role", "status");
}

export function showSecurityAlarm(target: AlertTarget, code: string): void {
  const alert = target.alert;
  alert.classList.add("fire-alarm");
  alert.textContent = `Security alarm: NORVA stopped the model turn because it attempted an unavailable action (${code}). No partial result was accepted and there is no Continue button.`;
}

export function showError(target: AlertTarget, failure: unknown): void {
  const text = errorText(failure);
  if (text === "connector_auth_cancelled") return showAlert(target, AUTH_CANCELLED_TEXT);
  if (text === "connector_auth_timeout") return showAlert(target, AUTH_TIMEOUT_TEXT);
  if (text === "connector_tool_action_rejected") showSecurityAlarm(target, text);
  else showAlert(target, text);
  target.alert.dataset.tone = "error";
  target.alert.setAttribute("role", "alert");
  target.confirmation.hidden = true;
}
