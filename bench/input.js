// Keys from the Reader to the window: quorinth-devhost streams a test window to
// the Reader in headless Chromium (in a network namespace of its own, as a
// remote viewer); the page sends a key on the "input" channel and the test
// window reports the key event it receives. Both ends read the same clock.
//   idle: one key at a time on a quiet channel;
//   after a burst: --burst mouse moves sent as fast as the channel takes them,
//   then a key. Timed from the moment the viewer's channel has passed the
//   whole burst on (its buffered amount back to 0): what is left then is the
//   host's own backlog, which coalescing moves keeps short. The time from the
//   key's send is printed too; it includes the burst's way over the link.
//   node bench/input.js [--keys 50] [--bursts 5] [--burst 20000] [--json FILE] [--verbose]
// Needs DISPLAY (bench/input starts a private Xvfb) and root for the namespace.
import { writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { parseArgs } from 'node:util';
import {
  openReader, scope, startHost, startService, startStream, startTestWindow, viewerNamespace, within,
} from '../tests/e2e/harness.js';
import { summary } from './common.js';

const { values: opts } = parseArgs({
  options: {
    keys: { type: 'string', default: '50' },
    bursts: { type: 'string', default: '5' },
    burst: { type: 'string', default: '20000' },
    json: { type: 'string' },
    verbose: { type: 'boolean', default: false },
  },
});

// Guards against hangs only; every wait ends on an event.
const kStep = 30_000;
const kKeyA = 65; // the key's code as the Reader sends it

/** In the page: sends key A down and up on the input channel; resolves with the send time. */
function sendKey(page) {
  return page.evaluate((code) => {
    const input = window.reader.session.channels.input;
    const sentAt = Date.now();
    input.send(JSON.stringify({ type: 'key', data: { code, down: true, mods: 0 } }));
    input.send(JSON.stringify({ type: 'key', data: { code, down: false, mods: 0 } }));
    return sentAt;
  }, kKeyA);
}

/**
 * In the page: `count` moves across the window, then key A; resolves with the
 * key's send time and the time the channel had passed everything on.
 */
function sendBurstThenKey(page, count) {
  return page.evaluate(([n, code]) => new Promise((resolve) => {
    const input = window.reader.session.channels.input;
    for (let i = 0; i < n; i++) {
      input.send(JSON.stringify({ type: 'mouse_move', data: { normX: (i % 1000) / 1000, normY: ((i * 7) % 1000) / 1000 } }));
    }
    const sentAt = Date.now();
    input.send(JSON.stringify({ type: 'key', data: { code, down: true, mods: 0 } }));
    input.send(JSON.stringify({ type: 'key', data: { code, down: false, mods: 0 } }));
    input.bufferedAmountLowThreshold = 0;
    input.addEventListener('bufferedamountlow', () => resolve({ sentAt, passedOnAt: Date.now() }), { once: true });
  }), [count, kKeyA]);
}

const owner = scope();
try {
  console.log(`load average at the start: ${loadavg().map((x) => x.toFixed(2)).join(', ')}`);
  const namespace = await viewerNamespace(owner);
  const service = await startService(owner, { bindHost: `${namespace.hostAddress},127.0.0.1` });
  const win = await startTestWindow(owner, { title: 'Input', geometry: '800x450+40+50' });
  const host = await startHost(owner, service, {
    videoCaptureOptions: { maxDimension: 720, frameRate: 30 }, echo: opts.verbose,
  });
  const { page } = await openReader(owner, service, { namespace });
  await startStream(page, host, win, kStep);
  await page.locator('#channel-input[data-state="open"]').waitFor({ timeout: kStep });
  await within(kStep, 'the host to serve the input channel', host.waitForLine(/\[input\] channel opened/), host);

  // Each key is released before the next is sent, so no two overlap.
  const typeOnce = async (send) => {
    const pressed = win.waitForNewLine(/^key press a$/);
    const released = win.waitForNewLine(/^key release a$/);
    const times = await send();
    await within(kStep, 'the key to reach the window', pressed, host);
    const arrivedAt = Date.now();
    await within(kStep, 'the key\'s release to reach the window', released, host);
    return { ...(typeof times === 'number' ? { sentAt: times } : times), arrivedAt };
  };

  const idle = [];
  for (let i = 0; i < Number(opts.keys); i++) {
    const t = await typeOnce(() => sendKey(page));
    idle.push(t.arrivedAt - t.sentAt);
  }
  const afterPassedOn = [];
  const afterSent = [];
  for (let i = 0; i < Number(opts.bursts); i++) {
    const t = await typeOnce(() => sendBurstThenKey(page, Number(opts.burst)));
    afterPassedOn.push(t.arrivedAt - t.passedOnAt);
    afterSent.push(t.arrivedAt - t.sentAt);
  }
  const result = {
    idle: summary(idle),
    afterBurstFromPassedOn: summary(afterPassedOn),
    afterBurstFromSent: summary(afterSent),
    burst: Number(opts.burst),
    load: loadavg(),
  };
  const line = (name, s) => console.log(`${name}: median ${s.median} ms, p95 ${s.p95} ms, `
    + `min ${s.min} ms, max ${s.max} ms (${s.n})`);
  line('key, idle channel', result.idle);
  line(`key after ${result.burst} moves, from the burst passed on`, result.afterBurstFromPassedOn);
  line(`key after ${result.burst} moves, from its send`, result.afterBurstFromSent);
  console.log(`load average at the end: ${result.load.map((x) => x.toFixed(2)).join(', ')}`);
  if (opts.json) writeFileSync(opts.json, JSON.stringify(result, null, 2));
  await page.getByTestId('hang-up').click();
} finally {
  await owner.close();
}
