// The console page: the network's control API on this page's own origin, and the service's local
// API on another loopback port, reached the way a desktop front end reaches it (an EventSource on
// /api/connect, JSON POSTs for the rest). Every text that comes from the network or the service is
// put into the page as text, never as markup.
'use strict';

// Every event the service's stream sends. An EventSource hands named events only to listeners of
// that name, so the list is what makes each of them show.
const EVENT_NAMES = [
  'allUnReadCount', 'chatIsReply', 'chatList', 'chatUnReadCount', 'deleteChat', 'disConnect',
  'error', 'leaveGroup', 'loginOut', 'loginSuccess', 'message', 'messageStatus', 'multiLogin',
  'newChat', 'newGroup', 'pairSuccess', 'pong', 'qrcode', 'slfSendMessage', 'tempBan',
];
// Events after which the chat list (and the open chat) may have changed.
const CHAT_EVENTS = new Set([
  'allUnReadCount', 'chatIsReply', 'chatList', 'chatUnReadCount', 'deleteChat', 'message',
  'messageStatus', 'newChat', 'slfSendMessage',
]);
// Events that only say the stream is alive (one a second): each stream counts them in one line
// of the list instead of a line each.
const COUNTED_EVENTS = new Set(['pong']);
// The list's own lines: what the console could not read.
const CONSOLE_EVENT = 'console';
const REFRESH_MS = 1500;      // how often the network's lists are read again
const MAX_EVENTS = 300;       // the event list keeps the latest ones
const MESSAGES_SHOWN = 50;    // messages of the open chat read at once
const FILE_LIMIT = 16 << 20;  // the largest file sent as a contact from here
const THUMBNAIL_SIDE = 96;    // the longer side of the thumbnail an image is sent with
const THUMBNAIL_LIMIT = 256 << 10;  // the largest thumbnail a message may show
const PROBE_MS = 3000;        // how long a look at a service that ended its stream may take
const DEFAULT_SERVICE = 'http://127.0.0.1:23115';
// The hosts the page's Content-Security-Policy lets it reach.
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost']);

// What each kind of message shows, from the message's JSON form: the member of its text, whether
// it carries a file (which the service stores, at the message's fileUrl) and the member of the
// file's name. A conversation is its text itself.
const MESSAGE_KINDS = [
  { member: 'conversation' },
  { member: 'extendedTextMessage', text: 'text' },
  { member: 'imageMessage', text: 'caption', file: true },
  { member: 'videoMessage', text: 'caption', file: true },
  { member: 'documentMessage', text: 'caption', file: true, fileName: 'fileName' },
  { member: 'audioMessage', file: true },
  { member: 'stickerMessage', file: true },
];

const state = {
  source: null,   // the open EventSource
  jid: '',        // the session's device JID, once paired or logged in
  chat: '',       // the chat shown
  chatsLoading: false,  // the chat list (and the open chat) are being read
  chatsDue: false,      // an event came meanwhile: read them once more
  stream: 0,      // counts the streams opened, so that a late answer about an old one is dropped
  opened: false,  // the open stream has been answered
  counted: new Map(),   // the line of each counted event of this stream: {item, count}
};

const $ = (selector) => document.querySelector(selector);

