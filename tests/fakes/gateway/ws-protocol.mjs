// The stand-in gateway's WebSocket side, on the same port as its HTTP side: the operator protocol (version 3, or 4)
// as a current gateway speaks it, checked strictly so that a test fails when the daemon sends anything else.
//
// Per connection: send `connect.challenge` with a fresh nonce; check the `connect` request exactly (compact
// text with the members of every object in ascending order, every field and value, device id = SHA-256 of the
// public key, the Ed25519 signature over the v2 payload, the nonce of this connection, `signedAt` near now and
// the token the test expects); answer `hello-ok` (or a rejection), then a large `health` event and a `tick`
// event every `tickIntervalMs`; answer `agents.list`, `sessions.list` and `node.list` (also the resync
// requests). Pings are answered with a pong of the same bytes (by the `ws` package) and recorded.
//
// Control members (in standin-control.json, read when they are needed; all optional):
//   ws_expect_token   the token `connect` must carry (default "")
//   ws_reject         answer `connect` with ok:false (and close 1008) even when it is sound
//   ws_reject_echo    a rejection quotes the token it received in its error (`details.token`)
//   ws_reject_echo_forms  a rejection quotes the token it received in every form a JSON writer may give it
//                     (escaped, `\u`-escaped ASCII only, with `\/`, inside the quoted `auth` object)
//   ws_reject_pad     a rejection's error ends with a member `padding` of this many letters
//   ws_challenge      "none" (never send one) | {"omit_nonce": true} | {"delay_ms": N} | {"before": [frames]}
//                     (frames or "text:..." strings sent before the challenge)
//   ws_hello          {"delay_ms": N, "none": true, "ok": <any JSON>, "policy": <any JSON or "omit">,
//                      "before": [frames]} — `ok` replaces the boolean, `policy` the policy object
//   ws_tick_ms        tickIntervalMs announced and used for tick events (default 30000)
//   ws_sync           {"agents.list": {"silent": true} | {"delay_ms": N, "ok": false, "payload": ...}, ...}
//                     (resync requests use the entry of their method too)
//   ws_agents         the agents list of the default agents.list answer (default [{"id": "main"}])
//   ws_sessions       the sessions list of the default sessions.list answer (default [])
//   ws_hang_upgrade   accept the TCP connection and the upgrade request but never answer it
//   ws_agents_count   answer agents.list with this many made-up agents ("agent-0", "agent-1", ...) instead of
//                     ws_agents
//   ws_expect_protocol  the protocol version the gateway speaks: 3 (default, as 2026.3.24: a `connect` whose
//                     range leaves 3 out is refused) or 4 (as 2026.5.12 on: only maxProtocol >= 4 and
//                     minProtocol <= 4 are taken); a range without it is answered with the gateway's
//                     "protocol mismatch" frame, and hello-ok names the version spoken in `protocol`
//   ws_agents_from_config  answer agents.list as the real gateway does: the agents of openclaw.json
//                     (OPENCLAW_CONFIG_PATH, else $OPENCLAW_STATE_DIR/openclaw.json, else ~/.openclaw/openclaw.json;
//                     "main" first, then those of `agents.list` or `agents.entries`) as {"id", "name": the
//                     entry's name (the id), "identity": {"name": the display name}} items
//   ws_starting       {"count": N, "retry_after_ms": <any JSON or "omit">}: answer the first N `connect`s this
//                     process gets as a gateway still starting does (2026.9.6 while its sidecars start), before
//                     looking at them: {"type":"res","id":"init-1","ok":false,"error":{"code":"UNAVAILABLE",
//                     "message":"gateway starting; retry shortly","retryable":true,"retryAfterMs":500,
//                     "details":{"reason":"startup-sidecars"}}} (`retry_after_ms` replaces the 500), then close
//                     1013; recorded as ws_connect {ok: false, starting: true}
//   ws_stop_reading   {"after_ms": N, "pings": M}: N ms after hello-ok (default 0) stop reading the connection
//                     and send M pings of 125 bytes (default 200000), as fast as the connection takes them, so
//                     that the pongs fill the socket's buffers and the client's writes block; recorded as
//                     ws_reading_stopped
// `ws_challenge`, `ws_hello` and an entry of `ws_sync` also take {"deep": {"depth": N, "shape": "array" |
// "object"}}: the frame they send gets a payload member `extra` nested so that the whole frame is N levels
// deep (a frame is level 1, its payload level 2).
//
// Commands: a test appends JSON lines to <runtime>/standin-commands.jsonl; each line is carried out once, on
// every open signed-in connection unless it says otherwise:
//   {"push": frame}             send the frame (an object is serialised; a string is sent as is); with
//                               "deep": {...} as above, the frame's payload gets the nested `extra`; with
//                               "pad_bytes": N, its payload gets a member `pad` of N letters (a frame of
//                               tens of megabytes without a command that size), and once the frame is
//                               written out, ws_pushed {bytes} is recorded
//   {"ping": "text"}            send a ping carrying those bytes (recorded as ws_pong when answered)
//   {"reset": true}             drop the TCP connection with a reset, after what else the command sends
//                               and after "reset_after_ms" (default 0)
//   {"flood": {"count": N}}     send N agent.* and session.* events as fast as the connection takes them
//                               (agent.created, agent.status_changed, session.created, session.archived in
//                               turn, over 1000 agents); recorded as ws_flood_done {count, ms}
//   {"close": [code, reason]}   close handshake
//   {"terminate": true}         drop the TCP connection without a close frame
//   {"hang": true}              stop reading and answering on this connection (it stays open)
//   {"stop_listening": true}    stop accepting connections (HTTP too) and drop the open ones
//   {"listen_again": true}      accept connections again on the same port (or for the first time, with
//                               listen_delay_ms "command")
//
// Records (JSON lines in standin-events.jsonl): ws_connection, ws_upgrade_hung, ws_challenge {nonce},
// ws_connect {ok, problems, device_id, public_key, signed_at, token_ok, protocol}, ws_hello {tick_ms}, ws_request {id,
// method}, ws_message {text} (other text messages), ws_ping {hex}, ws_pong {hex}, ws_close {code, reason},
// ws_listening, ws_stopped, ws_flood_done, ws_pushed.
import { createHash, createPublicKey, randomUUID, verify } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { WebSocketServer } from 'ws';

