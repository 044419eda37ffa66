'use strict';
// The shared core of the test cloud services: one HTTP server on 127.0.0.1,
// routing, JSON replies, request bodies, bearer tokens, the request log and
// the fault engine. A service (services/<name>.js) only adds its routes.

const http = require('http');
const https = require('https');
const net = require('net');
const { Duplex } = require('stream');

// A stream over sock that gives first, then what sock reads.
function replayStream(sock, first) {
  const d = new Duplex({
    read() {
      sock.resume();
    },
    write(chunk, enc, cb) {
      sock.write(chunk, enc, cb);
    },
    final(cb) {
      sock.end();
      cb();
    },
    destroy(err, cb) {
      sock.destroy();
      cb(err);
    },
  });
  d.push(first);
  sock.on('data', (c) => {
    if (!d.push(c)) sock.pause();
  });
  sock.on('end', () => d.push(null));
  sock.on('close', () => d.destroy());
  sock.on('error', (e) => d.destroy(e));
  d.setTimeout = (...a) => sock.setTimeout(...a);
  d.setNoDelay = (...a) => sock.setNoDelay(...a);
  d.setKeepAlive = (...a) => sock.setKeepAlive(...a);
  d.remoteAddress = sock.remoteAddress;
  d.remotePort = sock.remotePort;
  return d;
}
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

class HttpError extends Error {
  // extra: fields inside "error"; top: fields beside it.
  constructor(status, code, message, extra, top) {
    super(message || code);
    this.status = status;
    this.code = code;
    this.extra = extra || {};
    this.top = top || {};
    this.headers = {};
  }
}

// ---- Bearer tokens (OAuth 2 style, with refresh) ----
class TokenStore {
  constructor(lifetimeSeconds) {
    this.lifetime = lifetimeSeconds;
    this.access = new Map(); // token -> {expires, refresh}
    this.refresh = new Map(); // token -> {graceUntil|null, uses}
    this.codes = new Map(); // code -> {redirectUri, clientId, expires}
    // What issued tokens start with (a service may set its own form).
    this.prefixes = { access: 'at-', refresh: 'rt-' };
    // Set by POST /_control/refresh-rotation: services that keep their
    // refresh tokens hand out a new one at each refresh instead (rotate).
    this.rotating = false;
  }
  // A refresh token in place of rt, which is good no more.
  rotate(rt, prefix) {
    this.refresh.delete(rt);
    const next = this.newToken(prefix === undefined ? this.prefixes.refresh : prefix);
    this.refresh.set(next, { graceUntil: null });
    return next;
  }
  newToken(prefix) {
    return prefix + crypto.randomBytes(18).toString('base64url');
  }
  issue(lifetime) {
    const life = lifetime === undefined ? this.lifetime : lifetime;
    const at = this.newToken(this.prefixes.access);
    const rt = this.newToken(this.prefixes.refresh);
    this.access.set(at, { expires: Date.now() + life * 1000, refresh: rt });
    this.refresh.set(rt, { graceUntil: null });
    return { access_token: at, token_type: 'Bearer', expires_in: life, refresh_token: rt };
  }
  // A fixed token pair, good from the start.
  addFixed(at) {
    this.access.set(at, { expires: Date.now() + this.lifetime * 1000, refresh: 'refresh-' + at });
    this.refresh.set('refresh-' + at, { graceUntil: null });
  }
  // 'ok' | 'expired' | 'invalid'
  check(authorization) {
    const m = /^Bearer\s+(\S+)\s*$/i.exec(authorization || '');
    if (!m) return 'invalid';
    const t = this.access.get(m[1]);
    if (!t) return 'invalid';
    return Date.now() < t.expires ? 'ok' : 'expired';
  }
  expireOf(authorization) {
    const m = /^Bearer\s+(\S+)\s*$/i.exec(authorization || '');
    const t = m && this.access.get(m[1]);
    if (t) t.expires = 0;
  }
  expireAll() {
    for (const t of this.access.values()) t.expires = 0;
  }
  // A new pair for a refresh token, or null. The old one stays good for one
  // more use within 60 s: a reply lost on the way must not lock a user out.
  // once: the token is good for one use alone, with no grace for a second.
  useRefresh(rt, once = false) {
    const r = this.refresh.get(rt);
    if (!r) return null;
    if (once) {
      this.refresh.delete(rt);
    } else if (r.graceUntil !== null) {
      this.refresh.delete(rt);
      if (Date.now() > r.graceUntil) return null;
    } else {
      r.graceUntil = Date.now() + 60000;
    }
    return this.issue();
  }
  newCode(redirectUri, clientId) {
    const c = this.newToken('code-');
    this.codes.set(c, { redirectUri, clientId, expires: Date.now() + 300000 });
    return c;
  }
  useCode(code, redirectUri, clientId) {
    const c = this.codes.get(code);
    if (!c) return false;
    this.codes.delete(code);
    if (Date.now() > c.expires) return false;
    if (c.clientId !== clientId) return false;
    if (redirectUri !== undefined && redirectUri !== c.redirectUri) return false;
    return true;
  }
}