function element(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

function row(cells) {
  const tr = document.createElement('tr');
  for (const cell of cells) tr.append(element('td', cell));
  return tr;
}

function fillTable(selector, rows) {
  const body = $(selector + ' tbody');
  body.replaceChildren(...rows.map(row));
}

function say(selector, text, failed) {
  const e = $(selector);
  e.textContent = text;
  e.classList.toggle('failed', Boolean(failed));
}

// The account's JID of a device JID: "<user>[.<agent>]:<device>@<server>" -> "<user>@<server>".
function accountJid(jid) {
  return jid.replace(/^([^.:@]+)[^@]*@/, '$1@');
}

function digits(text) {
  return text.trim().replace(/^\+/, '');
}

// The user part of a JID: "8613800000000@s.whatsapp.net" -> "8613800000000".
function userOf(jid) {
  return jid.replace(/[@:].*$/, '');
}

function listOf(text) {
  return text.split(',').map((s) => s.trim()).filter(Boolean);
}

// ---- the network's control API ----

async function control(method, path, body) {
  const init = { method };
  if (body !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(body);
  }
  const answer = await fetch(path, init);
  const data = await answer.json().catch(() => ({}));
  if (!answer.ok) throw new Error(data.error || `${method} ${path}: ${answer.status}`);
  return data;
}

function renderAccounts(accounts) {
  fillTable('#accounts', accounts.map((a) => [
    a.phone, a.pushName, a.devices.join(', '),
    a.contacts.map((c) => c.fullName || c.pushName || c.jid).join(', '),
  ]));
}

function renderDevices(devices) {
  fillTable('#devices', devices.map((d) => [d.jid, d.online ? 'yes' : 'no', d.pending]));
}

function renderGroups(groups) {
  fillTable('#groups', groups.map((g) => [g.gid, g.subject, g.members.join(', '), g.admins.join(', ')]));
  const select = $('#message-form select[name=group]');
  const chosen = select.value;
  const options = [element('option', 'none: a chat of two')];
  options[0].value = '';
  for (const g of groups) {
    const option = element('option', `${g.subject} (${g.gid})`);
    option.value = g.gid;
    options.push(option);
  }
  select.replaceChildren(...options);
  select.value = groups.some((g) => g.gid === chosen) ? chosen : '';
}

function qrSource(code) {
  return '/sandbox/qr.svg?code=' + encodeURIComponent(code);
}

// One figure per code waiting: its image, its time left and a scan button for a chosen phone.
// Figures are kept while their code waits, so that a chosen phone stays chosen.
function pairingFigure(pairing) {
  const figure = element('figure', null, 'pairing');
  figure.dataset.code = pairing.qr;
  const image = element('img');
  image.src = qrSource(pairing.qr);
  image.alt = 'QR code ' + pairing.qr;
  const caption = element('figcaption');
  caption.append(element('code', pairing.qr), element('span', '', 'expires'));
  const phone = element('select');
  phone.name = 'phone';
  phone.setAttribute('aria-label', 'Scan as the phone of');
  const scan = element('button', 'Scan', 'scan');
  scan.type = 'button';
  scan.addEventListener('click', () => scanCode(pairing.qr, phone.value));
  figure.append(image, caption, phone, scan);
  return figure;
}

function fillPhones(select, accounts) {
  const phones = accounts.map((a) => a.phone);
  if (select.dataset.phones === phones.join(',')) return;
  const chosen = select.value;
  select.replaceChildren(...phones.map((p) => {
    const option = element('option', p);
    option.value = p;
    return option;
  }));
  select.dataset.phones = phones.join(',');
  if (phones.includes(chosen)) select.value = chosen;
}

function renderPairings(pairings, accounts) {
  const box = $('#pairings');
  const waiting = new Map(pairings.map((p) => [p.qr, p]));
  for (const figure of [...box.children]) {
    if (!waiting.has(figure.dataset.code)) figure.remove();
  }
  const shown = new Set([...box.children].map((f) => f.dataset.code));
  for (const pairing of pairings) {
    if (!shown.has(pairing.qr)) box.append(pairingFigure(pairing));
  }
  for (const figure of box.children) {
    const left = Math.max(0, Math.round((waiting.get(figure.dataset.code).expiresAt - Date.now()) / 1000));
    figure.querySelector('.expires').textContent = ` ${left} s left`;
    fillPhones(figure.querySelector('select'), accounts);
  }
  if (!pairings.length) box.replaceChildren(element('p', 'No code is waiting.', 'hint'));
}

async function refreshNetwork() {
  try {
    const [accounts, devices, groups, pairings] = await Promise.all([
      control('GET', '/sandbox/accounts'), control('GET', '/sandbox/devices'),
      control('GET', '/sandbox/groups'), control('GET', '/sandbox/pairings'),
    ]);
    renderAccounts(accounts);
    renderDevices(devices);
    renderGroups(groups);
    renderPairings(pairings, accounts);
    say('#network-status', `accounts: ${accounts.length}, devices: ${devices.length}, ` +
        `groups: ${groups.length}, codes waiting: ${pairings.length}`);
  } catch (e) {
    say('#network-status', 'The network does not answer: ' + e.message, true);
  }
}

// Reads the lists again after each answer, so that a slow network gets no pile of requests.
async function keepRefreshing() {
  await refreshNetwork();
  setTimeout(keepRefreshing, REFRESH_MS);
}

async function scanCode(code, phone) {
  try {
    if (!phone) throw new Error('add an account first');
    const answer = await control('POST', '/sandbox/scan', { phone, qr: code });
    say('#network-status', `Scanned as ${phone}: device ${answer.deviceJid}`);
  } catch (e) {
    say('#network-status', 'Scan failed: ' + e.message, true);
  }
  refreshNetwork();
}

// Runs a form's action, reporting its outcome in place; the form's own submission never happens.
function onSubmit(selector, resultSelector, action) {
  $(selector).addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      say(resultSelector, await action(new FormData(event.target)));
    } catch (e) {
      say(resultSelector, e.message, true);
    }
    refreshNetwork();
  });
}

