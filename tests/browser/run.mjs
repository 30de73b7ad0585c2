// Runs one test file of this folder once what it needs is here: the npm modules of package.json
// (npm ci in this folder) and the tools named after the file. When something is missing it prints
// one line, "skipped: <what is missing>", and ends with SKIPPED, which ctest counts as a skipped
// test. Where the set-up installed everything (REQUIRE_TEST_TOOLS=1, set by scripts/test), a
// missing piece fails the test instead ("failed: ..."), so that a broken set-up does not pass as
// a skip.
//
//   node run.mjs <test file> [chromium] [zbarimg]
//
//   CHROMIUM_BIN   the browser, /usr/bin/chromium unless set; the test file is given the same
import { accessSync, constants, existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const SKIPPED = 77;
const here = new URL('.', import.meta.url);

function executable(file) {
  try {
    accessSync(file, constants.X_OK);
    return statSync(file).isFile();
  } catch {
    return false;
  }
}

function onPath(program) {
  return (process.env.PATH ?? '').split(path.delimiter).some((dir) => dir && executable(path.join(dir, program)));
}

// Each module is loaded here already, so that a missing one is told apart from a fault in a test.
// A module that is a command only (@redocly/cli) has nothing to load: its package.json tells that
// npm installed it.
async function missingModules() {
  const { dependencies } = JSON.parse(readFileSync(new URL('package.json', here), 'utf8'));
  const missing = [];
  for (const name of Object.keys(dependencies)) {
    const manifest = new URL(`node_modules/${name}/package.json`, here);
    if (!existsSync(manifest)) {
      missing.push(name);
      continue;
    }
    const { main, module, exports } = JSON.parse(readFileSync(manifest, 'utf8'));
    if (main === undefined && module === undefined && exports === undefined) continue;
    try {
      await import(name);
    } catch (e) {
      if (e?.code !== 'ERR_MODULE_NOT_FOUND') throw e;
      missing.push(name);
    }
  }
  return missing.length ? `no npm modules ${missing.join(', ')} (npm ci in tests/browser)` : null;
}

// What each tool a test may name is, and why it counts as missing.
const tools = {
  chromium() {
    const bin = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
    process.env.CHROMIUM_BIN = bin;
    return executable(bin) ? null : `no Chromium at ${bin} (CHROMIUM_BIN names the browser)`;
  },
  zbarimg() {
    return onPath('zbarimg') ? null : 'no zbarimg on PATH (the QR decoder of zbar)';
  },
};

const [file, ...needs] = process.argv.slice(2);
for (const need of needs) {
  if (!tools[need]) throw new Error(`run.mjs: unknown tool ${need}`);
}
const missing = [await missingModules(), ...needs.map((need) => tools[need]())].filter(Boolean);
if (missing.length) {
  const why = `${path.basename(file)}: ${missing.join('; ')}`;
  if (process.env.REQUIRE_TEST_TOOLS === '1') {
    console.log(`failed: ${why} (REQUIRE_TEST_TOOLS=1: the set-up installed everything)`);
    process.exit(1);
  }
  console.log(`skipped: ${why}`);
  process.exit(SKIPPED);
}
// node:test runs the file's tests once it is loaded and sets the exit code from their results.
await import(pathToFileURL(path.resolve(file)).href);
