// The channel worker: serves up to two of the service's model invocation channels. Each
// channel's turn requests run one after another through the same native customer-turn
// commands as the model-turn worker; there is no delivery record, because a request that
// comes again finds its journal entry (completed: answered from the journal; started or
// retired: refused) and the provider is never called twice.
import { InvocationChannelsApi, type ChannelLease, type PendingChannelMessage } from "../api/channels";
import type { ClaimedCustomerTurn, ProviderReply } from "../api/records";
import type { ConnectorKindArg } from "../bridge/native";
import { buildSignedTurnResult, checkTurnReply, ConnectorError } from "../connectors/checks";
import { ProtocolConstants } from "../contract";
import type { WorkerEvent } from "./events";
import { responseChecksum } from "../proofs/device-proof";
import { openSessionTurn, type ModelWorkerOptions } from "./model-turn";
import { abortableDelay, afterRunningCall, channelFailureCode, systemClock, throwIfAborted, type WorkerClock } from "./timing";

export interface ChannelWorkerOptions
  extends Omit<ModelWorkerOptions, "deliveryStore" | "idleDelayMs" | "terminalRetryDelayMs" | "terminalConfirmationGraceMs"> {
  idleDelayMs?: number;
  maxConcurrentChannels?: number;
  heartbeatIntervalMs?: number;
}

const DEFAULT_IDLE_DELAY_MS = 750;
const DEFAULT_HEARTBEAT_INTERVAL_MS = 20_000;
const MAX_CHANNELS = 2;

// The claim-shaped record the turn checks, the reply check and the signature read.
export function channelMessageToClaim(message: PendingChannelMessage): ClaimedCustomerTurn {
  if (message.message_type !== "turn_request") throw new ConnectorError("connector_channel_message_unsupported");
  const claim = {
    request_kind: "responses_turn",
    protocol_version: ProtocolConstants.protocol_version_v3,
    task_id: message.channel_id,
    attempt: message.sequence,
    profile_id: message.profile_id ?? "",
    profile_version: message.profile_version ?? "",
    requested_model_identifier: message.requested_model_identifier ?? "",
    required_provider_model_revision: message.requested_model_identifier ?? "",
    model_assurance: message.model_assurance === "experimental" ? "experimental" : "reference",
    provider_idempotency_key: message.provider_idempotency_key ?? null,
    max_output_tokens: message.max_output_tokens ?? 0,
    timeout_seconds: message.timeout_seconds ?? 0,
  };
  return claim as unknown as ClaimedCustomerTurn;
}

