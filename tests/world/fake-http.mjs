// What every fake of the test world shares: routes with names, a per-test script of
// answers that replace the fake's own (errors, delays, wrong or missing headers, cut
// connections, bodies in chunks, answers held until the test releases them), a log of
// the requests it saw, and CORS for the page.
export const appOriginDefault = "norva://app.localhost";

export class FakeError extends Error {
  constructor(status, errorCode) {
    super(`${status}:${errorCode}`);
    this.status = status;
    this.errorCode = errorCode;
  }
}

export async function readBody(req, limit = 16 * 1024 * 1024) {
  const chunks = [];
  let total = 0;
  for await (const chunk of req) {
    total += chunk.length;
    if (total > limit) throw new FakeError(413, "request_too_large");
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One fake: a table of routes "METHOD /path/:param" and the scripted answers per route.
export class Fake {
  constructor(name, { appOrigin = appOriginDefault, exposeHeaders = [], allowHeaders = [] } = {}) {
    this.name = name;
    this.appOrigin = appOrigin;
    this.exposeHeaders = exposeHeaders;
    this.allowHeaders = allowHeaders;
    this.routes = [];
    this.scripted = new Map();
    this.log = [];
    this.holds = new Map(); // name -> { promise, release }
    // Headers every answer carries (the service's contract header); a script may drop
    // or change them per answer.
    this.commonHeaders = () => ({});
  }

  route(method, pattern, handler) {
    const names = [];
    const source = pattern.replace(/:([a-z_]+)/g, (_, n) => {
      names.push(n);
      return "([^/]+)";
    });
    this.routes.push({ method, pattern, key: `${method} ${pattern}`, regex: new RegExp(`^${source}$`), names, handler });
  }

  // Queues answers for a route ("POST /v3/model-turns/:task_id/heartbeat"); each is used
  // once, in order. An answer may hold: status, json, body (text or Buffer), headers
  // (null values remove a header), delayMs, chunks (body split and sent with a pause of
  // chunkDelayMs), cut (close the connection after the head), hold (a name: wait until
  // the test releases it), pass (let the fake answer itself, after the delay or hold),
  // repeat (used for every request of the route from then on, until `unscript`).
  script(key, ...answers) {
    if (!this.routes.some((r) => r.key === key)) throw new Error(`${this.name} has no route ${key}`);
    const queue = this.scripted.get(key) ?? [];
    queue.push(...answers);
    this.scripted.set(key, queue);
  }

  // Drops the answers still queued for a route (a repeated one included).
  unscript(key) {
    if (!this.routes.some((r) => r.key === key)) throw new Error(`${this.name} has no route ${key}`);
    this.scripted.delete(key);
  }

  reset() {
    this.scripted.clear();
    this.log.length = 0;
    this.releaseAll();
  }

  hold(name) {
    if (!this.holds.has(name)) {
      let release;
      const promise = new Promise((resolve) => (release = resolve));
      this.holds.set(name, { promise, release });
    }
    return this.holds.get(name).promise;
  }

  // Lets every request held under `name` go on, and any that arrives later.
  release(name) {
    this.hold(name);
    this.holds.get(name).release();
  }

  releaseAll() {
    for (const h of this.holds.values()) h.release();
  }

  corsHeaders(req) {
    const origin = req.headers.origin;
    if (origin !== this.appOrigin) return {};
    const headers = { "Access-Control-Allow-Origin": origin, Vary: "Origin" };
    if (this.exposeHeaders.length) headers["Access-Control-Expose-Headers"] = this.exposeHeaders.join(", ");
    return headers;
  }

  async handle(req, res) {
    const url = new URL(req.url, "https://fake.invalid");
    // `at` and `answeredAt`: when the request arrived and when its answer went out (ms);
    // `status`: the answer's status.
    const entry = { method: req.method, path: url.pathname, query: url.search, headers: req.headers, body: null, at: Date.now() };
    this.log.push(entry);
    try {
      if (req.method === "OPTIONS") return this.preflight(req, res);
      const body = await readBody(req);
      entry.body = body.toString("utf8");
      const match = this.match(req.method, url.pathname);
      if (!match) throw new FakeError(404, "not_found");
      entry.route = match.route.key;
      const queue = this.scripted.get(match.route.key);
      const scripted = queue && queue.length ? (queue[0].repeat ? queue[0] : queue.shift()) : null;
      if (scripted?.delayMs) await sleep(scripted.delayMs);
      if (scripted?.hold) await this.hold(scripted.hold);
      let answer;
      if (!scripted || scripted.pass) {
        let parsed;
        if (body.length) {
          try {
            parsed = JSON.parse(entry.body);
          } catch {
            throw new FakeError(400, "body_not_json");
          }
        }
        answer = await match.route.handler({ req, url, params: match.params, body: parsed, raw: body, fake: this });
        if (scripted?.headers) answer = { ...answer, headers: { ...(answer.headers ?? {}), ...scripted.headers } };
      } else {
        answer = scripted;
      }
      entry.status = answer.status ?? 200;
      await this.send(req, res, answer);
      entry.answeredAt = Date.now();
      return;
    } catch (error) {
      if (!(error instanceof FakeError)) {
        process.stderr.write(`${this.name}: ${error?.stack ?? error}\n`);
        entry.status = 500;
        return this.send(req, res, { status: 500, json: { error_code: "fake_internal_error" } });
      }
      entry.errorCode = error.errorCode;
      entry.status = error.status;
      return this.send(req, res, { status: error.status, json: { error_code: error.errorCode } });
    }
  }

  match(method, pathname) {
    for (const route of this.routes) {
      if (route.method !== method) continue;
      const m = route.regex.exec(pathname);
      if (!m) continue;
      const params = {};
      route.names.forEach((n, i) => (params[n] = decodeURIComponent(m[i + 1])));
      return { route, params };
    }
    return null;
  }

  preflight(req, res) {
    const cors = this.corsHeaders(req);
    if (!cors["Access-Control-Allow-Origin"]) {
      res.writeHead(403).end();
      return;
    }
    const asked = (req.headers["access-control-request-headers"] ?? "").split(",").map((h) => h.trim().toLowerCase());
    const allowed = new Set(this.allowHeaders.map((h) => h.toLowerCase()));
    const granted = asked.filter((h) => h && allowed.has(h));
    res.writeHead(204, {
      ...cors,
      "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE",
      "Access-Control-Allow-Headers": granted.join(", "),
      "Access-Control-Max-Age": "600",
    });
    res.end();
  }

  async send(req, res, answer) {
    const headers = { ...this.commonHeaders(), ...this.corsHeaders(req) };
    let body = answer.body ?? null;
    if (answer.json !== undefined) {
      body = JSON.stringify(answer.json);
      headers["Content-Type"] = "application/json";
    }
    for (const [k, v] of Object.entries(answer.headers ?? {})) {
      const existing = Object.keys(headers).find((h) => h.toLowerCase() === k.toLowerCase());
      if (existing) delete headers[existing];
      if (v !== null) headers[k] = v;
    }
    const status = answer.status ?? 200;
    const bytes = body === null ? Buffer.alloc(0) : Buffer.isBuffer(body) ? body : Buffer.from(body, "utf8");
    if (answer.chunks) {
      res.writeHead(status, headers);
      const size = Math.max(1, Math.ceil(bytes.length / answer.chunks));
      for (let at = 0; at < bytes.length; at += size) {
        if (res.destroyed) return;
        res.write(bytes.subarray(at, at + size));
        await sleep(answer.chunkDelayMs ?? 10);
      }
      res.end();
      return;
    }
    if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-length")) headers["Content-Length"] = bytes.length;
    res.writeHead(status, headers);
    if (answer.cut) {
      res.flushHeaders();
      res.socket?.destroy();
      return;
    }
    res.end(bytes);
  }
}