const CLIENT = { id: 'openclaw-macos', mode: 'ui', platform: 'macos', version: '0.1.0' };
const SCOPES = ['operator.read', 'operator.write'];
const SIGNED_AT_SLACK_MS = 120000;

// JSON.stringify of `value` with the members of every object in ascending order of their names.
export function canonical(value) {
  if (Array.isArray(value)) return '[' + value.map(canonical).join(',') + ']';
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : a === b ? 0 : 1));
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + canonical(value[k])).join(',') + '}';
  }
  return JSON.stringify(value);
}

function fromBase64url(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text)) return null;
  return Buffer.from(text, 'base64url');
}

function sameMembers(obj, names) {
  return obj !== null && typeof obj === 'object' && !Array.isArray(obj) &&
    canonical(Object.keys(obj).sort()) === canonical([...names].sort());
}

// Every way in which `text` differs from the `connect` request the gateway accepts; empty when it is sound.
export function checkConnect(text, { nonce, token }) {
  const problems = [];
  let frame;
  try {
    frame = JSON.parse(text);
  } catch {
    return { problems: ['not JSON'] };
  }
  if (canonical(frame) !== text) problems.push('not compact with members in ascending order');
  if (!sameMembers(frame, ['id', 'method', 'params', 'type'])) problems.push('frame members');
  if (frame.type !== 'req' || frame.id !== 'init-1' || frame.method !== 'connect') problems.push('not init-1 connect');
  const p = frame.params ?? {};
  const expected = ['auth', 'caps', 'client', 'commands', 'device', 'locale', 'maxProtocol', 'minProtocol',
    'permissions', 'role', 'scopes', 'userAgent'];
  if (!sameMembers(p, expected)) problems.push('params members');
  if (!sameMembers(p.auth, ['token']) || typeof p.auth.token !== 'string') problems.push('auth');
  if (canonical(p.caps) !== '[]' || canonical(p.commands) !== '[]' || canonical(p.permissions) !== '{}') {
    problems.push('caps/commands/permissions');
  }
  if (canonical(p.client) !== canonical(CLIENT)) problems.push('client');
  if (p.locale !== 'en-US' || p.role !== 'operator' || p.userAgent !== 'brivane-guardian/0.1.0') {
    problems.push('locale/role/userAgent');
  }
  if (p.minProtocol !== 3 || p.maxProtocol !== 4) problems.push('protocol');
  if (canonical(p.scopes) !== canonical(SCOPES)) problems.push('scopes');
  const d = p.device ?? {};
  if (!sameMembers(d, ['id', 'nonce', 'publicKey', 'signature', 'signedAt'])) problems.push('device members');
  if (d.nonce !== nonce) problems.push('nonce');
  const pub = fromBase64url(d.publicKey);
  const sig = fromBase64url(d.signature);
  if (!pub || pub.length !== 32 || d.publicKey.length !== 43) problems.push('publicKey');
  if (!sig || sig.length !== 64 || d.signature.length !== 86) problems.push('signature encoding');
  if (pub && d.id !== createHash('sha256').update(pub).digest('hex')) problems.push('device id');
  if (!Number.isSafeInteger(d.signedAt) || Math.abs(Date.now() - d.signedAt) > SIGNED_AT_SLACK_MS) {
    problems.push('signedAt');
  }
  const tokenSent = p.auth?.token;
  const tokenOk = tokenSent === token;
  if (!tokenOk) problems.push('token');
  if (pub && pub.length === 32 && sig && sig.length === 64) {
    const payload = ['v2', d.id, CLIENT.id, CLIENT.mode, 'operator', SCOPES.join(','), String(d.signedAt),
      typeof tokenSent === 'string' ? tokenSent : '', typeof d.nonce === 'string' ? d.nonce : ''].join('|');
    try {
      const key = createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: d.publicKey }, format: 'jwk' });
      if (!verify(null, Buffer.from(payload, 'utf8'), key, sig)) problems.push('signature');
    } catch {
      problems.push('signature');
    }
  }
  return { problems, deviceId: d.id, publicKey: d.publicKey, signedAt: d.signedAt, tokenOk };
}