// Bytes as standard Base64, a piece at a time so that a large file fits the call's arguments.
function bytesBase64(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

// The small JPEG picture a phone sends with an image, in Base64; none when the browser cannot
// draw the file.
async function thumbnailBase64(file) {
  let picture;
  try {
    picture = await createImageBitmap(file);
  } catch {
    return undefined;
  }
  const scale = Math.min(1, THUMBNAIL_SIDE / Math.max(picture.width, picture.height));
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(picture.width * scale));
  canvas.height = Math.max(1, Math.round(picture.height * scale));
  canvas.getContext('2d').drawImage(picture, 0, 0, canvas.width, canvas.height);
  picture.close();
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.7));
  return blob ? bytesBase64(new Uint8Array(await blob.arrayBuffer())) : undefined;
}

function fileBase64(file) {
  if (file.size > FILE_LIMIT) throw new Error(`the file is larger than ${FILE_LIMIT >> 20} MiB`);
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(new Error('the file cannot be read'));
    reader.readAsDataURL(file);
  });
}

// The body of POST /sandbox/messages for the message form: a text, or an image or a document
// with its caption, to an account or into a group.
async function messageBody(form) {
  const from = digits(form.get('from'));
  const group = form.get('group');
  const body = { from, to: group ? from : digits(form.get('to')) };
  if (group) body.group = group;
  const kind = form.get('kind');
  const text = form.get('text');
  if (kind === 'text') return { ...body, text };
  const file = form.get('file');
  if (!file || !file.size) throw new Error(`choose the ${kind} to send`);
  const media = { kind, dataBase64: await fileBase64(file), mimetype: file.type || undefined };
  if (text) media.caption = text;
  if (kind === 'document') media.fileName = file.name;
  if (kind === 'image') media.jpegThumbnailBase64 = await thumbnailBase64(file);
  return { ...body, media };
}