function finite(value: number | undefined, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

// A failure of the native turn commands that the channel is told about before it ends.
class ReportedFailure {
  constructor(readonly error: unknown) {}
}

class ChannelWorker {
  private readonly api: InvocationChannelsApi;
  private readonly kind: ConnectorKindArg;
  private readonly clock: WorkerClock;
  private readonly idleDelay: number;
  private readonly maxChannels: number;
  private readonly heartbeatInterval: number;

  constructor(private readonly options: ChannelWorkerOptions) {
    this.api = new InvocationChannelsApi(options.api);
    this.kind = options.connectorKind as ConnectorKindArg;
    this.clock = options.clock ?? systemClock;
    this.idleDelay = Math.max(finite(options.idleDelayMs, DEFAULT_IDLE_DELAY_MS), 100);
    this.maxChannels = Math.min(Math.max(Math.floor(finite(options.maxConcurrentChannels, MAX_CHANNELS)), 1), MAX_CHANNELS);
    this.heartbeatInterval = Math.max(finite(options.heartbeatIntervalMs, DEFAULT_HEARTBEAT_INTERVAL_MS), 10);
  }

  private emit(event: WorkerEvent): void {
    this.options.onEvent?.(event);
  }

  private releaseKey(channel: ChannelLease): string {
    return `channel-release-${channel.channel_id}-${channel.epoch}`;
  }

  async run(): Promise<void> {
    const signal = this.options.signal;
    const served = new Map<string, Promise<void>>();
    let failure: { error: unknown } | null = null;
    // Claims owed an idle delay: one for every channel that ended without serving a turn
    // or with a failure. A service that leases channels before it has anything for them
    // would otherwise be claimed from as fast as it answers.
    let heldClaims = 0;
    const channelEnded = (servedTurn: boolean) => {
      heldClaims = servedTurn ? 0 : heldClaims + 1;
    };
    try {
      while (!signal.aborted) {
        while (!signal.aborted && served.size < this.maxChannels) {
          if (heldClaims > 0) {
            heldClaims--;
            await abortableDelay(this.idleDelay, signal, this.clock);
          }
          const channel = await this.api.claimInvocationChannel(this.options.connectorKind, "channel-claim-" + crypto.randomUUID());
          if (channel === null) break;
          const id = channel.channel_id;
          if (served.has(id)) {
            await this.api.releaseInvocationChannel(id, channel.lease_token, this.releaseKey(channel));
            throw new ConnectorError("connector_channel_duplicate_claim");
          }
          this.emit({ type: "claimed", taskId: id, profileId: channel.role });
          served.set(
            id,
            this.serveChannel(channel).then((servedTurn) => {
              served.delete(id);
              channelEnded(servedTurn);
            }),
          );
        }
        if (served.size === 0) {
          this.emit({ type: "idle" });
          await abortableDelay(this.idleDelay, signal, this.clock);
          continue;
        }
        await this.waitForChannelOrDelay([...served.values()]);
      }
    } catch (error) {
      if (!signal.aborted) failure = { error };
    }
    await Promise.all([...served.values()]);
    if (failure !== null) throw failure.error;
  }

  // Until a served channel ends or the idle delay passes; a stop only ends the wait.
  private async waitForChannelOrDelay(channels: Promise<void>[]): Promise<void> {
    const signal = this.options.signal;
    const wait = new AbortController();
    const stop = () => wait.abort();
    signal.addEventListener("abort", stop, { once: true });
    try {
      await Promise.race([...channels, this.clock.sleep(this.idleDelay, wait.signal).catch(() => {})]);
    } finally {
      signal.removeEventListener("abort", stop);
      wait.abort();
    }
  }

  // Never fails; resolves true when the channel served at least one turn and ended
  // without a failure (its release included).
  private async serveChannel(channel: ChannelLease): Promise<boolean> {
    const signal = this.options.signal;
    const id = channel.channel_id;
    let failed = false;
    let turns = 0;
    try {
      let after = 0;
      while (!signal.aborted) {
        const message = await this.api.invocationPendingMessage(id, channel.lease_token, after);
        if (message === null) break;
        await this.serveChannelTurn(channel, message);
        after = message.sequence;
        turns++;
        this.emit({ type: "completed", taskId: id });
      }
    } catch (error) {
      failed = true;
      this.emit({ type: "failed", taskId: id, code: channelFailureCode(error) });
    }
    try {
      await this.api.releaseInvocationChannel(id, channel.lease_token, this.releaseKey(channel));
    } catch (error) {
      if (!failed && !signal.aborted) this.emit({ type: "failed", taskId: id, code: channelFailureCode(error) });
      failed = true;
    }
    return turns > 0 && !failed;
  }

  private async serveChannelTurn(channel: ChannelLease, message: PendingChannelMessage): Promise<void> {
    try {
      await this.runChannelTurn(channel, message);
    } catch (error) {
      if (!(error instanceof ReportedFailure)) throw error;
      // The channel learns what failed; a failed report fails the turn in its place.
      const key = "channel-failure-" + message.turn_token.slice(0, 24);
      await this.api.submitInvocationFailure(
        channel.channel_id,
        channel.lease_token,
        message.turn_token,
        channelFailureCode(error.error),
        key,
      );
      throw error.error;
    }
  }

  private async runChannelTurn(channel: ChannelLease, message: PendingChannelMessage): Promise<void> {
    const o = this.options;
    const runtime = o.runtime;
    const reported = async <T>(call: () => Promise<T>): Promise<T> => {
      try {
        return await call();
      } catch (error) {
        throw new ReportedFailure(error);
      }
    };
    throwIfAborted(o.signal);
    const claim = channelMessageToClaim(message);
    const turn = await openSessionTurn(o, message.payload_ciphertext_b64, claim);
    const retirement = await reported(() => runtime.turnRetirement(this.kind, turn));
    if (retirement !== null && retirement !== undefined) throw new ReportedFailure(new ConnectorError("connector_turn_retired"));
    // A call that still runs in the program for this turn (the page was loaded again
    // meanwhile) is waited for: its reply is then here. A stop during the wait reports
    // nothing.
    const waiting = () => this.emit({ type: "waiting", taskId: channel.channel_id });
    let reply: ProviderReply | null;
    try {
      reply = (await afterRunningCall(() => runtime.recoverTurn(this.kind, turn), o.signal, this.clock, Infinity, waiting)) as ProviderReply | null;
    } catch (error) {
      throwIfAborted(o.signal);
      throw new ReportedFailure(error);
    }
    const startedKey = "channel-started-" + message.turn_token.slice(0, 16);
    if (reply === null || reply === undefined) {
      await reported(() => runtime.validateTurnBeforeProviderStart(this.kind, turn));
      throwIfAborted(o.signal);
      await this.api.markInvocationTurnStarted(channel.channel_id, channel.lease_token, message.turn_token, startedKey);
      const beats = new AbortController();
      const heartbeats = this.heartbeats(channel, beats.signal);
      let invoked: { reply: ProviderReply } | { failure: ReportedFailure };
      try {
        invoked = { reply: (await runtime.invokeTurn(this.kind, turn)) as ProviderReply };
      } catch (error) {
        invoked = { failure: new ReportedFailure(error) };
      }
      beats.abort();
      const heartbeatFailure = await heartbeats;
      if ("failure" in invoked) throw invoked.failure;
      // The reply is journaled, but the lease may be gone: a new request finds it there.
      if (heartbeatFailure !== null) throw heartbeatFailure.error;
      reply = invoked.reply;
    } else {
      await this.api.markInvocationTurnStarted(channel.channel_id, channel.lease_token, message.turn_token, startedKey);
    }
    const checked = checkTurnReply(o.connectorKind, claim, reply);
    const signed = await buildSignedTurnResult({
      claimed: claim,
      deviceId: o.deviceId,
      signingKeyId: o.signingKeyId,
      reply: checked,
      shell: { signWithDeviceKey: (bytes) => o.signWithDeviceKey(bytes) },
    });
    await this.api.submitInvocationTurnResult(
      channel.channel_id,
      channel.lease_token,
      {
        channel_id: channel.channel_id,
        turn_token: message.turn_token,
        attempt: message.sequence,
        device_id: signed.device_id,
        content: signed.content,
        usage: signed.usage as unknown as Record<string, unknown>,
        requested_model_identifier: signed.requested_model_identifier,
        provider_reported_model_identifier: signed.provider_reported_model_identifier,
        model_assurance: signed.model_assurance,
        signature: signed.signature,
        signing_key_id: signed.signing_key_id,
      },
      "channel-result-" + message.turn_token.slice(0, 24),
    );
    const checksum = await responseChecksum(checked.content);
    const retired = await runtime.retireTurn(this.kind, turn, checksum);
    if (typeof retired !== "object" || retired === null || retired.response_checksum_sha256 !== checksum) {
      throw new ConnectorError("connector_delivery_checksum_mismatch");
    }
  }

  // Keeps the channel's lease while the provider works; the first failure is kept and
  // fails the turn once the invoke has ended.
  private async heartbeats(channel: ChannelLease, signal: AbortSignal): Promise<{ error: unknown } | null> {
    try {
      for (let i = 1; ; i++) {
        await abortableDelay(this.heartbeatInterval, signal, this.clock);
        const key = `channel-heartbeat-${channel.channel_id}-${channel.epoch}-${i}`;
        await this.api.heartbeatInvocationChannel(channel.channel_id, channel.lease_token, key);
      }
    } catch (error) {
      return signal.aborted ? null : { error };
    }
  }
}

export function runChannelWorker(options: ChannelWorkerOptions): Promise<void> {
  return new ChannelWorker(options).run();
}