// The gateway's first look at a `connect`, before anything else in it: the version it speaks (`expected`) must
// lie in the client's range. The version spoken, or the error member of the gateway's rejection.
export function negotiateProtocol(params, expected) {
  const min = params?.minProtocol;
  const max = params?.maxProtocol;
  if (Number.isInteger(min) && Number.isInteger(max) && min <= expected && max >= expected) return { protocol: expected };
  return {
    error: {
      code: 'INVALID_REQUEST', message: 'protocol mismatch',
      details: { code: 'PROTOCOL_MISMATCH', clientMinProtocol: min, clientMaxProtocol: max, expectedProtocol: expected,
        minimumProbeProtocol: 3 },
    },
  };
}

// The text of a rejection that quotes `token` in every form a JSON writer may give it: as JSON.stringify writes
// it, `\u`-escaped by an ASCII-only writer, that with `\/` too, and escaped twice, in the JSON text of the `auth`
// object and in a message quoting that object.
function rejectionQuotingEveryForm(id, message, token) {
  const asciiOnly = (text) => text.replace(/[\u007f-\uffff]/g, (ch) => '\\u' + ch.charCodeAt(0).toString(16).padStart(4, '0'));
  const quoted = JSON.stringify(token);
  const auth = JSON.stringify({ auth: { token } });
  const details = `{"token":${quoted},"ascii":${asciiOnly(quoted)},"slashed":${asciiOnly(quoted).replace(/\//g, '\\/')},` +
    `"auth":${JSON.stringify(auth)},"quoting":${JSON.stringify(`got ${auth} from you`)}}`;
  return `{"type":"res","id":${JSON.stringify(id)},"ok":false,"error":{"code":"INVALID_REQUEST",` +
    `"message":${JSON.stringify(message)},"details":${details}}}`;
}