function wireNetworkForms() {
  onSubmit('#account-form', '#network-status', async (form) => {
    const answer = await control('POST', '/sandbox/accounts',
      { phone: digits(form.get('phone')), pushName: form.get('pushName') });
    return `Account ${answer.jid} is there.`;
  });
  onSubmit('#group-form', '#network-status', async (form) => {
    const answer = await control('POST', '/sandbox/groups', {
      creator: digits(form.get('creator')), subject: form.get('subject'),
      participants: listOf(form.get('participants')).map(digits),
    });
    return `Group ${answer.gid} made; invite link ${answer.inviteLink}`;
  });
  onSubmit('#message-form', '#contact-result', async (form) => {
    const answer = await control('POST', '/sandbox/messages', await messageBody(form));
    return `Sent message ${answer.id}.`;
  });
  onSubmit('#receipt-form', '#contact-result', async (form) => {
    await control('POST', '/sandbox/receipts', {
      from: digits(form.get('from')), to: digits(form.get('to')),
      chat: form.get('chat') || undefined, ids: listOf(form.get('ids')), type: form.get('type'),
    });
    return 'Receipt sent.';
  });
  $('#receipt-form select[name=pick]')
    .addEventListener('change', (event) => pickForReceipt(event.target));
}

// A message of the open chat picked for a receipt: the receipt is about it, comes from the chat's
// contact (in a group the member given stays) and goes to the account.
function pickForReceipt(select) {
  const option = select.selectedOptions[0];
  if (!option?.value) return;
  const form = $('#receipt-form');
  const chat = option.dataset.chat;
  form.elements.ids.value = option.value;
  form.elements.to.value = userOf(accountJid(state.jid));
  if (chat.endsWith('@g.us')) {
    form.elements.chat.value = chat;
  } else {
    form.elements.chat.value = '';
    form.elements.from.value = userOf(chat);
  }
}

// ---- the service's local API ----

function serviceBase() {
  return $('#service-form input[name=service]').value.trim().replace(/\/+$/, '');
}

// The service's token (KESTRUNE_API_TOKEN), when it asks for one: a header on the POSTs, a query
// parameter on the stream, which an EventSource cannot give headers.
function serviceToken() {
  return $('#service-form input[name=token]').value.trim();
}

// A POST of the local API: the envelope's data on "001", its message as the error otherwise.
async function service(path, body) {
  const headers = { 'Content-Type': 'application/json' };
  if (serviceToken()) headers['X-Token'] = serviceToken();
  const answer = await fetch(serviceBase() + path, { method: 'POST', headers, body: JSON.stringify(body) });
  if (answer.status !== 200) throw new Error(`${path} answered ${answer.status}`);
  const envelope = await answer.json();
  if (envelope.code !== '001') throw new Error(envelope.msg || `${path} failed`);
  return envelope.data;
}

function eventShown(name) {
  const filter = $('#event-filter').value;
  return !filter || filter === name;
}

function eventItem(name, data) {
  const item = element('li');
  item.dataset.event = name;
  item.hidden = !eventShown(name);
  item.append(element('time', new Date().toLocaleTimeString()), element('b', name),
    element('code', data));
  return item;
}

// A counted event replaces its line, which counts it and moves to the top.
function countedItem(name, data) {
  const line = state.counted.get(name) ?? { item: null, count: 0 };
  line.count += 1;
  const item = eventItem(name, data);
  item.querySelector('b').append(' ', element('span', `×${line.count}`, 'count'));
  line.item?.remove();
  line.item = item;
  state.counted.set(name, line);
  return item;
}

function showEvent(name, data) {
  const item = COUNTED_EVENTS.has(name) ? countedItem(name, data) : eventItem(name, data);
  const list = $('#events');
  list.prepend(item);
  while (list.children.length > MAX_EVENTS) list.lastElementChild.remove();
}

function wireEventFilter() {
  const select = $('#event-filter');
  for (const name of [...EVENT_NAMES, CONSOLE_EVENT]) {
    const option = element('option', name);
    option.value = name;
    select.append(option);
  }
  select.addEventListener('change', () => {
    for (const item of $('#events').children) item.hidden = !eventShown(item.dataset.event);
  });
}

function showQr(code) {
  const figure = $('#session-qr');
  figure.hidden = !code;
  if (!code) return;
  figure.querySelector('img').src = qrSource(code);
  figure.querySelector('figcaption').textContent = code;
}

