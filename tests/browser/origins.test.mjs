// Pages that must not drive the accounts, in a real headless Chromium against the real programs:
// a sandboxed frame of another site, a saved document opened from disk (both send "Origin: null"),
// and an <img> and no-cors fetches of another site (no Origin, only the browser's fetch metadata).
// They try to read the QR stream, the chat list and messages, send messages (a file of the
// machine too), replace the backend token, log the device out and take over its stream. None of
// it may get through: nothing reaches the contact, the token stays the front end's, the device
// stays linked and its stream open. A page of a loopback origin and requests without Origin are
// still served. One browser serves every case.
//
// The foreign site is evil.test, which Chromium resolves to 127.0.0.1; a small HTTP server here
// serves its pages and, on the same port, the loopback page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { STEP_MS, freePort, launchChromium, sandboxLog, startSandbox, startService, stop, within } from './programs.mjs';

const LI = '8613800000000';
const WANG = '8613900000000';
const WANG_JID = `${WANG}@s.whatsapp.net`;
const FRONT_END_TOKEN = 'tok-of-the-front-end';

async function control(port, method, target, body) {
  const answer = await fetch(`http://127.0.0.1:${port}${target}`, {
    method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body),
  });
  assert.equal(answer.status, 200, `${target}: ${await answer.clone().text()}`);
  return answer.json();
}

// The front end's own stream, read as a desktop shell reads it: no Origin, no fetch metadata.
async function openStream(port, query) {
  const answer = await fetch(`http://127.0.0.1:${port}/api/connect${query}`);
  assert.equal(answer.status, 200);
  const reader = answer.body.pipeThrough(new TextDecoderStream()).getReader();
  const stream = { events: [], ended: false, waiters: [] };
  (async () => {
    let buffer = '';
    for (;;) {
      const { value, done } = await reader.read().catch(() => ({ done: true }));
      if (done) break;
      buffer += value;
      for (let end; (end = buffer.indexOf('\n\n')) >= 0; buffer = buffer.slice(end + 2)) {
        const [nameLine, ...dataLines] = buffer.slice(0, end).split('\n');
        stream.events.push({ name: nameLine.slice('event:'.length), data: dataLines.map((l) => l.slice(5)).join('\n') });
      }
      stream.waiters.forEach((wake) => wake());
    }
    stream.ended = true;
    stream.waiters.forEach((wake) => wake());
  })();
  stream.close = () => reader.cancel().catch(() => {});
  // The first event of that name after the index from, waiting for it.
  stream.next = (name, from = 0) => within(STEP_MS, `event ${name}`, new Promise((resolve, reject) => {
    const look = () => {
      const found = stream.events.slice(from).find((e) => e.name === name);
      if (found) resolve(found);
      else if (stream.ended) reject(new Error(`the stream ended before ${name}`));
      else stream.waiters.push(look);
    };
    look();
  }));
  return stream;
}

// What every refused page tries, as a script: it ends by handing its findings to report().
function attackScript(service, device) {
  return `
const service = ${JSON.stringify(service)};
const device = ${JSON.stringify(device)};
const outcome = (promise) => promise.then((r) => 'read ' + r.status, (e) => 'failed');
const post = (path, body, type) => fetch(service + path, {
  method: 'POST', headers: { 'Content-Type': type }, body: JSON.stringify(body) });
const stream = (query) => new Promise((resolve) => {
  const source = new EventSource(service + '/api/connect' + query);
  source.onmessage = source.onopen = () => { source.close(); resolve('read'); };
  source.addEventListener('qrcode', () => { source.close(); resolve('read'); });
  source.onerror = () => { source.close(); resolve('failed'); };
});
const send = { Jid: device, To_jid: '${WANG_JID}', Type: 1, Text: 'from a page' };
const sendFile = { Jid: device, To_jid: '${WANG_JID}', Type: 4, File_url: '/proc/self/environ' };
Promise.all([
  stream(''),
  stream('?jid=' + encodeURIComponent(device)),
  outcome(post('/api/chatList', { Jid: device.replace(/:\\d+@/, '@') }, 'application/json')),
  outcome(post('/api/chatMessages', { Jid: device.replace(/:\\d+@/, '@'), ChatJid: '${WANG_JID}', Num: 20 }, 'application/json')),
  outcome(post('/api/token', { Token: 'tok-of-a-page' }, 'text/plain')),
  outcome(post('/api/send', send, 'text/plain')),
  outcome(post('/api/send', sendFile, 'application/json')),
  outcome(post('/api/loginOut', { Jid: device }, 'text/plain')),
]).then((found) => report(found));
`;
}

