// A customer turn of kind "openai_api" that passes every rule of the turn contract, named
// by its invocation id (which also names its journal entry), and the checksum of a reply
// content as the web UI computes it: its own encoder, bundled from the app's sources.
import crypto from "node:crypto";
import { createRequire } from "node:module";
import path from "node:path";

import { repoRoot } from "./world-config.mjs";

export const turnModel = "gpt-5.6-sol";

export function customerTurn(invocationId = crypto.randomUUID()) {
  const instructions = "Answer the Maltese VAT question.";
  return {
    contract_version: "norva-customer-responses-turn-v1",
    workflow_contract: "agentic-memo-max-owner-v2",
    tenant_id: "11111111-1111-4111-8111-111111111111",
    user_id: "22222222-2222-4222-8222-222222222222",
    device_id: "33333333-3333-4333-8333-333333333333",
    execution_session_id: "44444444-4444-4444-8444-444444444444",
    case_id: "55555555-5555-4555-8555-555555555555",
    run_id: "66666666-6666-4666-8666-666666666666",
    invocation_id: invocationId,
    role: "owner",
    phase: "research",
    profile_id: "vat-memo",
    profile_version: "2026.1",
    prompt_checksum_sha256: crypto.createHash("sha256").update(instructions).digest("hex"),
    input_checksum_sha256: "a".repeat(64),
    output_schema_checksum_sha256: "b".repeat(64),
    requested_model_identifier: turnModel,
    funding_source: "customer_managed",
    idempotency_key: `turn-${invocationId}`,
    timeout_seconds: 30,
    max_input_tokens: 100000,
    body: {
      model: turnModel,
      instructions,
      input: [{ role: "user", content: "Is a sale of a used car exempt?" }],
      store: false,
      reasoning: { effort: "max" },
      include: ["reasoning.encrypted_content"],
      tools: [
        {
          type: "function",
          name: "search_corpus",
          description: "Looks things up.",
          parameters: { type: "object" },
          strict: true,
        },
      ],
      tool_choice: "auto",
      parallel_tool_calls: false,
      max_output_tokens: 1000,
      text: { format: { type: "json_schema", name: "memo", schema: { type: "object" }, strict: true } },
      safety_identifier: "user-7f3a",
      metadata: { norva_invocation_id: invocationId, norva_role: "owner" },
    },
  };
}

// The web UI's canonical encodings module, bundled in memory with the app's esbuild:
// the checksum compared with the native side's is the page's own.
export async function webCanonical() {
  const app = path.join(repoRoot, "app");
  const { build } = createRequire(path.join(app, "package.json"))("esbuild");
  const out = await build({
    absWorkingDir: app,
    entryPoints: ["src/encoding/canonical.ts"],
    bundle: true,
    platform: "node",
    format: "esm",
    target: ["node20"],
    write: false,
    logLevel: "warning",
  });
  const code = out.outputFiles[0].text;
  const module = await import("data:text/javascript;base64," + Buffer.from(code).toString("base64"));
  return {
    ...module,
    // What the page delivers as a turn's response checksum.
    responseChecksum: (content) => module.sha256HexOfBytes(module.typedCanonicalBytes(content)),
  };
}