// ---- Faults ----
const FAULTS = new Set([
  'drop',
  'lost',
  'cut',
  'short',
  'long',
  'hang',
  'hold',
  'slow',
  'expire',
  'abort',
  'redirect',
  'reply',
]);
const isStatusFault = (f) => /^[45]\d\d$/.test(f);

function parseRuleSwitch(text) {
  const rule = {};
  for (const pair of text.split(',')) {
    const eq = pair.indexOf('=');
    if (eq < 0) throw new Error('fault rule: "' + pair + '" is not key=value');
    const k = pair.slice(0, eq);
    const v = pair.slice(eq + 1);
    rule[k] = /^-?\d+$/.test(v) && k !== 'fault' ? Number(v) : v;
  }
  return rule;
}

function checkRule(r) {
  if (!r || typeof r !== 'object') throw new HttpError(400, 'invalid_request', 'a rule is an object');
  const fault = String(r.fault);
  if (!FAULTS.has(fault) && !isStatusFault(fault)) throw new HttpError(400, 'invalid_request', 'unknown fault ' + fault);
  return {
    method: r.method ? String(r.method).toUpperCase() : null,
    path: r.path ? String(r.path) : null,
    query: r.query ? String(r.query) : null,
    skip: Number.isInteger(r.skip) ? r.skip : 0,
    left: Number.isInteger(r.count) ? r.count : 1,
    fault,
    retryAfter: r.retryAfter === undefined ? 1 : Number(r.retryAfter),
    bytes: r.bytes === undefined ? null : Number(r.bytes),
    rate: r.rate === undefined ? 1024 : Math.max(1, Number(r.rate)),
    // The error reason a service puts in its body (status faults).
    reason: r.reason === undefined ? null : String(r.reason),
    message: r.message === undefined ? null : String(r.message),
    // "redirect": the origin the request is sent on to, its path and query kept.
    location: r.location === undefined ? null : String(r.location),
    status: r.status === undefined ? (fault === 'reply' ? 200 : 302) : Number(r.status),
    // "reply": the body given, then blanks up to "size" bytes, sent as the client reads.
    body: r.body === undefined ? '' : String(r.body),
    size: r.size === undefined ? 0 : Number(r.size),
  };
}

class FaultEngine {
  constructor() {
    this.rules = [];
  }
  add(rules) {
    for (const r of rules) this.rules.push(checkRule(r));
  }
  clear() {
    this.rules = [];
  }
  // The first live rule the request meets, counted as used.
  take(method, pathname, query) {
    for (const r of this.rules) {
      if (r.left === 0) continue;
      if (r.method && r.method !== method) continue;
      if (r.path && !pathname.startsWith(r.path)) continue;
      if (r.query && !query.includes(r.query)) continue;
      if (r.skip > 0) {
        r.skip--;
        continue;
      }
      if (r.left > 0) r.left--;
      return r;
    }
    return null;
  }
}

