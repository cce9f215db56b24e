// Runs orvane-testhost (the real application behind the web UI, against its
// in-process fake web service) and talks to it: its standard-input commands,
// the web UI's API, the fake service's /debug routes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const hostBinary = process.env.ORV_TESTHOST;
export const serviceBinary = process.env.ORV_FAKE_SERVICE;

// Lines of a child's standard output, each to the first waiter it matches,
// else kept for a later wait.
function lineReader(child, stderr) {
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const seen = [];
  lines.on('line', (line) => {
    const i = waiting.findIndex((w) => w.match(line));
    if (i >= 0) waiting.splice(i, 1)[0].resolve(line);
    else seen.push(line);
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const next = (match, what) => new Promise((resolve, reject) => {
    const old = seen.find(match);
    if (old) { seen.splice(seen.indexOf(old), 1); resolve(old); return; }
    waiting.push({ match, resolve });
    exited.then((e) => reject(new Error(`${what}: the program exited (${JSON.stringify(e)}); stderr: ${stderr.join('')}`)));
  });
  return { next, exited };
}

// orvane-fake-service as a program of its own, with `args`.
async function startService(args) {
  if (!serviceBinary) throw new Error('ORV_FAKE_SERVICE is not set');
  const stderr = [];
  const child = spawn(serviceBinary, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderr.on('data', (d) => stderr.push(String(d)));
  const { next, exited } = lineReader(child, stderr);
  const line = await next((l) => l.startsWith('listening on '), 'waiting for the fake service');
  return {
    url: line.slice('listening on '.length).trim(),
    async stop() { child.kill('SIGTERM'); await exited; },
  };
}

// Starts a host with its own configuration folder. `config` (an object)
// is written as config.json first; `args` are more command-line options.
// With `serviceArgs` the web service is an orvane-fake-service started with
// them, else the host's own in-process one.
export async function startHost({ config, args = [], serviceArgs } = {}) {
  if (!hostBinary) throw new Error('ORV_TESTHOST is not set');
  const external = serviceArgs ? await startService(serviceArgs) : null;
  if (external) args = ['--service', external.url, ...args];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orv-browser-'));
  if (config) fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2));
  const opened = path.join(dir, 'opened-urls.txt');
  const env = { ...process.env, BROWSER: path.join(here, 'record-url'), ORV_OPENED_URLS: opened };
  // No display: the web UI, and xdg-open goes to $BROWSER.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.XDG_CURRENT_DESKTOP;
  const child = spawn(hostBinary, ['--config-dir', dir, ...args], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const stderr = [];
  child.stderr.on('data', (d) => stderr.push(String(d)));
  const { next: nextLine, exited } = lineReader(child, stderr);

  const service = external ? external.url
    : (await nextLine((l) => l.startsWith('Fake service: '), 'waiting for the host\'s service line')).slice('Fake service: '.length).trim();
  // The printed address's one-time code, exchanged as the page does, gives
  // the key for api() below; each page opens an address of its own
  // (newPageUrl).
  const webLine = await nextLine((l) => l.startsWith('Web UI: '), 'waiting for the host\'s Web UI line');
  const url = new URL(webLine.slice('Web UI: '.length).trim());
  const origin = url.origin;
  const session = await fetch(`${origin}/session`, { method: 'POST', headers: { 'X-Orvane-Code': url.hash.slice(1) } });
  if (!session.ok) throw new Error(`the printed address's code was refused: ${session.status} ${await session.text()}`);
  const { token } = await session.json();

  const host = {
    dir, origin, token, service, child,
    // A fresh address of the page, which opens it once.
    async newPageUrl() {
      const reply = await host.command('web-ui');
      return reply.slice('ok web-ui '.length).trim();
    },
    // One standard-input command; resolves with its "ok ..." line.
    async command(line) {
      const name = line.split(' ')[0];
      const reply = nextLine((l) => l.startsWith(`ok ${name}`) || l.startsWith(`error ${name}`), `waiting for the reply to ${name}`);
      child.stdin.write(`${line}\n`);
      const got = await reply;
      if (got.startsWith('error')) throw new Error(got);
      return got;
    },
    // A bound method through the web UI, as the page calls it.
    async api(method, ...args) {
      const res = await fetch(`${origin}/api/${method}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Orvane-Token': token },
        body: JSON.stringify(args),
      });
      if (!res.ok) throw new Error(`${method}: ${res.status} ${await res.text()}`);
      return res.json();
    },
    async debug(route, body) {
      const res = await fetch(`${service}${route}`, body === undefined ? {} : {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
      });
      if (!res.ok) throw new Error(`${route}: ${res.status} ${await res.text()}`);
      return res.json();
    },
    openedUrls() {
      return fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : [];
    },
    readConfig() {
      return JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      const e = await exited;
      if (external) await external.stop();
      fs.rmSync(dir, { recursive: true, force: true });
      return e;
    },
  };
  return host;
}
