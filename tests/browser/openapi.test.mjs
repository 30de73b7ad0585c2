// The API description is a valid OpenAPI 3 document: every reference resolves and every part has
// the form the OpenAPI schema gives it. (What it says is checked against the running service by
// tests/e2e/openapi_test.cpp.)
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import SwaggerParser from '@apidevtools/swagger-parser';

const description = fileURLToPath(new URL('../../docs/openapi.yaml', import.meta.url));

test('docs/openapi.yaml is a valid OpenAPI 3 description', async () => {
  const api = await SwaggerParser.validate(description);
  assert.match(api.openapi, /^3\./);
  assert.ok(api.paths['/api/connect'].get['x-events'].pong, 'the stream events are described');
});
