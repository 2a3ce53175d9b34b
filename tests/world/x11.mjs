// The window manager's close button, as far as the browser tests need it: a
// WM_DELETE_WINDOW message sent to the program's top-level window over the X display
// of the headless session. WebDriver has no such request (closing its window destroys
// the view without asking the page), and the test display runs no window manager, so
// this speaks the few X11 requests it needs itself: InternAtom, QueryTree, GetProperty,
// SendEvent and GetInputFocus as a round trip.
import net from "node:net";

const pad4 = (n) => (4 - (n % 4)) % 4;

class XConnection {
  static async open(display = process.env.DISPLAY) {
    const match = /^:(\d+)(?:\.\d+)?$/.exec(display ?? "");
    if (!match) throw new Error(`unsupported DISPLAY ${display}`);
    // The socket file: the test world keeps the folder of its own (see test-world.sh).
    const socket = net.createConnection(`/tmp/.X11-unix/X${match[1]}`);
    await new Promise((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("error", reject);
    });
    const x = new XConnection(socket);
    // Little-endian, protocol 11.0, no authorisation (the headless display has none).
    const setup = Buffer.alloc(12);
    setup.write("l", 0, "latin1");
    setup.writeUInt16LE(11, 2);
    socket.write(setup);
    const head = await x.read(8);
    const body = await x.read(head.readUInt16LE(6) * 4);
    if (head[0] !== 1) throw new Error(`X server refused the connection: ${body.subarray(0, head[1]).toString("latin1")}`);
    const vendorLength = body.readUInt16LE(16);
    const formats = body[21];
    const screens = 32 + vendorLength + pad4(vendorLength) + formats * 8;
    x.root = body.readUInt32LE(screens);
    return x;
  }

  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.waiting = null;
    this.sequence = 0;
    socket.on("data", (data) => {
      this.buffer = Buffer.concat([this.buffer, data]);
      this.waiting?.();
    });
    socket.on("error", (error) => {
      this.failure = error;
      this.waiting?.();
    });
  }

  async read(n) {
    while (this.buffer.length < n) {
      if (this.failure) throw this.failure;
      await new Promise((resolve) => (this.waiting = resolve));
      this.waiting = null;
    }
    const out = this.buffer.subarray(0, n);
    this.buffer = this.buffer.subarray(n);
    return out;
  }

  // Sends a request; with `reply` waits for its reply (events in between are skipped).
  async request(opcode, data, body, reply = true) {
    const length = 4 + body.length;
    const head = Buffer.alloc(4);
    head[0] = opcode;
    head[1] = data;
    head.writeUInt16LE(length / 4, 2);
    this.socket.write(Buffer.concat([head, body]));
    const sequence = (this.sequence = (this.sequence + 1) & 0xffff);
    if (!reply) return null;
    for (;;) {
      const packet = await this.read(32);
      if (packet[0] === 0) throw Object.assign(new Error(`X error ${packet[1]} on request ${opcode}`), { xError: packet[1] });
      if (packet[0] !== 1) continue;
      const rest = await this.read(packet.readUInt32LE(4) * 4);
      if (packet.readUInt16LE(2) === sequence) return Buffer.concat([packet, rest]);
    }
  }

  async atom(name) {
    const bytes = Buffer.from(name, "latin1");
    const body = Buffer.alloc(4 + bytes.length + pad4(bytes.length));
    body.writeUInt16LE(bytes.length, 0);
    bytes.copy(body, 4);
    return (await this.request(16, 0, body)).readUInt32LE(8);
  }

  async children(window) {
    const body = Buffer.alloc(4);
    body.writeUInt32LE(window, 0);
    const reply = await this.request(15, 0, body);
    return Array.from({ length: reply.readUInt16LE(16) }, (_, i) => reply.readUInt32LE(32 + i * 4));
  }

  async property(window, property) {
    const body = Buffer.alloc(20);
    body.writeUInt32LE(window, 0);
    body.writeUInt32LE(property, 4);
    body.writeUInt32LE(0, 8); // any type
    body.writeUInt32LE(0, 12);
    body.writeUInt32LE(1024, 16);
    const reply = await this.request(20, 0, body);
    const length = reply.readUInt32LE(16) * (reply[1] / 8);
    return reply.subarray(32, 32 + length);
  }

  async sendClientMessage(window, type, words) {
    const event = Buffer.alloc(32);
    event[0] = 33; // ClientMessage
    event[1] = 32;
    event.writeUInt32LE(window, 4);
    event.writeUInt32LE(type, 8);
    words.forEach((w, i) => event.writeUInt32LE(w, 12 + i * 4));
    const body = Buffer.alloc(40);
    body.writeUInt32LE(window, 0);
    body.writeUInt32LE(0, 4); // no event mask: straight to the window's owner
    event.copy(body, 8);
    await this.request(25, 0, body, false);
    // GetInputFocus: its reply means the server has handled the event before it.
    await this.request(43, 0, Buffer.alloc(0));
  }

  close() {
    this.socket.destroy();
  }
}

const BAD_WINDOW = 3;

// Asks every top-level window titled `title` to close, as a window manager's close
// button does. Returns how many windows were asked.
export async function requestWindowClose(title) {
  const x = await XConnection.open();
  try {
    const [protocols, deleteWindow, netName] = [await x.atom("WM_PROTOCOLS"), await x.atom("WM_DELETE_WINDOW"), await x.atom("_NET_WM_NAME")];
    let asked = 0;
    for (const window of await x.children(x.root)) {
      try {
        if ((await x.property(window, netName)).toString("utf8") !== title) continue;
        await x.sendClientMessage(window, protocols, [deleteWindow, 0, 0, 0, 0]);
      } catch (error) {
        // A window that went away since the listing (BadWindow) is not one to close.
        if (error.xError === BAD_WINDOW) continue;
        throw error;
      }
      asked += 1;
    }
    return asked;
  } finally {
    x.close();
  }
}