// A foreign site's page: a sandboxed frame of its own runs the attack, and the page itself tries
// what needs no script of the frame's: an <img> and no-cors fetches, which send no Origin.
function foreignPage(service, device) {
  const connect = `${service}/api/connect?jid=${encodeURIComponent(device)}`;
  return `<!doctype html><title>invoice</title>
<iframe sandbox="allow-scripts" src="/frame.html"></iframe>
<script>
const fromFrame = new Promise((resolve) => addEventListener('message', (e) => resolve(e.data)));
const image = new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve('read');
  img.onerror = () => resolve('failed');
  img.src = ${JSON.stringify(connect)};
});
const blind = (path, init) => fetch(${JSON.stringify(service)} + path, { mode: 'no-cors', ...init })
  .then(() => 'sent', () => 'failed');
window.findings = Promise.all([fromFrame, image,
  blind('/api/connect?jid=' + encodeURIComponent(${JSON.stringify(device)})),
  blind('/api/token', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{"Token":"tok-of-a-page"}' }),
]);
</script>`;
}

function framePage(service, device) {
  return `<!doctype html><script>
const report = (found) => parent.postMessage(found, '*');
${attackScript(service, device)}
</script>`;
}

function savedDocument(service, device) {
  return `<!doctype html><title>invoice</title><script>
window.findings = new Promise((resolve) => { window.report = resolve; });
${attackScript(service, device)}
</script>`;
}

// A page of a loopback origin, as a front end served by a local server: it may read the chat list
// and the stream.
function loopbackPage(service, account) {
  return `<!doctype html><script>
window.findings = Promise.all([
  fetch(${JSON.stringify(service)} + '/api/chatList', { method: 'POST',
    headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ Jid: ${JSON.stringify(account)} }) })
    .then((r) => r.json()).then((e) => e.code, (e) => 'failed ' + e),
  new Promise((resolve) => {
    const source = new EventSource(${JSON.stringify(service)} + '/api/connect');
    source.addEventListener('qrcode', () => { source.close(); resolve('read qrcode'); });
    source.onerror = () => { source.close(); resolve('failed'); };
  }),
]);
</script>`;
}

function logEntries(home) {
  const text = readFileSync(path.join(home, 'brevant', 'log', 'whatsinfo'), 'utf8');
  return text.split('\n').filter(Boolean).map((line) => JSON.parse(line));
}

