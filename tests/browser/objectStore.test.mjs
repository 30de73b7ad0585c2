// The sandbox's object store against the store vendor's own SDK (ali-oss): what the SDK signs,
// with x-oss-date in place of Date and its x-oss-* headers in the signature, is accepted with the
// right secret and refused with a wrong one, and what it put reads back. The service's own
// uploads are tested against the same store by tests/iutils/ossutil_test.cpp and the e2e sync
// tests.
//
//   WA_SANDBOX_BIN   the sandbox program (set by ctest)
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import OSS from 'ali-oss';
import { startSandbox, stop, within, STEP_MS } from './programs.mjs';

const BUCKET = 'kestrune-media';
const KEY = { accessKeyId: 'LTAI5tQk9Zr3Xw2Yv8Np4Hs1', accessKeySecret: 'q7Wm2Kd9Lx4Rb8Tz1Vc6Nf3Hj5Gp0S' };

let dir;
let sandbox;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'kestrune-oss-'));
  sandbox = await startSandbox(dir);
  const answer = await fetch(`http://127.0.0.1:${sandbox.port}/sandbox/oss/keys`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(KEY),
  });
  assert.equal(answer.status, 200);
});

after(async () => {
  await stop(sandbox?.child);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// A client of the store's virtual hosts (<bucket>.oss.localhost), which name the loopback
// address, trusting the sandbox's CA.
function client(secret) {
  const loopback = (host, options, callback) => {
    if (options && options.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
    else callback(null, '127.0.0.1', 4);
  };
  return new OSS({
    endpoint: `https://oss.localhost:${sandbox.backendPort}`,
    secure: true,
    bucket: BUCKET,
    accessKeyId: KEY.accessKeyId,
    accessKeySecret: secret,
    timeout: STEP_MS,
    httpsAgent: new https.Agent({ ca: readFileSync(sandbox.caFile), lookup: loopback }),
  });
}

async function storedObjects() {
  const answer = await fetch(`http://127.0.0.1:${sandbox.port}/sandbox/oss/objects`);
  assert.equal(answer.status, 200);
  return answer.json();
}

test('an object put by the SDK is stored and reads back', async () => {
  const content = Buffer.from('a picture, as far as the store can tell\n');
  const key = 'whatsapp/2024/05/7/0b6f4b1e-2f0c-4c53-9a55-5d6f0e1c2a3b.jpg';
  const put = await within(STEP_MS, 'put', client(KEY.accessKeySecret).put(key, content));
  assert.equal(put.res.status, 200);

  const got = await within(STEP_MS, 'get', client(KEY.accessKeySecret).get(key));
  assert.equal(got.res.status, 200);
  assert.deepEqual(Buffer.from(got.content), content);
  const stored = (await storedObjects()).find((o) => o.key === key);
  assert.equal(stored?.bucket, BUCKET);
  assert.equal(stored?.contentType, 'image/jpeg');
  assert.equal(stored?.size, content.length);
});

test('a put signed with a wrong secret is refused and stores nothing', async () => {
  const key = 'whatsapp/2024/05/7/wrong-secret.txt';
  await assert.rejects(
    within(STEP_MS, 'put', client('x'.repeat(30)).put(key, Buffer.from('never stored'))),
    (error) => error.status === 403 && error.code === 'SignatureDoesNotMatch',
  );
  assert.equal((await storedObjects()).some((o) => o.key === key), false);
});