// ---- The core ----
class Core {
  constructor(options) {
    this.dataDir = path.resolve(options.data);
    fs.mkdirSync(this.dataDir, { recursive: true });
    this.logPath = path.join(this.dataDir, 'requests.log');
    fs.writeFileSync(this.logPath, '');
    this.tokens = new TokenStore(options.tokenLifetime);
    this.faults = new FaultEngine();
    // Resolvers of the requests a "hold" fault keeps back.
    this.held = [];
    this.routes = [];
    this.sockets = new Set();
    this.requestCount = 0;
    this.byStatus = {};
    this.entries = [];
    this.HttpError = HttpError;
    // A service whose error bodies look otherwise: (HttpError) -> body text.
    this.errorBody = null;
    // --download-redirect: downloads are answered with a redirect to a
    // content host of another origin (another port), as the services send
    // clients to hosts of their own that take no account token.
    this.contentHostOn = false;
    this.contentServer = null;
    this.contentServed = 0;
    this.contentRefused = [];
  }

  // pattern: a path with :name segments; handler(ctx) returns a promise or value.
  route(method, pattern, handler, content = false) {
    const names = [];
    const re = new RegExp(
      '^' +
        pattern.replace(/[.*+?^${}()|[\]\\]/g, '\\$&').replace(/:(\w+)/g, (_, n) => {
          names.push(n);
          return '([^/]+)';
        }) +
        '$'
    );
    this.routes.push({ method, re, names, handler, content });
  }

  // A route the content host serves as well (its URLs carry their own key).
  contentRoute(method, pattern, handler) {
    this.route(method, pattern, handler, true);
  }

  // The origin of the content host, in the scheme and host name the request
  // came by; null when it is off.
  contentOrigin(ctx) {
    if (!this.contentServer) return null;
    const port = this.contentServer.address().port;
    const host = ((ctx && ctx.req.headers.host) || '127.0.0.1').replace(/:\d+$/, '');
    const name = host === 'localhost' ? 'localhost' : '127.0.0.1';
    return (ctx && ctx.req.socket.encrypted ? 'https://' : 'http://') + name + ':' + port;
  }

  // at: when the request came (ms since the epoch), for tests that look
  // for requests sent during a pause.
  log(method, pathname, status, at) {
    this.requestCount++;
    const s = String(status);
    this.byStatus[s] = (this.byStatus[s] || 0) + 1;
    this.entries.push({ method, path: pathname, status: s, at, done: Date.now() });
    fs.appendFileSync(this.logPath, method + ' ' + pathname + ' ' + s + '\n');
  }

  clearLog() {
    this.requestCount = 0;
    this.entries = [];
    this.byStatus = {};
    fs.writeFileSync(this.logPath, '');
  }

  // The request body as a Buffer; rejects when the client goes away first
  // or the body passes limit bytes.
  readBody(req, limit) {
    return new Promise((resolve, reject) => {
      const parts = [];
      let size = 0;
      let done = false;
      req.on('data', (c) => {
        if (done) return;
        size += c.length;
        if (size > limit) {
          done = true;
          reject(new HttpError(413, 'too_large', 'the body is larger than ' + limit + ' bytes'));
          return;
        }
        parts.push(c);
      });
      req.on('end', () => {
        if (done) return;
        done = true;
        const b = Buffer.concat(parts);
        const want = req.headers['content-length'];
        if (want !== undefined && Number(want) !== b.length) {
          reject(new HttpError(400, 'invalid_request', 'body shorter than Content-Length'));
          return;
        }
        resolve(b);
      });
      req.on('aborted', () => {
        if (!done) {
          done = true;
          const e = new HttpError(400, 'aborted', 'the client went away');
          e.aborted = true;
          reject(e);
        }
      });
      req.on('error', (err) => {
        if (!done) {
          done = true;
          const e = new HttpError(400, 'aborted', String(err));
          e.aborted = true;
          reject(e);
        }
      });
    });
  }