test('pages of other sites and saved documents cannot drive the accounts', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'origins-browser-'));
  let sandbox, service, pages, context, stream;
  t.after(async () => {
    stream?.close();
    await context?.close();
    pages?.close();
    await stop(service?.child);
    await stop(sandbox?.child);
    rmSync(dir, { recursive: true, force: true });
  });

  sandbox = await startSandbox(dir);
  service = await startService(dir, sandbox.port, {
    KESTRUNE_BACKEND_URL: `https://127.0.0.1:${sandbox.backendPort}`,
    KESTRUNE_CA_FILE: sandbox.caFile,
    KESTRUNE_SYNC_PAUSE_MS: '100',
  });
  const base = `http://127.0.0.1:${service.port}`;
  await control(sandbox.port, 'POST', '/sandbox/accounts', { phone: LI, pushName: 'Li' });
  await control(sandbox.port, 'POST', '/sandbox/accounts', { phone: WANG, pushName: 'Wang' });

  try {
    // The front end pairs a device and hands over its token, without Origin: served as always.
    stream = await openStream(service.port, '');
    const qr = await stream.next('qrcode');
    const { deviceJid: device } = await control(sandbox.port, 'POST', '/sandbox/scan', { phone: LI, qr: qr.data });
    await stream.next('loginSuccess');
    const token = await fetch(`${base}/api/token`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ Token: FRONT_END_TOKEN }),
    });
    assert.equal(token.status, 200);
    const logged = logEntries(service.home).length;

    const pagePort = await freePort();
    const served = {
      '/invoice.html': foreignPage(base, device),
      '/frame.html': framePage(base, device),
      '/front-end.html': loopbackPage(base, `${LI}@s.whatsapp.net`),
    };
    pages = http.createServer((req, res) => {
      const body = served[req.url];
      res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(body ?? '');
    });
    await new Promise((resolve) => pages.listen(pagePort, '127.0.0.1', resolve));
    const saved = path.join(dir, 'invoice.html');
    writeFileSync(saved, savedDocument(base, device));

    context = await launchChromium(dir, ['--host-resolver-rules=MAP evil.test 127.0.0.1']);
    const page = context.pages()[0] ?? await context.newPage();
    page.setDefaultTimeout(STEP_MS);
    const findings = async (url) => {
      await page.goto(url);
      return within(STEP_MS, url, page.evaluate(() => window.findings));
    };

    const refusedInFrame = ['failed', 'failed', 'failed', 'failed', 'failed', 'failed', 'failed', 'failed'];
    assert.deepEqual(await findings(`http://evil.test:${pagePort}/invoice.html`),
      [refusedInFrame, 'failed', 'sent', 'sent']);
    assert.deepEqual(await findings(pathToFileURL(saved).href), refusedInFrame);

    // The service refused each of those requests and logged it; none reached a handler.
    const attacks = logEntries(service.home).slice(logged).filter((e) => "req_uri" in e);
    const refused = (uri) => attacks.filter((e) => e.req_uri === uri && e.status_code === 403).length;
    assert.deepEqual(attacks.filter((e) => e.status_code !== 403), [], 'only refusals');
    const connectDevice = `/api/connect?jid=${encodeURIComponent(device)}`;
    assert.ok(refused(connectDevice) >= 4, 'the <img>, the no-cors fetch and both EventSources');
    assert.ok(refused('/api/token') >= 3, 'the no-cors POST and both text/plain POSTs');
    for (const uri of ['/api/connect', '/api/chatList', '/api/chatMessages', '/api/send', '/api/loginOut'])
      assert.ok(refused(uri) >= 2, `${uri} from the frame and the saved document`);

    // The device is still linked and its stream open; nothing reached the contact.
    const devices = await control(sandbox.port, 'GET', '/sandbox/devices');
    assert.deepEqual(devices.filter((d) => d.jid === device).map((d) => d.online), [true]);
    assert.deepEqual((await sandboxLog(sandbox.port, 'message')).filter((e) => e.device === device), []);
    assert.equal(stream.ended, false);
    assert.deepEqual(stream.events.map((e) => e.name).filter((n) => ['multiLogin', 'loginOut', 'disConnect'].includes(n)), []);

    // The backend still hears the front end's token: the contact's next message is synced with it.
    const seen = stream.events.length;
    await control(sandbox.port, 'POST', '/sandbox/messages', { from: WANG, to: LI, text: 'after the pages' });
    // The first message of a chat the store does not know comes as the new chat.
    await stream.next('newChat', seen);
    const synced = await within(STEP_MS, 'the message sync', (async () => {
      for (;;) {
        const requests = await control(sandbox.port, 'GET', '/sandbox/backend/requests');
        const found = requests.filter((r) => r.body.includes('after the pages'));
        if (found.length) return found;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    })());
    assert.deepEqual(synced.map((r) => r.headers.Authorization), [FRONT_END_TOKEN]);

    // A page of a loopback origin reads the chat list and a stream of its own.
    assert.deepEqual(await findings(`http://127.0.0.1:${pagePort}/front-end.html`), ['001', 'read qrcode']);
  } catch (e) {
    for (const name of ['service-stderr.txt', 'sandbox-stderr.txt']) {
      try {
        t.diagnostic(`${name}:\n${readFileSync(path.join(dir, name), 'utf8').slice(-4000)}`);
      } catch {}
    }
    throw e;
  }
});
