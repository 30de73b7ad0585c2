// The console page in a real headless Chromium, against the real programs: the network
// (wa-sandbox) serves the page, the service runs beside it on another loopback port, and the page
// drives both the way a person would: it adds an account, connects a front end (with the
// service's token), scans the QR code as the phone, receives a contact's message, replies, sends
// a receipt for a message picked from the chat, receives a document and an image (shown with their
// names, thumbnail and stored files) and marks the chat read; at the end the service goes away
// and the page says so. What a contact sends is hostile: its captions and file names are markup
// that must show as text, a thumbnail that is no JPEG is not shown.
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
// Markup in what a contact sends; the page shows it as text and makes no element of it.
const HOSTILE = '<img src=x onerror="document.title=\'owned\'">';

async function control(port, target, body) {
  const answer = await fetch(`http://127.0.0.1:${port}${target}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(answer.status, 200, `${target}: ${await answer.clone().text()}`);
  return answer.json();
}

// The message of the open chat that shows that text, once it is there.
async function shownMessage(page, selector, text) {
  const item = page.locator('#messages li.theirs')
    .filter({ has: page.locator(selector, { hasText: text }) });
  await item.waitFor();
  return item;
}

// The file the service stored for a shown message: its path, and the bytes there.
async function storedFile(item) {
  const shown = await item.locator('.path').textContent();
  assert.ok(path.isAbsolute(shown), shown);
  return readFileSync(shown);
}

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

    // The contact's phone reads the reply, picked among the chat's messages: the form gets its
    // sender, account and ID, and the status moves on in the front end.
    await page.locator(`#receipt-form select[name=pick] option[value="${sent[0].id}"]`)
      .waitFor({ state: 'attached' });
    await page.selectOption('#receipt-form select[name=pick]', sent[0].id);
    assert.equal(await page.inputValue('#receipt-form input[name=from]'), WANG);
    assert.equal(await page.inputValue('#receipt-form input[name=to]'), LI);
    assert.equal(await page.inputValue('#receipt-form input[name=ids]'), sent[0].id);
    await page.selectOption('#receipt-form select[name=type]', 'read');
    await page.click('#receipt-form button');
    await page.locator('#events li[data-event=messageStatus]', { hasText: sent[0].id }).waitFor();

    // A document from the contact, picked as a file from the computer: its name shows as text,
    // and the path of the file the service stored holds what was sent.
    const pdf = Buffer.from('%PDF-1.4 report');
    const pdfName = `report ${HOSTILE}.pdf`;
    await page.selectOption('#message-form select[name=kind]', 'document');
    await page.fill('#message-form textarea[name=text]', '');
    await page.setInputFiles('#message-form input[name=file]',
      { name: pdfName, mimeType: 'application/pdf', buffer: pdf });
    await page.click('#message-form button');
    const documentItem = await shownMessage(page, '.file-name', 'report');
    assert.equal(await documentItem.locator('.file-name').textContent(), pdfName);
    assert.deepEqual(await storedFile(documentItem), pdf);

    // An image with a caption: the console sends it with a thumbnail as a phone does, and shows
    // that thumbnail, the caption as text and the stored file.
    const jpeg = Buffer.from(await page.evaluate(() => {
      const canvas = document.createElement('canvas');
      canvas.width = 320;
      canvas.height = 240;
      const g = canvas.getContext('2d');
      g.fillStyle = '#0b7a5a';
      g.fillRect(0, 0, 320, 240);
      g.fillStyle = '#fff';
      g.fillRect(40, 40, 120, 80);
      return canvas.toDataURL('image/jpeg').split(',')[1];
    }), 'base64');
    const caption = `photo ${HOSTILE}`;
    await page.selectOption('#message-form select[name=kind]', 'image');
    await page.fill('#message-form textarea[name=text]', caption);
    await page.setInputFiles('#message-form input[name=file]',
      { name: 'photo.jpg', mimeType: 'image/jpeg', buffer: jpeg });
    await page.click('#message-form button');
    const imageItem = await shownMessage(page, '.text', 'photo');
    assert.equal(await imageItem.locator('.text').textContent(), caption);
    assert.deepEqual(await storedFile(imageItem), jpeg);
    const thumbnail = imageItem.locator('img.thumbnail');
    await page.waitForFunction((img) => img.complete && img.naturalWidth > 0,
      await thumbnail.elementHandle());
    const drawn = await thumbnail.evaluate((img) =>
      ({ src: img.src, width: img.naturalWidth, height: img.naturalHeight }));
    assert.match(drawn.src, /^data:image\/jpeg;base64,\/9j\//);
    assert.deepEqual([drawn.width, drawn.height], [96, 72], 'the picture, made small');

    // A thumbnail that is no JPEG (an SVG with a script) is not shown; the message still is.
    const svg = '<svg xmlns="http://www.w3.org/2000/svg" onload="document.title=\'owned\'"/>';
    await control(sandbox.port, '/sandbox/messages', {
      from: WANG, to: LI,
      media: {
        kind: 'image', dataBase64: jpeg.toString('base64'), caption: 'svg inside',
        jpegThumbnailBase64: Buffer.from(svg).toString('base64'),
      },
    });
    const svgItem = await shownMessage(page, '.text', 'svg inside');
    assert.equal(await svgItem.locator('img').count(), 0);
    await svgItem.locator('.hint', { hasText: 'not a JPEG' }).waitFor();
    assert.equal(await page.locator('#messages img:not(.thumbnail)').count(), 0,
      'no element made of a caption or name');
    assert.notEqual(await page.title(), 'owned');
    await shot('5-media.png');

    await page.click('#mark-read');
    await page.locator('#reply-result', { hasText: 'Marked read.' }).waitFor();
    const reads = (await sandboxLog(sandbox.port, 'read')).filter((e) => e.device === device);
    assert.equal(reads.length, 1, JSON.stringify(reads));
    await shot('6-replied-and-read.png');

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
    await shot('7-group.png');

    // The stream's pongs, one a second, are counted in one line; the list can show one event alone.
    const pongs = page.locator('#events li[data-event=pong]');
    await page.locator('#events li[data-event=pong] .count', { hasText: /×([3-9]|\d\d+)/ }).waitFor();
    assert.equal(await pongs.count(), 1);
    await page.selectOption('#event-filter', 'message');
    const shownEvents = await page.locator('#events li:visible')
      .evaluateAll((items) => items.map((i) => i.dataset.event));
    assert.ok(shownEvents.length >= 3, JSON.stringify(shownEvents));
    assert.deepEqual([...new Set(shownEvents)], ['message']);
    assert.equal(await pongs.isVisible(), false);
    await page.selectOption('#event-filter', '');
    assert.equal(await pongs.isVisible(), true);
    await shot('8-events.png');

    assert.deepEqual(problems, []);

    // A service that answers but refuses the stream is told apart from one that is not there.
    await page.fill('#service-form input[name=token]', 'not-the-token');
    await page.click('#connect');
    await page.locator('#session-status', { hasText: 'opened no stream' }).waitFor();

    // The service goes away: connecting again tells why nothing comes.
    await stop(service.child);
    await page.click('#connect');
    const refused = `connection refused at http://127.0.0.1:${service.port}`;
    await page.locator('#session-status', { hasText: refused }).waitFor();
    await shot('9-service-gone.png');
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
