// The built addon loaded by this machine's node, on the main thread and in workers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { Worker } from 'node:worker_threads';

const addonPath = process.env.PRIVACY_SCOUT_ADDON;
const require = createRequire(import.meta.url);
const scout = require(addonPath);

test('exports the eight functions in order', () => {
  assert.deepEqual(Object.getOwnPropertyNames(scout), [
    'getIdentity', 'getAccessibilityStatus', 'getLocationStatus', 'getLocationPromptBlocker',
    'requestLocationAuthorization', 'getNotificationAuthorization', 'getAutomationStatus',
    'requestAutomationAuthorization',
  ]);
  for (const name of Object.getOwnPropertyNames(scout)) assert.equal(typeof scout[name], 'function');
});

test('synchronous probes answer for Linux, whatever the arguments', () => {
  const identity = { bundleId: '', execPath: process.execPath };
  assert.deepEqual(scout.getIdentity(), identity);
  assert.deepEqual(scout.getIdentity(1, 'x', {}), identity);
  assert.equal(scout.getAccessibilityStatus(), true);
  assert.equal(scout.getLocationStatus(), 0);
  assert.equal(scout.getLocationPromptBlocker(), 'location-services-off');
  assert.equal(scout.requestLocationAuthorization(), false);
  assert.equal(scout.getLocationStatus.call({}, 'a'), 0);
});

test('notification authorization rejects without a bundle identifier', async () => {
  const pending = scout.getNotificationAuthorization();
  assert.ok(pending instanceof Promise);
  await assert.rejects(pending, (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, 'no bundle identifier for this process');
    assert.equal(error.code, undefined);
    return true;
  });
});

test('automation probes fulfil "unknown"', async () => {
  assert.equal(await scout.getAutomationStatus(), 'unknown');
  assert.equal(await scout.requestAutomationAuthorization(), 'unknown');
  assert.equal(await scout.getAutomationStatus.call(null, () => 0), 'unknown');
});

test('100 overlapping calls all settle, each with its own answer', async () => {
  const calls = [];
  for (let i = 0; i < 100; i++) {
    const kind = i % 3;
    if (kind === 0) calls.push(scout.getNotificationAuthorization().then(() => 'fulfilled', (e) => e.message));
    else if (kind === 1) calls.push(scout.getAutomationStatus());
    else calls.push(scout.requestAutomationAuthorization());
  }
  const answers = await Promise.all(calls);
  answers.forEach((answer, i) => {
    assert.equal(answer, i % 3 === 0 ? 'no bundle identifier for this process' : 'unknown');
  });
});

test('off the main thread a location request throws and the status still answers', async () => {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const scout = require(workerData);
    let thrown = null;
    try { scout.requestLocationAuthorization(); } catch (e) { thrown = { message: e.message, error: e instanceof Error }; }
    scout.getAutomationStatus().then((automation) =>
      parentPort.postMessage({ thrown, status: scout.getLocationStatus(), automation }));
  `;
  const worker = new Worker(source, { eval: true, workerData: addonPath });
  const [answer] = await new Promise((resolve, reject) => {
    worker.once('message', (m) => resolve([m]));
    worker.once('error', reject);
  });
  await worker.terminate();
  assert.deepEqual(answer, {
    thrown: { message: 'location requests must run on the main thread', error: true },
    status: 0,
    automation: 'unknown',
  });
});

test('node exits 0 with calls still in flight when the script ends', async () => {
  const { spawnSync } = await import('node:child_process');
  const script = `
    const scout = require(process.argv[1]);
    for (let i = 0; i < 100; i++) {
      scout.getNotificationAuthorization().catch(() => {});
      scout.requestAutomationAuthorization();
    }`;
  const run = spawnSync(process.execPath, ['-e', script, addonPath], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stderr, '');
});
