// A viewer that reaches the host only through a TURN relay: coturn on the
// viewer's link checks time-limited credentials, which the service's
// ICE-server API makes from the secret it shares with it; the Reader allows
// relayed paths only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  kViewerSkip, openReader, startHost, startService, startStream, startTestWindow, startTurnServer, viewerNamespace,
  within,
} from './harness.js';

const kSkip = kViewerSkip;

// Guard against hangs only; every wait below ends on an event.
const kStep = 30_000;
const kSecret = 'e2e-turn-secret';
const kWindow = { title: 'E2E Relay', geometry: '640x360+0+0' };
const kCapture = { encoder: 0, frameRate: 30, maxDimension: 640 };

/** The service, the window, the host and a relay-only Reader, with the secret the service signs with. */
async function relayedViewer(t, serviceSecret) {
  const namespace = await viewerNamespace(t);
  const turn = await startTurnServer(t, { address: namespace.hostAddress, secret: kSecret });
  const service = await startService(t, {
    bindHost: `${namespace.hostAddress},127.0.0.1`,
    env: {
      QUORINTH_SERVICE_TURN_URLS: JSON.stringify([turn.url]),
      QUORINTH_SERVICE_TURN_SECRET: serviceSecret,
      // A viewer without a path gives up sooner than the default 20 s.
      QUORINTH_SERVICE_ANSWER_TIMEOUT_MS: '8000',
    },
  });
  const win = await startTestWindow(t, kWindow);
  const host = await startHost(t, service, { videoCaptureOptions: kCapture });
  const { page, pageErrors } = await openReader(t, service, { namespace });
  await page.evaluate(() => { window.reader.iceTransportPolicy = 'relay'; });
  return { turn, host, win, page, pageErrors };
}

test('a viewer forced through a TURN relay watches the window', { skip: kSkip, timeout: 120_000 }, async (t) => {
  const { turn, host, win, page, pageErrors } = await relayedViewer(t, kSecret);
  await startStream(page, host, win, kStep);
  await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: kStep });
  await page.waitForFunction(async () => ((await window.readerStats())?.video?.framesDecoded ?? 0) > 10, null,
    { timeout: kStep });
  const stats = await page.evaluate(() => window.readerStats());
  t.diagnostic(JSON.stringify(stats.pair));
  assert.equal(stats.pair?.localType, 'relay', JSON.stringify(stats.pair));
  assert.ok(turn.count(/ALLOCATE.*success/i) > 0, turn.lines.slice(-20).join('\n'));
  assert.deepEqual(pageErrors, []);
});

test('a wrong TURN credential fails the connection, and the host takes the next viewer', { skip: kSkip, timeout: 120_000 }, async (t) => {
  const { host, win, page, pageErrors } = await relayedViewer(t, 'not-the-secret');
  const registered = host.waitForNewLine(/Bridge status: Peerless/);
  await startStreamUnconnected(page, win);
  await page.locator('#session-end[data-state="connect-timeout"], #session-end[data-state="answer-timeout"], #session-end[data-state="failed"]')
    .waitFor({ timeout: kStep });
  await within(kStep, 'the host to register again', registered, host);
  // The same viewer, now allowed any path, streams: the host went on. The
  // Reader left and joined again to tell the host it gave up, so the host
  // starts afresh and the window is picked again.
  await page.evaluate(() => { window.reader.iceTransportPolicy = 'all'; });
  await startStream(page, host, win, kStep);
  await page.waitForFunction(async () => ((await window.readerStats())?.video?.framesDecoded ?? 0) > 0, null,
    { timeout: kStep });
  assert.equal(host.child.exitCode, null);
  assert.deepEqual(pageErrors, []);
});

/** Picks the window and starts the stream without waiting for a connection (there will be none). */
async function startStreamUnconnected(page, win) {
  await page.locator('#host-state[data-state="present"]').waitFor({ timeout: kStep });
  await page.locator(`.window-item[data-hwnd="${win.hwnd}"]`).click();
  await page.locator('#readiness[data-state="ready"]').waitFor({ timeout: kStep });
  await page.getByTestId('start-stream').click();
}
