// The API description passes Redocly's recommended rules without an error: every `nullable`
// beside a `type`, every reference resolved, every operation with its responses. (Warnings are
// left: some examples are bad requests on purpose, the 400 cases.)
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

const description = fileURLToPath(new URL('../../docs/openapi.yaml', import.meta.url));
const cli = fileURLToPath(new URL('node_modules/@redocly/cli/bin/cli.js', import.meta.url));

test('redocly lint finds no error in docs/openapi.yaml', () => {
  const run = spawnSync(process.execPath, [cli, 'lint', description, '--format=stylish'], {
    encoding: 'utf8',
    timeout: 60000,
    // Nothing leaves the machine: no usage report, no look for a newer version.
    env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true' },
  });
  const output = `${run.stdout}\n${run.stderr}`;
  assert.equal(run.error, undefined, `redocly did not run: ${run.error}`);
  assert.doesNotMatch(output, /\berror\b/, output);
  assert.equal(run.status, 0, output);
});
