// GET /metrics of the real service read by a parser of the Prometheus text format: every family
// has its help and type, counters end in _total, every sample is a number, no series comes twice,
// and the parser took every sample line the service wrote.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import parsePrometheusTextFormat from 'parse-prometheus-text-format';
import { startService, stop } from './programs.mjs';

let dir;
let service;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'kestrune-metrics-'));
  // No network: the service still answers, with no session.
  service = await startService(dir, 9);
});

after(async () => {
  await stop(service?.child);
  rmSync(dir, { recursive: true, force: true });
});

test('the metrics are in the Prometheus text format', async () => {
  const answer = await fetch(`http://127.0.0.1:${service.port}/metrics`);
  assert.equal(answer.status, 200);
  assert.match(answer.headers.get('content-type'), /^text\/plain; version=0\.0\.4/);
  const text = await answer.text();
  const families = parsePrometheusTextFormat(text);

  const sampleLines = text.split('\n').filter((line) => line && !line.startsWith('#'));
  const samples = families.reduce((n, f) => n + f.metrics.length, 0);
  assert.equal(samples, sampleLines.length, 'the parser took every sample');

  const byName = new Map(families.map((f) => [f.name, f]));
  assert.equal(byName.size, families.length, 'each family once');
  for (const f of families) {
    assert.ok(f.help, `${f.name} has its help`);
    assert.equal(f.type, f.name.endsWith('_total') ? 'COUNTER' : 'GAUGE', f.name);
    const seen = new Set();
    for (const m of f.metrics) {
      assert.ok(Number.isFinite(Number(m.value)), `${f.name} ${m.value}`);
      const key = JSON.stringify(m.labels ?? {});
      assert.ok(!seen.has(key), `${f.name}${key} twice`);
      seen.add(key);
    }
  }

  // The families an operator reads, with the label values they are broken down by.
  const labels = (name, label) => byName.get(name).metrics.map((m) => m.labels[label]);
  assert.deepEqual(labels('kestrune_sessions', 'state'), ['starting', 'pairing', 'loggedIn', 'connecting']);
  assert.ok(labels('kestrune_events_handled_total', 'kind').includes('Message'));
  assert.deepEqual(labels('kestrune_sends_total', 'kind'), ['text', 'document', 'image', 'video', 'other']);
  assert.equal(byName.get('kestrune_backend_calls_total').metrics.length, 8 * 5);
  assert.deepEqual(labels('kestrune_stream_writes_refused_total', 'reason'), ['discarded', 'timedOut', 'writeFailed']);
  for (const name of ['kestrune_info', 'kestrune_uptime_seconds', 'kestrune_messages_stored_total',
    'kestrune_uploads_total', 'kestrune_sync_tasks', 'kestrune_sync_oldest_waiting_seconds',
    'kestrune_database_size_bytes', 'kestrune_database_log_size_bytes']) {
    assert.ok(byName.has(name), name);
  }
  assert.equal(byName.get('kestrune_info').metrics[0].labels.generation, 'current');
  assert.ok(Number(byName.get('kestrune_database_size_bytes').metrics[0].value) > 0);
});