function setSession(jid) {
  state.jid = jid;
  $('#service-form input[name=jid]').value = jid;
  $('#refresh-chats').disabled = !jid;
}

function setChat(chat) {
  state.chat = chat;
  $('#chat-title').textContent = chat ? 'Messages of ' + chat : 'Messages';
  for (const field of $('#reply-form').elements) field.disabled = !chat;
  $('#mark-read').disabled = !chat;
  for (const item of $('#chats').children) item.classList.toggle('open', item.dataset.chat === chat);
}

// What the stream's events do besides showing in the list.
const EVENT_ACTIONS = {
  qrcode: (data) => {
    showQr(data);
    say('#session-status', 'Waiting for a phone to scan the code.');
  },
  pairSuccess: (data) => {
    showQr('');
    if (!data) {
      say('#session-status', 'Pairing failed.', true);
      return;
    }
    setSession(data);
    say('#session-status', 'Paired as ' + data);
  },
  loginSuccess: (data) => {
    const login = JSON.parse(data);
    setSession(login.jid);
    say('#session-status', `Logged in as ${login.jid} (${login.pushName || 'no push name'})`);
  },
  multiLogin: (data) => say('#session-status', 'Another session serves this account: ' + data, true),
  loginOut: () => say('#session-status', 'Logged out.', true),
};

function onStreamEvent(name, event) {
  // The stream's own "error" events carry data; the EventSource's connection errors do not.
  if (name === 'error' && !(event instanceof MessageEvent)) {
    streamLost();
    return;
  }
  showEvent(name, event.data);
  try {
    EVENT_ACTIONS[name]?.(event.data);
  } catch (e) {
    showEvent(CONSOLE_EVENT, `cannot read ${name}: ${e.message}`);
  }
  if (CHAT_EVENTS.has(name) && state.jid) chatsChanged();
}

// Whether anything answers at base: an EventSource tells no reason when it fails. The look is a
// no-cors GET of the service's root, which any answer (even a refusal) settles and which starts
// nothing; only a connection that cannot be made fails it.
async function serviceAnswers(base) {
  try {
    await fetch(base + '/',
      { mode: 'no-cors', cache: 'no-store', signal: AbortSignal.timeout(PROBE_MS) });
    return 'yes';
  } catch (e) {
    return e.name === 'TimeoutError' ? 'silent' : 'refused';
  }
}

// Why a stream that failed ended, as far as the page can tell.
async function streamEndText(base, opened) {
  switch (await serviceAnswers(base)) {
    case 'refused': return `The service cannot be reached: connection refused at ${base}.`;
    case 'silent': return `The service does not answer at ${base} (waited ${PROBE_MS / 1000} s).`;
    default:
      return opened ? 'The stream ended.'
        : 'The service answered but opened no stream (a missing or wrong token is refused).';
  }
}

// An EventSource reconnects by itself, and a new /api/connect would pair a new device: the
// console ends the stream instead and lets the person connect again.
async function streamLost() {
  const { stream, opened } = state;
  disconnect();
  say('#session-status', 'The stream ended: looking for the service...', true);
  const text = await streamEndText(serviceBase(), opened);
  if (state.stream === stream && !state.source) say('#session-status', text, true);
}

// The service's address, when the page may reach it; a text that says why not otherwise.
function serviceProblem(base) {
  let url;
  try {
    url = new URL(base);
  } catch {
    return `${base} is no address (http://127.0.0.1:<port>)`;
  }
  if (url.protocol !== 'http:' || !LOOPBACK_HOSTS.has(url.hostname)) {
    return `the page reaches only http://127.0.0.1:<port> and http://localhost:<port>, not ${base}`;
  }
  return null;
}

