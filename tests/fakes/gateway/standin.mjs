// Stand-in OpenClaw gateway for tests and the demo. It is started exactly as the daemon starts the real one
// (`<runtime>/node <entry> gateway --port <port> --allow-unconfigured --bind loopback`) from a runtime folder laid
// out by make-runtime.sh, listens on 127.0.0.1:<port> only and answers GET /health. A command line without
// `--bind loopback` is refused (status 2): a real gateway would then listen on every address.
//
// What it does is read from `<runtime>/standin-control.json` (re-read on every request, so a test can change
// it while the gateway runs); every member is optional:
//   health             200 (default) | any status number | "hang" (accept, never answer) | "close" (drop)
//   health_sequence    list of the above, one per /health request since the file's content last
//                      changed; the last one repeats
//   crash_after_ms     exit with status 1 this long after start
//   exit_code_on_start exit at once with this status, before listening
//   listen_delay_ms    start listening only this long after start (a gateway that is slow to come up), or
//                      "command": only on the command {"listen_again": true} (see ws-protocol.mjs)
//   ignore_sigterm     SIGTERM is recorded and otherwise ignored (the group's SIGKILL must end it)
//   sigterm_delay_ms   after SIGTERM, wait this long before exiting with status 0
//   grandchild         start a second process in the gateway's own process group (it ignores SIGTERM too
//                      when ignore_sigterm is set)
//   grandchild_ignore_sigterm  the second process ignores SIGTERM while the gateway itself obeys it (a helper
//                      left behind in the group)
//   ws_*               the WebSocket side's behaviour (see ws-protocol.mjs), which also takes commands from
//                      `<runtime>/standin-commands.jsonl`
//
// Like the real gateway it watches openclaw.json (found as the tool finds it, see ws-protocol.mjs) and
// restarts when the file's `commands` section changes, as the tool's first `agents add` makes it do. The
// restart is the real one's: a successor started detached, in a session of its own, on the same port, the old
// process exiting 0 ("restart mode: full process restart (spawned pid N)"); with OPENCLAW_NO_RESPAWN "1" the
// same process closes its listeners and opens them again ("restart mode: in-process restart
// (OPENCLAW_NO_RESPAWN)").
//
// Everything it receives is appended as JSON lines to `<runtime>/standin-events.jsonl`, so tests check what
// the daemon really sent: {"event":"start", argv0, argv, cwd, pid, ppid, pgid, env, port, entry}, {"event":
// "listening"}, {"event":"health", status}, {"event":"signal", signal}, {"event":"grandchild", child_pid},
// {"event":"grandchild_ready"} (its pid the grandchild's), {"event":"restart", mode: "in-process" | "full",
// successor}, {"event":"exit", code} and the WebSocket side's ws_* records.
import { spawn, execFileSync } from 'node:child_process';
import { appendFileSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { attachWebSocket, openclawConfigPath } from './ws-protocol.mjs';

function runtimeDirOf(entryUrl) {
  const here = dirname(fileURLToPath(entryUrl));
  return basename(here) === 'dist' ? dirname(here) : here;
}

function processGroup() {
  try {
    // Field 5 of /proc/self/stat, after the parenthesised command name (which may itself hold spaces).
    const stat = readFileSync('/proc/self/stat', 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]);
  } catch {
    return Number(execFileSync('ps', ['-o', 'pgid=', '-p', String(process.pid)], { encoding: 'utf8' }).trim());
  }
}

// The `commands` section of openclaw.json as text: "null" without one or without the file, undefined while
// the file cannot be read as JSON (a write under way).
function commandsSection() {
  let text;
  try {
    text = readFileSync(openclawConfigPath(), 'utf8');
  } catch (err) {
    return err.code === 'ENOENT' ? 'null' : undefined;
  }
  try {
    return JSON.stringify(JSON.parse(text)?.commands ?? null);
  } catch {
    return undefined;
  }
}

// Calls `restart` whenever the `commands` section differs from the one last seen (at start, then at each
// restart).
function watchCommandsSection(restart) {
  let seen = commandsSection();
  setInterval(() => {
    const now = commandsSection();
    if (now === undefined || now === seen) return;
    const first = seen === undefined;
    seen = now;
    if (!first) restart();
  }, 100);
}

