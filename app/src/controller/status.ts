// The status pill's summary and the case workspace key of a user.

export function caseWorkspaceKey(serviceOrigin: string, authUrl: string, userId: string): string {
  return ["norva-case-workspace-v2", serviceOrigin, authUrl, userId].join(":");
}

const KIND_NAMES: Record<string, string> = {
  openai_api: "OpenAI API",
  codex_subscription: "Codex subscription",
};

// The status pill's summary of the connection.
export function connectionSummary(kind: string | null, model: string, experimental: boolean, connected: boolean): string {
  if (kind === null) return "No AI account connected";
  const name = KIND_NAMES[kind] ?? kind;
  const text = `${name} · ${connected ? "Connected" : "Disconnected"} · Model: ${model}`;
  return experimental ? `${text} · Experimental / not NORVA-qualified` : text;
}