function connect() {
  disconnect();
  state.stream += 1;
  state.opened = false;
  state.counted.clear();
  const problem = serviceProblem(serviceBase());
  if (problem) {
    say('#session-status', 'Cannot connect: ' + problem, true);
    return;
  }
  const jid = $('#service-form input[name=jid]').value.trim();
  const query = new URLSearchParams();
  if (jid) query.set('jid', jid);
  if (serviceToken()) query.set('token', serviceToken());
  const url = serviceBase() + '/api/connect' + (query.toString() ? '?' + query : '');
  const source = new EventSource(url);
  for (const name of EVENT_NAMES) source.addEventListener(name, (event) => onStreamEvent(name, event));
  source.addEventListener('open', () => {
    state.opened = true;
    say('#session-status', jid ? 'Resuming ' + jid : 'Pairing a new device.');
  });
  state.source = source;
  setSession(jid);
  $('#disconnect').disabled = false;
}

function disconnect() {
  if (state.source) state.source.close();
  state.source = null;
  showQr('');
  $('#disconnect').disabled = true;
  say('#session-status', 'Not connected.');
}

// Events come in bursts: while the lists are being read, further events only ask for one more
// reading after it.
async function chatsChanged() {
  if (state.chatsLoading) {
    state.chatsDue = true;
    return;
  }
  state.chatsLoading = true;
  do {
    state.chatsDue = false;
    await loadChats();
    if (state.chat) await loadMessages();
  } while (state.chatsDue);
  state.chatsLoading = false;
}

function chatItem(chat) {
  const item = element('li');
  item.dataset.chat = chat.chatJid;
  const button = element('button', chat.name || chat.chatJid);
  button.type = 'button';
  button.addEventListener('click', () => {
    setChat(chat.chatJid);
    loadMessages();
  });
  item.append(button);
  if (chat.unReadCount) item.append(element('span', chat.unReadCount, 'unread'));
  return item;
}

async function loadChats() {
  try {
    const lists = await service('/api/chatList', { Jid: accountJid(state.jid) });
    const chats = [...lists.replayList, ...lists.noReplayList];
    $('#chats').replaceChildren(...chats.map(chatItem));
    setChat(state.chat);
  } catch (e) {
    say('#reply-result', 'Chat list: ' + e.message, true);
  }
}

function textOrNone(value) {
  return typeof value === 'string' && value ? value : undefined;
}

// What a stored message shows, from its JSON form: {text, fileName, thumbnail (Base64), file (it
// carries one)}; a text that is no JSON (the service's own notices) is shown as it is.
function messageContent(message) {
  let content;
  try {
    content = JSON.parse(message.msg);
  } catch {
    return { text: message.msg };
  }
  for (const kind of MESSAGE_KINDS) {
    const part = content?.[kind.member];
    if (part === undefined || part === null) continue;
    if (!kind.text && !kind.file) return { text: textOrNone(part) ?? `[${kind.member}]` };
    const shown = {
      text: textOrNone(part[kind.text]), fileName: textOrNone(part[kind.fileName]),
      thumbnail: textOrNone(part.jpegThumbnail), file: Boolean(kind.file),
    };
    if (!shown.text && !shown.fileName) shown.text = `[${kind.member}]`;
    return shown;
  }
  return { text: `[${message.msgType}]` };
}

// The thumbnail as an image address the page made itself: the Base64 is decoded, the bytes must
// begin as a JPEG does (FF D8 FF) and stay small, and only those bytes, encoded again, go into a
// data: address of the fixed type image/jpeg. Anything else is not shown.
function jpegDataUrl(base64) {
  if (base64.length > Math.ceil(THUMBNAIL_LIMIT / 3) * 4) return null;
  let bytes;
  try {
    bytes = atob(base64);
  } catch {
    return null;
  }
  if (bytes.length > THUMBNAIL_LIMIT || !bytes.startsWith('\xff\xd8\xff')) return null;
  return 'data:image/jpeg;base64,' + btoa(bytes);
}