  async readJSON(req, limit = 1 << 20) {
    const b = await this.readBody(req, limit);
    if (b.length === 0) return {};
    try {
      const v = JSON.parse(b.toString('utf8'));
      if (v === null || typeof v !== 'object' || Array.isArray(v))
        throw new Error('not an object');
      return v;
    } catch (e) {
      throw new HttpError(400, 'invalid_request', 'the body is not a JSON object: ' + e.message);
    }
  }

  // Every reply goes through here, so the "cut" and "slow" faults act on
  // any route's body.
  send(ctx, status, headers, body) {
    const res = ctx.res;
    if (res.headersSent || ctx.finished) return;
    ctx.finished = true;
    body = body === undefined || body === null ? Buffer.alloc(0) : Buffer.from(body);
    const h = Object.assign({}, headers, { 'Content-Length': String(body.length) });
    const f = ctx.fault;
    // Logged before the reply leaves: a client that has its answer finds
    // its request in the log.
    if (f && f.fault === 'lost') {
      ctx.logged = true;
      this.log(ctx.method, ctx.pathname, 'lost', ctx.at);
      if (res.socket) res.socket.destroy();
      return;
    }
    if (!ctx.logged && !ctx.control && !(f && ['cut', 'short', 'long'].includes(f.fault))) {
      ctx.logged = true;
      this.log(ctx.method, ctx.pathname, status, ctx.at);
    }
    if (f && f.fault === 'cut') {
      const n = f.bytes === null ? Math.floor(body.length / 2) : Math.min(f.bytes, body.length);
      res.writeHead(status, h);
      ctx.logged = true;
      this.log(ctx.method, ctx.pathname, 'cut', ctx.at);
      res.write(body.subarray(0, n), () => res.socket && res.socket.destroy());
      return;
    }
    if (f && (f.fault === 'short' || f.fault === 'long')) {
      // A whole reply of other bytes than the route's: fewer (the first
      // "bytes", default half) or more ("bytes" more, default 1), its
      // Content-Length saying so, the connection kept.
      const n = f.bytes === null ? (f.fault === 'short' ? Math.floor(body.length / 2) : 1) : f.bytes;
      const other =
        f.fault === 'short'
          ? body.subarray(0, Math.min(n, body.length))
          : Buffer.concat([body, Buffer.alloc(Math.max(0, n), 'x')]);
      ctx.logged = true;
      this.log(ctx.method, ctx.pathname, f.fault, ctx.at);
      res.writeHead(status, Object.assign({}, h, { 'Content-Length': String(other.length) }));
      res.end(other);
      return;
    }
    if (f && f.fault === 'slow') {
      res.writeHead(status, h);
      let at = 0;
      const step = Math.max(1, Math.floor(f.rate / 10));
      const tick = () => {
        if (res.destroyed || !res.socket) return;
        if (at >= body.length) {
          res.end();
          return;
        }
        res.write(body.subarray(at, at + step));
        at += step;
        setTimeout(tick, 100);
      };
      tick();
      return;
    }
    res.writeHead(status, h);
    res.end(body);
  }

  json(ctx, status, obj, headers) {
    this.send(
      ctx,
      status,
      Object.assign({ 'Content-Type': 'application/json; charset=utf-8' }, headers || {}),
      obj === undefined ? '' : JSON.stringify(obj)
    );
  }

  error(ctx, e) {
    if (!(e instanceof HttpError)) {
      process.stderr.write('internal error: ' + (e && e.stack ? e.stack : e) + '\n');
      e = new HttpError(500, 'internal_error', String(e && e.message ? e.message : e));
    }
    if (e.aborted) {
      if (ctx.req.socket) ctx.req.socket.destroy();
      return;
    }
    if (e.oauth === undefined && this.errorBody) {
      // The body first: a service may set headers of its own for it.
      const body = this.errorBody(e);
      const h = Object.assign({ 'Content-Type': 'application/json; charset=UTF-8' }, e.headers);
      this.send(ctx, e.status, h, body);
      return;
    }
    const body =
      e.oauth !== undefined
        ? e.oauth
        : Object.assign(
            { error: Object.assign({ code: e.code, message: e.message }, e.extra) },
            e.top || {}
          );
    this.json(ctx, e.status, body, e.headers);
  }

