// The console page in a real headless Chromium, against the real programs: the network
// (wa-sandbox) serves the page, the service runs beside it on another loopback port, and the page
// drives both the way a person would: it adds an account, connects a front end (with the
// service's token), scans the QR code as the phone, receives a contact's message, replies and marks
// the chat read.
//
//   KESTRUNE_BIN, WA_SANDBOX_BIN   the programs (set by ctest)
//   CHROMIUM_BIN                   the browser (set by run.mjs)
//   BROWSER_SHOTS_DIR              where the screenshots of each step go (none when unset)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { STEP_MS, launchChromium, sandboxLog, startSandbox, startService, stop } from './programs.mjs';

const LI = '8613800000000';
const WANG = '8613900000000';
const WANG_JID = `${WANG}@s.whatsapp.net`;
const SERVICE_TOKEN = 'console-token-7f3a9c';

// The QR image as Chromium draws it, read by a real decoder.
async function decodeShot(file) {
  const { stdout } = await promisify(execFile)('zbarimg', ['--quiet', '--raw', '--nodbus', file], { timeout: STEP_MS });
  return stdout.replace(/\n$/, '');
}

test('the console pairs, receives, replies and marks read through the service', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'console-browser-'));
  const shots = process.env.BROWSER_SHOTS_DIR;
  if (shots) {
    rmSync(shots, { recursive: true, force: true });
    mkdirSync(shots, { recursive: true });
  }
  let sandbox, service, context;
  t.after(async () => {
    await context?.close();
    await stop(service?.child);
    await stop(sandbox?.child);
    rmSync(dir, { recursive: true, force: true });
  });
  t.diagnostic(`work folder ${dir}`);

  sandbox = await startSandbox(dir);
  // The service asks for a token, as an install that closed it to other local users does; the
  // console is given it in its form.
  service = await startService(dir, sandbox.port, { KESTRUNE_API_TOKEN: SERVICE_TOKEN });
  context = await launchChromium(dir);
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(STEP_MS);
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} for ${r.url()}`); });
  const shot = async (name) => {
    if (shots) await page.screenshot({ path: path.join(shots, name), fullPage: true });
  };

  try {
    await page.goto(`http://127.0.0.1:${sandbox.port}/console?service=http://127.0.0.1:${service.port}`);
    await page.locator('#network-status', { hasText: 'accounts: 0' }).waitFor();
    await shot('1-console.png');

    // The phone's account, made through the console's own form.
    await page.fill('#account-form input[name=phone]', LI);
    await page.fill('#account-form input[name=pushName]', 'Li');
    await page.click('#account-form button');
    await page.locator('#accounts tbody tr', { hasText: LI }).waitFor();

    // A front end pairs a new device: the code shows both in its view and among the waiting ones.
    await page.fill('#service-form input[name=token]', SERVICE_TOKEN);
    await page.click('#connect');
    const figure = page.locator('#pairings figure.pairing').first();
    await figure.waitFor();
    await page.locator('#events li[data-event=qrcode]').first().waitFor();
    const code = await figure.getAttribute('data-code');
    await page.locator('#session-qr').waitFor();
    const qrShot = path.join(dir, 'qr.png');
    await figure.locator('img').screenshot({ path: qrShot });
    assert.equal(await decodeShot(qrShot), code, 'the QR image reads back as its code');
    await shot('2-qr-waiting.png');

    await figure.locator('select').selectOption(LI);
    await figure.locator('button.scan').click();
    await page.locator('#events li[data-event=pairSuccess]').waitFor();
    await page.locator('#events li[data-event=loginSuccess]').waitFor();
    await page.locator('#session-status', { hasText: 'Logged in as' }).waitFor();
    const device = await page.inputValue('#service-form input[name=jid]');
    assert.match(device, new RegExp(`^${LI}:\\d+@s\\.whatsapp\\.net$`));
    await shot('3-logged-in.png');

    // A contact writes; the front end's stream, chat list and messages show it.
    await page.fill('#message-form input[name=from]', WANG);
    await page.fill('#message-form input[name=to]', LI);
    await page.fill('#message-form textarea[name=text]', 'hello from Wang');
    await page.click('#message-form button');
    await page.locator('#contact-result', { hasText: 'Sent message' }).waitFor();
    // The first message of a chat the store does not know comes as the new chat.
    await page.locator('#events li[data-event=newChat]').first().waitFor();
    const chat = page.locator(`#chats li[data-chat="${WANG_JID}"] button`);
    await chat.click();
    await page.locator('#messages li.theirs', { hasText: 'hello from Wang' }).waitFor();
    await shot('4-message-received.png');

    // The reply goes out through the service and reaches the contact.
    await page.fill('#reply-form input[name=text]', 'hi Wang');
    await page.click('#reply-form button[type=submit]');
    await page.locator('#reply-result', { hasText: 'Sent' }).waitFor();
    await page.locator('#messages li.mine', { hasText: 'hi Wang' }).waitFor();
    const sent = (await sandboxLog(sandbox.port, 'message'))
      .filter((e) => e.device === device && e.to === WANG_JID);
    assert.equal(sent.length, 1, JSON.stringify(sent));
    assert.equal(sent[0].message.conversation, 'hi Wang');

    // The contact's phone reads the reply: its status moves on in the front end.
    await page.fill('#receipt-form input[name=from]', WANG);
    await page.fill('#receipt-form input[name=to]', LI);
    await page.fill('#receipt-form input[name=ids]', sent[0].id);
    await page.selectOption('#receipt-form select[name=type]', 'read');
    await page.click('#receipt-form button');
    await page.locator('#events li[data-event=messageStatus]', { hasText: sent[0].id }).waitFor();

    // A document from the contact, picked as a file from the computer.
    await page.selectOption('#message-form select[name=kind]', 'document');
    await page.fill('#message-form textarea[name=text]', '');
    await page.setInputFiles('#message-form input[name=file]',
      { name: 'report.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 report') });
    await page.click('#message-form button');
    await page.locator('#messages li.theirs', { hasText: 'report.pdf' }).waitFor();

    await page.click('#mark-read');
    await page.locator('#reply-result', { hasText: 'Marked read.' }).waitFor();
    const reads = (await sandboxLog(sandbox.port, 'read')).filter((e) => e.device === device);
    assert.equal(reads.length, 1, JSON.stringify(reads));
    await shot('5-replied-and-read.png');

    // A group made in the console, and a member's message into it: the front end gets the group
    // chat.
    await page.fill('#group-form input[name=creator]', LI);
    await page.fill('#group-form input[name=subject]', 'Team');
    await page.fill('#group-form input[name=participants]', WANG);
    await page.click('#group-form button');
    const group = page.locator('#groups tbody tr', { hasText: 'Team' });
    await group.waitFor();
    const gid = await group.locator('td').first().textContent();
    await page.selectOption('#message-form select[name=group]', gid);
    await page.selectOption('#message-form select[name=kind]', 'text');
    await page.fill('#message-form textarea[name=text]', 'hello team');
    await page.click('#message-form button');
    await page.locator(`#chats li[data-chat="${gid}"] button`).click();
    await page.locator('#messages li.theirs', { hasText: 'hello team' }).waitFor();
    await shot('6-group.png');

    assert.deepEqual(problems, []);
  } catch (e) {
    await shot('failed.png').catch(() => {});
    for (const name of ['service-stderr.txt', 'sandbox-stderr.txt']) {
      try {
        t.diagnostic(`${name}:\n${readFileSync(path.join(dir, name), 'utf8').slice(-4000)}`);
      } catch {}
    }
    throw e;
  }
});
