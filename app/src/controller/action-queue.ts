// User actions that reach the service or the native side run one at a time: each
// action starts once the one before it has settled, whatever its outcome.
export class ActionQueue {
  private last: Promise<unknown> = Promise.resolve();

  run<T>(action: () => Promise<T> | T): Promise<T> {
    const next = this.last.then(
      () => action(),
      () => action(),
    );
    this.last = next.catch(() => undefined);
    return next;
  }
}