  // The bearer check of an API request; throws the 401.
  requireToken(ctx) {
    const s = this.tokens.check(ctx.req.headers.authorization);
    if (s === 'ok') return;
    const e = new HttpError(
      401,
      s === 'expired' ? 'token_expired' : 'invalid_token',
      s === 'expired' ? 'the access token has expired' : 'no valid access token'
    );
    e.headers['WWW-Authenticate'] =
      'Bearer error="invalid_token", error_description="' + e.message + '"';
    throw e;
  }

  async dispatch(req, res, onContentHost = false) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const ctx = {
      at: Date.now(),
      req,
      res,
      url,
      method: req.method,
      pathname: url.pathname,
      query: url.searchParams,
      params: {},
      fault: null,
      finished: false,
      logged: false,
    };
    const control = url.pathname.startsWith('/_control/') && !onContentHost;
    ctx.control = control;
    ctx.contentHost = onContentHost;
    if (onContentHost) {
      // The account's credentials are for the API's origin only.
      const why = req.headers.authorization
        ? 'Authorization header'
        : url.searchParams.has('access_token')
          ? 'access_token in the query'
          : null;
      if (why) {
        this.contentRefused.push({ method: req.method, path: url.pathname, why });
        req.resume();
        this.error(ctx, new HttpError(403, 'forbidden', 'the content host takes no account credentials (' + why + ')'));
        return;
      }
      this.contentServed++;
    }
    if (!control) {
      const f = this.faults.take(req.method, url.pathname, url.search.replace(/^\?/, ''));
      if (f) {
        ctx.fault = f;
        if (f.fault === 'hang') {
          ctx.logged = true;
          this.log(req.method, url.pathname, 'hang', ctx.at);
          req.resume();
          return;
        }
        if (f.fault === 'hold') {
          // Served as usual once the test releases it: a test orders
          // replies by the events it waits for, not by time.
          ctx.fault = null;
          await new Promise((resolve) => this.held.push(resolve));
        }
        if (f.fault === 'drop') {
          req.resume();
          const drop = () => {
            ctx.logged = true;
            this.log(req.method, url.pathname, 'drop', ctx.at);
            req.socket.destroy();
          };
          if (req.complete) drop();
          else req.on('end', drop);
          return;
        }
        if (f.fault === 'reply') {
          req.resume();
          ctx.fault = null;
          ctx.logged = true;
          this.log(req.method, url.pathname, f.status, ctx.at);
          const head = Buffer.from(f.body);
          const total = Math.max(f.size, head.length);
          res.writeHead(f.status, {
            'Content-Type': 'application/json; charset=utf-8',
            'Content-Length': String(total),
          });
          const blanks = Buffer.alloc(1 << 16, ' ');
          let sent = head.length;
          let gone = false;
          res.on('close', () => (gone = true));
          const more = () => {
            while (sent < total && !gone) {
              const chunk = blanks.subarray(0, Math.min(blanks.length, total - sent));
              sent += chunk.length;
              if (!res.write(chunk)) return res.once('drain', more);
            }
            if (!gone) res.end();
          };
          if (res.write(head)) more();
          else res.once('drain', more);
          return;
        }
        if (f.fault === 'redirect') {
          req.resume();
          ctx.fault = null;
          this.send(ctx, f.status, { Location: f.location + req.url }, '');
          return;
        }
        if (f.fault === '429' || f.fault === '503') {
          const e =
            f.fault === '429'
              ? new HttpError(429, 'rate_limited', 'too many requests')
              : new HttpError(503, 'unavailable', 'the service is unavailable');
          e.headers['Retry-After'] = String(f.retryAfter);
          e.reason = f.reason;
          e.faultMessage = f.message;
          if (f.message) e.message = f.message;
          ctx.fault = null;
          this.error(ctx, e);
          return;
        }
        if (isStatusFault(f.fault)) {
          const codes = { 400: 'invalid_request', 404: 'not_found', 500: 'internal_error', 502: 'bad_gateway' };
          ctx.fault = null;
          const e = new HttpError(Number(f.fault), codes[f.fault] || 'injected', f.message || 'injected fault');
          e.reason = f.reason;
          e.faultMessage = f.message;
          this.error(ctx, e);
          return;
        }
        if (f.fault === 'expire') {
          // A token may come in the query instead of the header.
          const q = url.searchParams.get('access_token');
          this.tokens.expireOf(req.headers.authorization || (q ? 'Bearer ' + q : ''));
          ctx.fault = null;
        }
      }
    }
    for (const r of this.routes) {
      if (r.method !== req.method) continue;
      if (onContentHost && !r.content) continue;
      const m = r.re.exec(url.pathname);
      if (!m) continue;
      r.names.forEach((n, i) => {
        try {
          ctx.params[n] = decodeURIComponent(m[i + 1]);
        } catch {
          ctx.params[n] = m[i + 1];
        }
      });
      try {
        await r.handler(ctx);
        if (!ctx.finished) this.json(ctx, 204);
      } catch (e) {
        this.error(ctx, e);
      }
      return;
    }
    this.error(ctx, new HttpError(404, 'not_found', 'no route ' + req.method + ' ' + url.pathname));
  }

  // tls: {cert, key} (PEM): the port also takes TLS connections (told
  // apart by their first byte), so a service is reached by https as the
  // real one is while the tests' own plain requests go on working.
  async listen(port, tls) {
    const server = this.makeServer(tls, false);
    this.server = server;
    const bound = await this.bind(server, port);
    if (this.contentHostOn) {
      this.contentServer = this.makeServer(tls, true);
      await this.bind(this.contentServer, 0);
    }
    return bound;
  }

  bind(server, port) {
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => resolve(server.address().port));
    });
  }

  makeServer(tls, onContentHost) {
    const handler = (req, res) => {
      this.dispatch(req, res, onContentHost).catch((e) => {
        process.stderr.write('dispatch: ' + (e && e.stack) + '\n');
        res.destroy();
      });
    };
    const plain = http.createServer(handler);
    const secure = tls ? https.createServer({ cert: tls.cert, key: tls.key }, handler) : null;
    for (const x of secure ? [plain, secure] : [plain]) {
      x.keepAliveTimeout = 30000;
      x.headersTimeout = 60000;
      x.requestTimeout = 0;
    }
    const server = secure
      ? net.createServer((sock) => {
          sock.once('data', (first) => {
            sock.pause();
            if (first[0] !== 0x16) {
              sock.unshift(first);
              plain.emit('connection', sock);
              sock.resume();
              return;
            }
            // TLS reads a socket's handle itself, past what was read of
            // it here: it gets a stream that gives the first bytes again.
            secure.emit('connection', replayStream(sock, first));
          });
        })
      : plain;
    server.on('connection', (s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
    });
    return server;
  }

  close() {
    if (this.server) this.server.close();
    if (this.contentServer) this.contentServer.close();
    for (const s of this.sockets) s.destroy();
  }

  // The control routes every service has.
  addControlRoutes() {
    this.route('POST', '/_control/faults', async (ctx) => {
      const b = await this.readJSON(ctx.req);
      if (!Array.isArray(b.rules)) throw new HttpError(400, 'invalid_request', 'rules: an array');
      this.faults.add(b.rules);
      this.json(ctx, 200, { rules: this.faults.rules });
    });
    this.route('GET', '/_control/faults', (ctx) => this.json(ctx, 200, { rules: this.faults.rules }));
    this.route('DELETE', '/_control/faults', (ctx) => {
      this.faults.clear();
      this.json(ctx, 204);
    });
    this.route('GET', '/_control/held', (ctx) => this.json(ctx, 200, { held: this.held.length }));
    this.route('POST', '/_control/release', (ctx) => {
      for (const resolve of this.held.splice(0)) resolve();
      this.json(ctx, 204);
    });
    this.route('POST', '/_control/expire-tokens', (ctx) => {
      this.tokens.expireAll();
      this.json(ctx, 204);
    });
    this.route('POST', '/_control/refresh-rotation', async (ctx) => {
      const b = await this.readJSON(ctx.req);
      this.tokens.rotating = b.on === true;
      this.json(ctx, 204);
    });
    this.route('POST', '/_control/token', async (ctx) => {
      const b = await this.readJSON(ctx.req);
      this.json(ctx, 200, this.tokens.issue(b.lifetime === undefined ? undefined : Number(b.lifetime)));
    });
    this.route('GET', '/_control/requests', (ctx) => {
      const lines = fs.readFileSync(this.logPath, 'utf8').split('\n').filter((l) => l);
      this.json(ctx, 200, {
        total: this.requestCount,
        byStatus: this.byStatus,
        lines,
        entries: this.entries,
      });
    });
    this.route('GET', '/_control/content-host', (ctx) =>
      this.json(ctx, 200, { origin: this.contentOrigin(null), served: this.contentServed, refused: this.contentRefused })
    );
    this.route('DELETE', '/_control/requests', (ctx) => {
      this.clearLog();
      this.json(ctx, 204);
    });
  }
}

