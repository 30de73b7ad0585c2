// The real programs and the browser as the browser tests start them: wa-sandbox and kestrune on
// free loopback ports, each with a folder of its own, and Chromium through playwright-core.
//
//   KESTRUNE_BIN, WA_SANDBOX_BIN   the programs (set by ctest)
//   CHROMIUM_BIN                   the browser (set by run.mjs, which checked it is there)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createWriteStream, mkdirSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

export const STEP_MS = 15000;  // the longest any one step may take

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must name the program`);
  return value;
}

// Ends with an error unless the promise settles within ms.
export function within(ms, what, promise) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// The service prints nothing once it listens: its port is tried until it accepts.
async function waitForPort(port, child, what) {
  const deadline = Date.now() + STEP_MS;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${what} ended at start (${child.exitCode})`);
    if (await accepts(port)) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`${what} did not listen on ${port}`);
}

// wa-sandbox on free ports: its first line says which. Its state folder holds the CA of its fake
// backend (ca.pem).
export async function startSandbox(dir) {
  const state = path.join(dir, 'sandbox-state');
  const child = spawn(required('WA_SANDBOX_BIN'), ['--port', '0', '--backend-port', '0', '--state', state], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stderr.pipe(createWriteStream(path.join(dir, 'sandbox-stderr.txt')));
  const lines = readline.createInterface({ input: child.stdout });
  const [line] = await within(STEP_MS, 'wa-sandbox', once(lines, 'line'));
  const match = /^listening (\d+) (\d+)$/.exec(line);
  assert.ok(match, `wa-sandbox said ${line}`);
  return { child, port: Number(match[1]), backendPort: Number(match[2]), caFile: path.join(state, 'ca.pem') };
}

// The service with a home of its own, on the sandbox's network; env adds settings.
export async function startService(dir, networkPort, env = {}) {
  const home = path.join(dir, 'home');
  mkdirSync(home);
  const port = await freePort();
  const own = Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('KESTRUNE_')));
  Object.assign(own, {
    HOME: home,
    TZ: 'Asia/Shanghai',
    KESTRUNE_PORT: String(port),
    KESTRUNE_WA_SERVER: `ws://127.0.0.1:${networkPort}/ws`,
  }, env);
  const child = spawn(required('KESTRUNE_BIN'), [], { cwd: home, env: own, stdio: ['ignore', 'ignore', 'pipe'] });
  child.stderr.pipe(createWriteStream(path.join(dir, 'service-stderr.txt')));
  await waitForPort(port, child, 'kestrune');
  return { child, port, home };
}

export async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  try {
    await within(5000, 'stopping', once(child, 'exit'));
  } catch {
    child.kill('SIGKILL');
  }
}

// Headless Chromium with a profile in dir; extraArgs are further command-line switches.
export function launchChromium(dir, extraArgs = []) {
  return chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: required('CHROMIUM_BIN'),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs],
    viewport: { width: 1400, height: 1000 },
  });
}

export async function sandboxLog(port, kind) {
  const answer = await fetch(`http://127.0.0.1:${port}/sandbox/log?kind=${kind}`);
  assert.equal(answer.status, 200);
  return answer.json();
}