function helloPayload(tickMs, policyOverride, protocol = 3) {
  const methods = ['health', 'status', 'agents.list', 'sessions.list', 'node.list', 'chat.send', 'chat.history',
    'sessions.patch', 'sessions.reset', 'sessions.delete', 'config.get', 'config.set', 'cron.list', 'cron.add',
    'exec.approval.resolve', 'node.invoke', 'system-presence', 'last-heartbeat', 'models.list', 'skills.status'];
  const events = ['agent', 'chat', 'session.message', 'session.tool', 'sessions.changed', 'presence', 'tick',
    'shutdown', 'health', 'heartbeat', 'exec.approval.requested', 'cron', 'node.pair.requested'];
  const payload = {
    type: 'hello-ok',
    protocol,
    server: { version: '2026.1.0-standin', connId: randomUUID() },
    features: { methods, events },
    snapshot: {
      presence: [{ host: 'standin', mode: 'gateway', reason: 'self', ts: Date.now(), text: 'Gateway: standin' }],
      health: { ok: true, ts: Date.now(), durationMs: 3, channels: {}, agents: [{ agentId: 'main', isDefault: true }] },
      stateVersion: { presence: 1, health: 1 },
      uptimeMs: Math.round(process.uptime() * 1000),
      configPath: '/nonexistent/openclaw.json',
      stateDir: '/nonexistent',
      sessionDefaults: { defaultAgentId: 'main', mainKey: 'main', mainSessionKey: 'agent:main:main', scope: 'per-sender' },
      authMode: 'token',
    },
    canvasHostUrl: 'http://127.0.0.1:0/__openclaw__/canvas/',
    auth: { deviceToken: 'standin-device-token', role: 'operator', scopes: SCOPES, issuedAtMs: Date.now() },
    policy: { maxPayload: 26214400, maxBufferedBytes: 52428800, tickIntervalMs: tickMs },
  };
  if (policyOverride === 'omit') delete payload.policy;
  else if (policyOverride !== undefined) payload.policy = policyOverride;
  return payload;
}

// The text of `frame` with a payload member `extra` nested so that the whole frame is `spec.depth` levels deep.
// Built as text: JSON.stringify walks a value recursively and cannot write one this deep.
export function deepText(frame, spec) {
  const inner = Math.max(1, Number(spec.depth) - 2);
  const nested = spec.shape === 'object'
    ? '{"a":'.repeat(inner - 1) + '{}' + '}'.repeat(inner - 1)
    : '['.repeat(inner) + ']'.repeat(inner);
  const marker = '__deep_placeholder__';
  const payload = frame.payload !== null && typeof frame.payload === 'object' ? frame.payload : {};
  return JSON.stringify({ ...frame, payload: { ...payload, extra: marker } }).replace(`"${marker}"`, nested);
}

// `count` made-up agents, made once per count (resync answers repeat them every 30 s).
const madeUpAgents = new Map();
function agentsOfCount(count) {
  if (!madeUpAgents.has(count)) {
    madeUpAgents.set(count, Array.from({ length: count }, (_, i) => ({
      id: `agent-${i}`, name: `Agent ${i}`, model: 'standin-model', status: 'online', sessionCount: i % 7,
      workspace: `/standin/agents/agent-${i}`,
    })));
  }
  return madeUpAgents.get(count);
}

// Stops reading `conn` and sends `spec.pings` pings, waiting while the connection's buffer is full: the client's
// pongs pile up unread until its writes can no longer complete.
function stopReading(conn, ctx, spec) {
  const { ws } = conn;
  const count = Number.isInteger(spec.pings) ? spec.pings : 200000;
  const payload = Buffer.alloc(125, 'p');
  ws._socket.pause();
  ctx.record('ws_reading_stopped', { pings: count });
  let sent = 0;
  const more = () => {
    if (ws.readyState !== ws.OPEN) return;
    ws._socket.cork();
    for (const stop = Math.min(count, sent + 1000); sent < stop; sent++) ws.ping(payload);
    ws._socket.uncork();
    if (sent >= count) return;
    if (ws.bufferedAmount > 4 * 1024 * 1024) setTimeout(more, 20);
    else setImmediate(more);
  };
  more();
}

// The i-th event of a flood: over 1000 agents, each session created after its agent and archived after.
function floodEvent(i) {
  const agent = `flood-${Math.floor(i / 4) % 1000}`;
  const session = `flood-s-${Math.floor(i / 4)}`;
  switch (i % 4) {
    case 0: return { type: 'event', event: 'agent.created', payload: { agent_id: agent, name: `Flood ${agent}` } };
    case 1: return { type: 'event', event: 'agent.status_changed', payload: { agent_id: agent, status: 'busy' } };
    case 2: return { type: 'event', event: 'session.created', payload: { session_id: session, agent_id: agent } };
    default: return { type: 'event', event: 'session.archived', payload: { session_id: session } };
  }
}

// Where the gateway and the tool find openclaw.json.
export function openclawConfigPath() {
  return process.env.OPENCLAW_CONFIG_PATH
    || join(process.env.OPENCLAW_STATE_DIR || join(process.env.HOME ?? '', '.openclaw'), 'openclaw.json');
}