function thumbnailElement(base64) {
  const url = jpegDataUrl(base64);
  if (!url) return element('small', 'The thumbnail is not a JPEG: not shown.', 'hint');
  const image = element('img', null, 'thumbnail');
  image.alt = 'thumbnail';
  image.addEventListener('error',
    () => image.replaceWith(element('small', 'The thumbnail cannot be read.', 'hint')));
  image.src = url;
  return image;
}

// Where the service keeps the message's file, as the service gives it.
function storedFileElement(message) {
  if (!message.fileUrl) return element('small', 'The service stored no file.', 'hint');
  const line = element('small', 'stored at ', 'stored');
  line.append(element('code', message.fileUrl, 'path'));
  return line;
}

function messageItem(message) {
  const item = element('li', null, message.fromMe ? 'mine' : 'theirs');
  item.dataset.id = message.msgId;
  const content = messageContent(message);
  if (content.thumbnail) item.append(thumbnailElement(content.thumbnail));
  if (content.text) item.append(element('span', content.text, 'text'));
  if (content.fileName) item.append(element('span', content.fileName, 'file-name'));
  if (content.file) item.append(storedFileElement(message));
  item.append(element('small',
    `${message.senderJid} · ${message.sendTime || ''} · status ${message.status}`));
  return item;
}

// The receipt form offers the messages the account sent in the open chat, newest first.
function fillReceiptPicks(messages) {
  const select = $('#receipt-form select[name=pick]');
  const chosen = select.value;
  const mine = messages.filter((m) => m.fromMe);
  const none = element('option', state.chat ? (mine.length ? 'pick one' : 'the account sent none here')
    : 'open a chat in the front end');
  none.value = '';
  const options = mine.map((m) => {
    const content = messageContent(m);
    const summary = content.text ?? content.fileName ?? '';
    const option = element('option', `${summary.slice(0, 40)} · ${m.msgId} · status ${m.status}`);
    option.value = m.msgId;
    option.dataset.chat = m.chatJid;
    return option;
  });
  select.replaceChildren(none, ...options);
  select.value = mine.some((m) => m.msgId === chosen) ? chosen : '';
}

async function loadMessages() {
  const chat = state.chat;
  try {
    const messages = await service('/api/chatMessages',
      { Jid: accountJid(state.jid), ChatJid: chat, Num: MESSAGES_SHOWN });
    if (chat !== state.chat) return;
    const newestLast = messages.reverse();
    $('#messages').replaceChildren(...newestLast.map(messageItem));
    fillReceiptPicks([...newestLast].reverse());
  } catch (e) {
    say('#reply-result', 'Messages: ' + e.message, true);
  }
}

function wireFrontEnd() {
  const params = new URLSearchParams(location.search);
  $('#service-form input[name=service]').value = params.get('service') || DEFAULT_SERVICE;
  $('#service-form').addEventListener('submit', (event) => {
    event.preventDefault();
    connect();
  });
  $('#disconnect').addEventListener('click', disconnect);
  $('#refresh-chats').addEventListener('click', loadChats);
  $('#reply-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = event.target.elements.text;
    try {
      const id = await service('/api/send', { Jid: state.jid, To_jid: state.chat, Type: 1, Text: input.value });
      say('#reply-result', `Sent ${id || ''}`.trim());
      input.value = '';
      await loadMessages();
    } catch (e) {
      say('#reply-result', 'Send failed: ' + e.message, true);
    }
  });
  $('#mark-read').addEventListener('click', async () => {
    try {
      await service('/api/markRead', { Jid: state.jid, ChatJid: state.chat });
      say('#reply-result', 'Marked read.');
      await loadChats();
    } catch (e) {
      say('#reply-result', 'Mark read failed: ' + e.message, true);
    }
  });
}

wireNetworkForms();
wireEventFilter();
wireFrontEnd();
keepRefreshing();