// The OAuth 2 authorisation-code and refresh-token grants at Base (a
// service whose flow differs adds its own routes instead).
Core.prototype.addOAuthRoutes = function (base, clientId, clientSecret) {
  const loopback = (u) => {
    try {
      const x = new URL(u);
      return x.protocol === 'http:' && (x.hostname === '127.0.0.1' || x.hostname === 'localhost');
    } catch {
      return false;
    }
  };
  const oauthError = (status, error, description) => {
    const e = new HttpError(status, error, description);
    e.oauth = { error, error_description: description };
    return e;
  };
  this.route('GET', base + '/authorize', (ctx) => {
    const q = ctx.query;
    const redirect = q.get('redirect_uri') || '';
    if (q.get('response_type') !== 'code')
      throw oauthError(400, 'unsupported_response_type', 'response_type must be code');
    if (q.get('client_id') !== clientId) throw oauthError(400, 'invalid_client', 'unknown client');
    if (!loopback(redirect))
      throw oauthError(400, 'invalid_request', 'redirect_uri must be a loopback http URL');
    const u = new URL(redirect);
    u.searchParams.set('code', this.tokens.newCode(redirect, clientId));
    if (q.get('state') !== null) u.searchParams.set('state', q.get('state'));
    this.send(ctx, 302, { Location: u.toString() }, '');
  });
  this.route('POST', base + '/token', async (ctx) => {
    const b = new URLSearchParams((await this.readBody(ctx.req, 65536)).toString('utf8'));
    let id = b.get('client_id');
    let secret = b.get('client_secret');
    const basic = /^Basic\s+(\S+)$/i.exec(ctx.req.headers.authorization || '');
    if (basic) {
      const t = Buffer.from(basic[1], 'base64').toString('utf8');
      const c = t.indexOf(':');
      id = decodeURIComponent(t.slice(0, c));
      secret = decodeURIComponent(t.slice(c + 1));
    }
    if (id !== clientId || secret !== clientSecret)
      throw oauthError(401, 'invalid_client', 'unknown client or wrong secret');
    const grant = b.get('grant_type');
    if (grant === 'authorization_code') {
      if (!this.tokens.useCode(b.get('code') || '', b.get('redirect_uri') || undefined, id))
        throw oauthError(400, 'invalid_grant', 'the code is unknown, used or expired');
      this.json(ctx, 200, this.tokens.issue(), { 'Cache-Control': 'no-store' });
      return;
    }
    if (grant === 'refresh_token') {
      const pair = this.tokens.useRefresh(b.get('refresh_token') || '');
      if (!pair) throw oauthError(400, 'invalid_grant', 'the refresh token is unknown or used');
      this.json(ctx, 200, pair, { 'Cache-Control': 'no-store' });
      return;
    }
    throw oauthError(400, 'unsupported_grant_type', 'grant_type ' + grant + ' is not supported');
  });
};

module.exports = { Core, HttpError, parseRuleSwitch };