// The agents of the tool's openclaw.json as the real agents.list answer carries them: the id, the entry's `name`
// (the tool writes the id there) and, when the entry has an identity, its `name` (the display name); a blank or
// missing text is left out, and main without an entry of its own is its id alone.
function configuredAgents() {
  let agents = {};
  try {
    agents = JSON.parse(readFileSync(openclawConfigPath(), 'utf8')).agents ?? {};
  } catch {
    // no file yet: main alone
  }
  const entries = Array.isArray(agents.list) ? agents.list
    : Object.entries(agents.entries && typeof agents.entries === 'object' ? agents.entries : {})
      .map(([id, entry]) => ({ ...entry, id }));
  const text = (value) => (typeof value === 'string' && value.trim() ? value.trim() : undefined);
  const byId = new Map(entries.filter((e) => typeof e?.id === 'string').map((e) => [e.id, e]));
  return ['main', ...[...byId.keys()].filter((id) => id !== 'main')].map((id) => {
    const entry = byId.get(id);
    if (!entry) return { id };
    const identity = entry.identity && typeof entry.identity === 'object'
      ? { name: text(entry.identity.name) } : undefined;
    return { id, name: text(entry.name), identity };
  });
}

function syncPayload(method, settings) {
  const ts = Date.now();
  if (method === 'agents.list') {
    const agents = settings.ws_agents_from_config ? configuredAgents()
      : Number.isInteger(settings.ws_agents_count) ? agentsOfCount(settings.ws_agents_count)
      : settings.ws_agents ?? [{ id: 'main' }];
    return { defaultId: 'main', mainKey: 'main', scope: 'per-sender', agents };
  }
  if (method === 'sessions.list') {
    const sessions = settings.ws_sessions ?? [];
    return { ts, path: '(multiple)', count: sessions.length, defaults: { model: 'standin-model', contextTokens: 200000 }, sessions };
  }
  return { ts, nodes: [] };
}

export function attachWebSocket(server, ctx) {
  // Large enough for anything the daemon may send; the real gateway announces 25 MiB.
  const wss = new WebSocketServer({ noServer: true, maxPayload: 26214400 });
  const live = new Set();
  const hungSockets = new Set();
  let listening = ctx.listening ?? true;

  server.on('upgrade', (req, socket, head) => {
    if (ctx.control().ws_hang_upgrade) {
      ctx.record('ws_upgrade_hung', {});
      hungSockets.add(socket);
      socket.on('close', () => hungSockets.delete(socket));
      socket.on('error', () => {});
      return; // neither answered nor closed
    }
    wss.handleUpgrade(req, socket, head, (ws) => handleConnection(ws, req, ctx, live));
  });

  // Commands from the test, each line carried out once.
  const commandsPath = join(ctx.runtime, 'standin-commands.jsonl');
  let done = 0;
  const port = () => server.address()?.port ?? ctx.port;
  setInterval(() => {
    if (!existsSync(commandsPath)) return;
    // Whole lines only: a test's write may be read while it is still under way, and a line taken half-written
    // would be skipped for good.
    const text = readFileSync(commandsPath, 'utf8');
    const lines = text.slice(0, text.lastIndexOf('\n') + 1).split('\n').filter((l) => l.trim() !== '');
    for (; done < lines.length; done++) {
      let command;
      try {
        command = JSON.parse(lines[done]);
      } catch {
        continue;
      }
      ctx.record('ws_command', { command });
      if (command.stop_listening) {
        const p = port();
        listening = false;
        ctx.port = p;
        server.close();
        for (const c of live) c.ws.terminate();
        for (const s of hungSockets) s.destroy();
        // Keep-alive HTTP sockets would keep the port reachable for those clients only; drop them too.
        server.closeAllConnections?.();
        ctx.record('ws_stopped', { port: p });
      } else if (command.listen_again) {
        if (!listening) {
          listening = true;
          server.listen(ctx.port, '127.0.0.1', () => ctx.record('ws_listening', { port: ctx.port }));
        }
      } else {
        for (const c of live) c.run(command);
      }
    }
  }, 50);
  return wss;
}

// The `connect`s this process has answered as a gateway still starting.
let startingRefusals = 0;