export function main(entryUrl) {
  const runtime = runtimeDirOf(entryUrl);
  const eventsPath = join(runtime, 'standin-events.jsonl');
  const controlPath = join(runtime, 'standin-control.json');

  const record = (event, fields = {}) => {
    appendFileSync(eventsPath, JSON.stringify({ event, pid: process.pid, time: Date.now(), ...fields }) + '\n');
  };
  const control = () => {
    try {
      return JSON.parse(readFileSync(controlPath, 'utf8'));
    } catch {
      return {};
    }
  };

  const argv = process.argv.slice(1);
  const portIndex = argv.indexOf('--port');
  const port = portIndex >= 0 ? Number(argv[portIndex + 1]) : NaN;
  const bindIndex = argv.indexOf('--bind');
  const bind = bindIndex >= 0 ? argv[bindIndex + 1] : undefined;
  record('start', {
    argv0: process.argv0,
    argv: process.argv,
    execPath: process.execPath,
    cwd: process.cwd(),
    ppid: process.ppid,
    pgid: processGroup(),
    env: process.env,
    port,
    entry: fileURLToPath(entryUrl),
  });
  console.log(`stand-in gateway ${process.pid} starting: ${argv.join(' ')}`);

  const settings = control();
  if (settings.exit_code_on_start !== undefined) {
    record('exit', { code: settings.exit_code_on_start });
    process.exit(settings.exit_code_on_start);
  }
  if (argv[1] !== 'gateway' || !Number.isInteger(port) || port <= 0 || port > 65535) {
    console.error(`usage: ${argv[0]} gateway --port PORT --allow-unconfigured --bind loopback`);
    record('exit', { code: 2 });
    process.exit(2);
  }
  if (bind !== 'loopback') {
    console.error(`stand-in gateway: refusing to bind ${bind ?? 'every address (no --bind)'}: only --bind loopback is allowed`);
    record('exit', { code: 2, bind: bind ?? null });
    process.exit(2);
  }

  let healthRequests = 0;
  // A sequence starts over whenever the control file's content changes.
  let sequenceSource = null;
  let sequenceIndex = 0;
  const nextHealth = () => {
    const c = control();
    if (Array.isArray(c.health_sequence) && c.health_sequence.length > 0) {
      const source = JSON.stringify(c);
      if (source !== sequenceSource) {
        sequenceSource = source;
        sequenceIndex = 0;
      }
      const seq = c.health_sequence;
      return seq[Math.min(sequenceIndex++, seq.length - 1)];
    }
    return c.health ?? 200;
  };

  const server = createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/health') {
      const answer = nextHealth();
      healthRequests += 1;
      record('health', { status: answer, n: healthRequests, headers: req.headers });
      if (answer === 'hang') return; // the socket stays open without an answer
      if (answer === 'close') {
        req.socket.destroy();
        return;
      }
      const status = Number(answer);
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ ok: status >= 200 && status < 300 }));
      return;
    }
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found\n');
  });
  const listenOnCommand = settings.listen_delay_ms === 'command';
  const wss = attachWebSocket(server, { record, control, runtime, port, listening: !listenOnCommand });

  server.on('error', (err) => {
    console.error(`stand-in gateway: ${err.message}`);
    record('exit', { code: 1, error: err.message });
    process.exit(1);
  });
  const listen = () => {
    server.listen(port, '127.0.0.1', () => {
      record('listening', { port });
      console.log(`stand-in gateway listening on 127.0.0.1:${port}`);
    });
  };
  if (!listenOnCommand) setTimeout(listen, settings.listen_delay_ms ?? 0);
  watchCommandsSection(() => {
    console.log('config change requires gateway restart (commands)');
    // Every listener and connection goes, as at a real restart; the port is free once the server has closed.
    const closed = new Promise((resolve) => server.close(resolve));
    for (const ws of wss.clients) ws.terminate();
    server.closeAllConnections();
    if (process.env.OPENCLAW_NO_RESPAWN === '1') {
      console.log('restart mode: in-process restart (OPENCLAW_NO_RESPAWN)');
      record('restart', { mode: 'in-process' });
      closed.then(listen);
      return;
    }
    closed.then(() => {
      const successor = spawn(process.execPath, process.argv.slice(1), { detached: true, stdio: 'inherit' });
      successor.unref();
      console.log(`restart mode: full process restart (spawned pid ${successor.pid})`);
      record('restart', { mode: 'full', successor: successor.pid });
      record('exit', { code: 0, restart: true });
      process.exit(0);
    });
  });

  if (settings.crash_after_ms !== undefined) {
    setTimeout(() => {
      record('exit', { code: 1, crash: true });
      console.error('stand-in gateway: crashing as told');
      process.exit(1);
    }, settings.crash_after_ms);
  }

  if (settings.grandchild) {
    // Records itself once its SIGTERM handling is in place, so that a test signals it only from then on.
    const ready = "require('fs').appendFileSync(process.argv[1], JSON.stringify(" +
      "{ event: 'grandchild_ready', pid: process.pid, time: Date.now() }) + '\\n');";
    const body = (settings.ignore_sigterm || settings.grandchild_ignore_sigterm
      ? "process.on('SIGTERM', () => {}); " : '') + ready + ' setInterval(() => {}, 1e6);';
    // Not detached: it stays in the gateway's process group, as the gateway's own helpers would.
    const child = spawn(process.execPath, ['-e', body, eventsPath], { stdio: 'ignore' });
    record('grandchild', { child_pid: child.pid });
  }

  const onSignal = (name) => {
    record('signal', { signal: name });
    if (settings.ignore_sigterm && name === 'SIGTERM') return;
    setTimeout(() => {
      record('exit', { code: 0, signal: name });
      process.exit(0);
    }, settings.sigterm_delay_ms ?? 0);
  };
  process.on('SIGTERM', () => onSignal('SIGTERM'));
  process.on('SIGINT', () => onSignal('SIGINT'));
}
