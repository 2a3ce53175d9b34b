// The current window's close request. The window grants no command that closes or
// destroys it: a handler prevents the close and ends the application through the
// program's own command (close_interactive_app).
import { CLOSE_REQUESTED, listen, type UnlistenFn } from "./event";

export class CloseRequestedEvent {
  readonly event: string;
  readonly id: number;
  private prevented = false;

  constructor(event: string, id: number) {
    this.event = event;
    this.id = id;
  }

  preventDefault(): void {
    this.prevented = true;
  }

  isPreventDefault(): boolean {
    return this.prevented;
  }
}

export function onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<UnlistenFn> {
  return listen<null>(CLOSE_REQUESTED, (event) => {
    void handler(new CloseRequestedEvent(event.event, event.id));
  });
}