// The refusal of a gateway still starting, as 2026.9.6 sends it; `retryAfter` "omit" leaves the member out.
function startingRefusal(id, retryAfter = 500) {
  const error = { code: 'UNAVAILABLE', message: 'gateway starting; retry shortly', retryable: true,
    retryAfterMs: retryAfter, details: { reason: 'startup-sidecars' } };
  if (retryAfter === 'omit') delete error.retryAfterMs;
  return { type: 'res', id, ok: false, error };
}

function handleConnection(ws, req, ctx, live) {
  const settings = ctx.control();
  const conn = { ws, signedIn: false, hung: false, nonce: null, timers: [] };
  ctx.record('ws_connection', { url: req.url, headers: req.headers });
  const send = (frame) => {
    if (ws.readyState !== ws.OPEN || conn.hung) return;
    ws.send(typeof frame === 'string' ? frame.replace(/^text:/, '') : JSON.stringify(frame));
  };
  const later = (ms, fn) => {
    const t = setTimeout(fn, ms);
    conn.timers.push(t);
  };
  const flood = (count) => {
    const started = Date.now();
    let i = 0;
    const more = () => {
      if (ws.readyState !== ws.OPEN || conn.hung) return;
      // Sent in slices, waiting while the connection's buffer is full, so the stand-in stays responsive. A
      // slice goes out in one write, not one per frame, so the stand-in sends far faster than the daemon reads.
      ws._socket.cork();
      for (const stop = Math.min(count, i + 500); i < stop; i++) send(floodEvent(i));
      ws._socket.uncork();
      if (i >= count) {
        ctx.record('ws_flood_done', { count, ms: Date.now() - started });
        return;
      }
      if (ws.bufferedAmount > 4 * 1024 * 1024) setTimeout(more, 2);
      else setImmediate(more);
    };
    more();
  };
  conn.run = (command) => {
    if (command.push !== undefined && command.pad_bytes !== undefined) {
      const frame = command.push;
      const text = JSON.stringify({ ...frame, payload: { ...(frame.payload ?? {}), pad: 'x'.repeat(Number(command.pad_bytes) || 0) } });
      if (ws.readyState === ws.OPEN && !conn.hung) ws.send(text, () => ctx.record('ws_pushed', { bytes: text.length }));
    } else if (command.push !== undefined) {
      send(command.deep ? deepText(command.push, command.deep) : command.push);
    }
    if (command.ping !== undefined && !conn.hung) ws.ping(Buffer.from(String(command.ping), 'utf8'));
    if (command.reset) later(command.reset_after_ms ?? 0, () => ws._socket.resetAndDestroy());
    if (command.flood !== undefined) flood(Number(command.flood.count) || 0);
    if (command.close !== undefined) ws.close(command.close[0], command.close[1]);
    if (command.terminate) ws.terminate();
    if (command.hang) {
      conn.hung = true;
      ws._socket.pause();
      ctx.record('ws_hung', {});
    }
  };
  live.add(conn);

  ws.on('ping', (data) => ctx.record('ws_ping', { hex: data.toString('hex') }));
  ws.on('pong', (data) => ctx.record('ws_pong', { hex: data.toString('hex') }));
  ws.on('close', (code, reason) => {
    live.delete(conn);
    conn.timers.forEach(clearTimeout);
    ctx.record('ws_close', { code, reason: reason.toString() });
  });
  ws.on('error', () => {});

  const challenge = settings.ws_challenge;
  for (const f of challenge?.before ?? []) send(f);
  if (challenge !== 'none') {
    later(challenge?.delay_ms ?? 0, () => {
      conn.nonce = challenge?.omit_nonce ? '' : randomUUID();
      const payload = challenge?.omit_nonce ? { ts: Date.now() } : { nonce: conn.nonce, ts: Date.now() };
      ctx.record('ws_challenge', { nonce: conn.nonce });
      const frame = { type: 'event', event: 'connect.challenge', payload };
      send(challenge?.deep ? deepText(frame, challenge.deep) : frame);
    });
  }

  let seq = 0;
  ws.on('message', (data, isBinary) => {
    if (conn.hung) return;
    const text = data.toString('utf8');
    let frame = null;
    try {
      frame = JSON.parse(text);
    } catch {
      // recorded below as a plain message
    }
    if (!conn.signedIn && frame?.type === 'req' && frame.method === 'connect') {
      const now = ctx.control();
      if (now.ws_starting && startingRefusals < (now.ws_starting.count ?? 0)) {
        startingRefusals += 1;
        ctx.record('ws_connect', { ok: false, starting: true, problems: [] });
        send(startingRefusal(frame.id, now.ws_starting.retry_after_ms));
        later(50, () => ws.close(1013, 'gateway starting'));
        return;
      }
      const negotiated = negotiateProtocol(frame.params, now.ws_expect_protocol ?? 3);
      if (negotiated.error) {
        ctx.record('ws_connect', { ok: false, problems: ['protocol mismatch'], protocol: null });
        send({ type: 'res', id: frame.id, ok: false, error: negotiated.error });
        later(50, () => ws.close(1008, 'protocol mismatch'));
        return;
      }
      const result = conn.nonce === null ? { problems: ['connect before challenge'] }
        : checkConnect(text, { nonce: conn.nonce, token: now.ws_expect_token ?? '' });
      const ok = result.problems.length === 0 && !now.ws_reject;
      ctx.record('ws_connect', {
        ok, problems: result.problems, device_id: result.deviceId, public_key: result.publicKey,
        signed_at: result.signedAt, token_ok: result.tokenOk, rejected_by_control: Boolean(now.ws_reject),
        protocol: negotiated.protocol,
      });
      const hello = now.ws_hello ?? {};
      if (hello.none) return;
      later(hello.delay_ms ?? 0, () => {
        for (const f of hello.before ?? []) send(f);
        if (!ok) {
          const message = result.problems.length ? result.problems.join('; ') : 'rejected';
          const error = { code: 'INVALID_REQUEST', message };
          if (now.ws_reject_echo) error.details = { token: frame.params?.auth?.token };
          if (now.ws_reject_pad) error.padding = 'x'.repeat(now.ws_reject_pad);
          if (now.ws_reject_echo_forms) send(rejectionQuotingEveryForm(frame.id, message, String(frame.params?.auth?.token)));
          else send({ type: 'res', id: frame.id, ok: false, error });
          later(50, () => ws.close(1008, 'connect rejected'));
          return;
        }
        const tickMs = now.ws_tick_ms ?? 30000;
        conn.signedIn = true;
        ctx.record('ws_hello', { tick_ms: tickMs });
        if (now.ws_stop_reading) later(now.ws_stop_reading.after_ms ?? 0, () => stopReading(conn, ctx, now.ws_stop_reading));
        const helloFrame = { type: 'res', id: frame.id, ok: hello.ok ?? true, payload: helloPayload(tickMs, hello.policy, negotiated.protocol) };
        send(hello.deep ? deepText(helloFrame, hello.deep) : helloFrame);
        // A large health snapshot follows at once, as on a real gateway.
        const agents = Array.from({ length: 40 }, (_, i) => ({ agentId: `agent-${i}`, sessions: { count: 0, recent: [] } }));
        send({ type: 'event', event: 'health', payload: { ok: true, ts: Date.now(), agents, note: 'x'.repeat(16384) }, seq: ++seq });
        if (Number.isInteger(tickMs) && tickMs > 0) {
          const t = setInterval(() => send({ type: 'event', event: 'tick', payload: { ts: Date.now() }, seq: ++seq }), tickMs);
          conn.timers.push(t);
          ws.on('close', () => clearInterval(t));
        }
      });
      return;
    }
    if (frame?.type === 'req' && typeof frame.method === 'string') {
      ctx.record('ws_request', { id: frame.id, method: frame.method, text });
      if (!conn.signedIn) return;
      const now = ctx.control();
      const rule = (now.ws_sync ?? {})[frame.method] ?? {};
      if (rule.silent) return;
      if (!['agents.list', 'sessions.list', 'node.list'].includes(frame.method)) {
        send({ type: 'res', id: frame.id, ok: false, error: { code: 'UNKNOWN_METHOD', message: frame.method } });
        return;
      }
      later(rule.delay_ms ?? 0, () => {
        const ok = rule.ok ?? true;
        const answer = { type: 'res', id: frame.id, ok };
        if (ok === true) answer.payload = rule.payload ?? syncPayload(frame.method, now);
        else answer.error = { code: 'UNAVAILABLE', message: 'not now' };
        send(rule.deep ? deepText(answer, rule.deep) : answer);
      });
      return;
    }
    ctx.record('ws_message', { text, binary: isBinary });
  });
}
