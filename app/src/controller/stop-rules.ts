// The page's stop rules in one place. A stop is a close of the window, a sign-out, a
// revoke of the device, the removal of the stored API key or the Codex disconnect (a
// release of the connection's credentials) or the signed-out notice; it is asked for
// when the user (or the authentication client) asks, and settles when its queued action
// has run. This module owns what the stops decide for the rest of the page:
// - the session epoch: the sign-in and execution session that actions and case follows
//   belong to; a late answer of an action started under an older epoch changes nothing;
// - the follow: its generation and abort signal; only the newest follow polls, and none
//   while a stop waits to run, so that no follow holds the queue the stop waits in;
// - the stops pending, and the stop signal that is aborted while any is pending;
// - the enquiry of an activation that a stop the user may still decline put off;
// - what a 401 to the user's token may ask of the authentication client meanwhile.
// The controller keeps the screens and acts on what the rules say; the case flow, the
// connect flow and the service client ask the rules rather than keep pieces of them.
import type { RefreshRule } from "../api/client";

export type StopKind = "close" | "sign-out" | "revoke" | "release" | "notice";

// What an activation does with its enquiry (the stored case, else the question) when
// it reaches it: open it now, put it off until the pending stops have settled, or drop
// it because its session has ended.
export type EnquiryStep = "open" | "put off" | "dropped";

// A stop that was asked for.
export interface PendingStop {
  // A close, a sign-out or a notice ends the session when it is asked for; a revoke or
  // a release only once the user has accepted it and its shutdown has begun (a release
  // of another connection's credentials leaves the session running).
  readonly endsSession: boolean;
  // Called once the stop's action has settled, whatever came of it (later calls do
  // nothing). Gives the session epoch of an enquiry to open now, or null.
  settle(): number | null;
}

export class StopRules {
  private epoch = 0;
  private generation = 0;
  private follow = new AbortController();
  private pending = 0;
  private stopping = new AbortController();
  private putOff: number | null = null;
  private readonly researchRunning: () => boolean;

  // `researchRunning`: a session is attached and its workers run; only then can a case
  // move on, so only then does a follow poll.
  constructor(researchRunning: () => boolean) {
    this.researchRunning = researchRunning;
  }

  get sessionEpoch(): number {
    return this.epoch;
  }

  get followGeneration(): number {
    return this.generation;
  }

  // Aborted when the follow ends; a follow's waits and reads listen to it.
  get followSignal(): AbortSignal {
    return this.follow.signal;
  }

  get stopPending(): boolean {
    return this.pending > 0;
  }

  // Aborted from the moment a stop is asked for until every pending stop has settled.
  // A Connect's delivery of a kept result retries under it, so that no stop waits on it.
  get stopSignal(): AbortSignal {
    return this.stopping.signal;
  }

  // ---- stops ----

  // A stop is asked for, before its action is queued: a case follow (whose poll the
  // service may hold for many minutes) would keep it waiting, so the follow ends at
  // once and none polls until the stop has settled.
  stopAsked(kind: StopKind): PendingStop {
    this.pending += 1;
    this.stopping.abort();
    const endsSession = kind !== "revoke" && kind !== "release";
    if (endsSession) this.sessionEnded();
    else this.endFollow();
    let settled = false;
    return {
      endsSession,
      settle: () => {
        if (settled) return null;
        settled = true;
        this.pending -= 1;
        if (this.pending === 0) this.stopping = new AbortController();
        return this.takePutOffEnquiry();
      },
    };
  }

  // The session ended: asked for by a close, a sign-out or a notice, or done by a
  // session shutdown, the stop after a worker failure or a reset of the signed-in
  // state. Late answers of actions started before now change nothing, and any follow ends.
  sessionEnded(): void {
    this.epoch += 1;
    this.endFollow();
  }

  // True when nothing ended the session of `epoch` and no stop waits to run.
  undisturbedSince(epoch: number): boolean {
    return epoch === this.epoch && this.pending === 0;
  }

  // ---- follows ----

  // Ends any follow at once: its waits and its read end, and it polls no more.
  endFollow(): void {
    this.generation += 1;
    this.follow.abort();
    this.follow = new AbortController();
  }

  // A new follow takes over from any older one.
  followStarts(): { generation: number; signal: AbortSignal } {
    this.endFollow();
    return { generation: this.generation, signal: this.follow.signal };
  }

  // Whether the follow of `generation` is still the newest.
  followCurrent(generation: number): boolean {
    return generation === this.generation;
  }

  // A follow of `epoch` may poll: its session is current, no stop waits, research runs.
  followMayPoll(epoch: number): boolean {
    return this.undisturbedSince(epoch) && this.researchRunning();
  }

  // ---- the enquiry of an activation ----

  // An activation of `epoch` reached its enquiry. A stop pending then is one the user
  // may still decline (any other has ended the epoch): the enquiry waits for it.
  enquiryReached(epoch: number): EnquiryStep {
    if (epoch !== this.epoch) return "dropped";
    if (this.pending > 0) {
      this.putOff = epoch;
      return "put off";
    }
    return "open";
  }

  // A stop cut the opening of the enquiry of `epoch` short (the stored case's read
  // ended before anything was shown): it is opened again once the stops have settled,
  // unless its session has ended.
  enquiryCutShort(epoch: number): void {
    if (epoch === this.epoch) this.putOff = epoch;
  }

  private takePutOffEnquiry(): number | null {
    const epoch = this.putOff;
    if (epoch === null || this.pending > 0) return null;
    this.putOff = null;
    return epoch === this.epoch ? epoch : null;
  }

  // ---- a 401 to the user's token ----

  // What a request whose token the service refused may do now. It always asks for a
  // refresh (or joins the one under way): only a refresh tells whether the session was
  // ended elsewhere, and a refused one ends it here, which brings the signed-out notice
  // and the sign-in screen. While a stop is pending the request does not wait for it:
  // a close or a sign-out never waits for the authentication service. Otherwise it
  // waits, until a stop is asked for. `action` is the queued action under way, if any:
  // a stop's own shutdown runs as one, and so asks even soon after another refresh.
  onTokenRefused(action: object | null = null): RefreshRule {
    return { wait: this.pending === 0, stop: this.stopping.signal, action };
  }
}
