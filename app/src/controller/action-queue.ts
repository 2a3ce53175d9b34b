// User actions that reach the service or the native side run one at a time: each
// action starts once the one before it has settled, whatever its outcome.
export class ActionQueue {
  private last: Promise<unknown> = Promise.resolve();
  private current: object | null = null;

  // The action that runs now, or null: a handle that tells one action from the next.
  get running(): object | null {
    return this.current;
  }

  run<T>(action: () => Promise<T> | T): Promise<T> {
    const start = () => {
      const handle = {};
      this.current = handle;
      const done = () => {
        if (this.current === handle) this.current = null;
      };
      try {
        const result = Promise.resolve(action());
        result.then(done, done);
        return result;
      } catch (error) {
        done();
        throw error;
      }
    };
    const next = this.last.then(start, start);
    this.last = next.catch(() => undefined);
    return next;
  }
}
