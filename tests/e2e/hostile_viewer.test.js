// A viewer that misbehaves on purpose, against quorinth-devhost: garbage on
// every data channel, text made to forge log lines, a flood of pointer moves
// with a key behind it, and a stop of the host while it is still busy with
// such a flood. The host must answer what deserves an answer, log outside text
// only escaped, stay quick to type into, and end cleanly when told to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  kViewerSkip, openReader, startHost, startService, startStream, startTestWindow, viewerNamespace, within,
} from './harness.js';

const kSkip = kViewerSkip;

// Guard against hangs only; every wait below ends on an event.
const kStep = 30_000;

const kWindowGeometry = '800x450+40+50';
const kWindowSize = { width: 800, height: 450 };
const kBurst = 20_000;
// Where the burst leaves the pointer: well inside the window, away from the
// positions the burst passed through on its way.
const kLastMove = { normX: 0.25, normY: 0.75 };

// Text a viewer could send to make one log line look like several, or to
// drive the terminal that shows the log.
const kForged = 'first\n2001/02/03 04:05:06 Bridge status: FORGED\r\u001b[2J\u2028end';
const kForgedEscaped = 'first\\n2001/02/03 04:05:06 Bridge status: FORGED\\r\\x1b[2J\\u2028end';
// Within the 64 KiB the host's data channels take in one message.
const kLong = 'L'.repeat(50_000);
const kDepth = 10_000;

// Messages no channel can make sense of, sent as text (strings) or as binary
// (arrays of byte values). None is a well-formed request of any channel.
function hostileMessages() {
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % 256;
  };
  return [
    '',
    'not json',
    '{',
    '{"type":',
    'null',
    '[]',
    '42',
    '"hang-up"',
    '{"type":null}',
    '{"type":["hang-up"]}',
    '{"type":{"nested":"hang-up"}}',
    '{"type":"key","data":{"code":"65","down":true}}',
    '{"type":"key","data":{"code":65.5,"down":true}}',
    '{"type":"key","data":{"code":1e400,"down":true}}',
    '{"type":"key","data":{"code":65,"down":"yes"}}',
    '{"type":"mouse_move","data":{"normX":"left","normY":0}}',
    '{"type":"mouse_btn","data":{"btn":300,"normX":0.5,"normY":0.5}}',
    '{"type":"touch","data":{}}',
    '{"type":"self-destruct","data":{}}',
    `{"type":"key","data":${'['.repeat(kDepth)}${']'.repeat(kDepth)}}`,
    `${'{"a":'.repeat(kDepth)}1${'}'.repeat(kDepth)}`,
    '['.repeat(kDepth),
    kForged,
    kLong,
    [0xff, 0xfe, 0x00, 0x7b, 0x22, 0xc3, 0x28, 0xed, 0xa0, 0x80],
    Array.from({ length: 4096 }, random),
  ];
}

/** Service, test window, host and a Reader in its own namespace, streaming the window. */
async function startSession(t) {
  const namespace = await viewerNamespace(t);
  const service = await startService(t, { bindHost: `${namespace.hostAddress},127.0.0.1` });
  const window = await startTestWindow(t, { title: 'E2E Hostile', geometry: kWindowGeometry });
  const host = await startHost(t, service, { videoCaptureOptions: { maxDimension: 720, frameRate: 30 } });
  const { page, pageErrors } = await openReader(t, service, { namespace });
  await startStream(page, host, window, kStep);
  await page.locator('#host-state[data-state="confirmed"]').waitFor({ timeout: kStep });
  for (const label of ['input', 'control', 'settings', 'ocr']) {
    await page.locator(`#channel-${label}[data-state="open"]`).waitFor({ timeout: kStep });
    await within(kStep, `the host to serve the ${label} channel`, host.waitForLine(new RegExp(`\\[${label}\\] channel opened`)), host);
  }
  // Count what each channel answers from here on.
  await page.evaluate(() => {
    window.hostileReplies = { input: [], control: [], settings: [], ocr: [] };
    for (const [label, channel] of Object.entries(window.reader.session.channels)) {
      channel.addEventListener('message', (event) => {
        const text = typeof event.data === 'string' ? event.data : new TextDecoder().decode(event.data);
        window.hostileReplies[label].push(text);
      });
    }
  });
  return { service, window, host, page, pageErrors };
}

/** Sends `count` moves across the window and ends at `last`, without waiting. */
function sendBurst(page, count, last) {
  return page.evaluate(([n, end]) => {
    const input = window.reader.session.channels.input;
    for (let i = 1; i < n; i++) {
      input.send(JSON.stringify({ type: 'mouse_move', data: { normX: (i % 1000) / 1000, normY: ((i * 7) % 1000) / 1000 } }));
    }
    input.send(JSON.stringify({ type: 'mouse_move', data: end }));
  }, [count, last]);
}

/** The host's exit, checked for a clean end: status 0 and no sign of an abort. */
async function expectCleanExit(host) {
  const { code, signal } = await within(kStep, 'the host to exit after SIGTERM', host.exited, host);
  const tail = host.lines.slice(-30).join('\n');
  assert.equal(signal, null, `the host died of ${signal}:\n${tail}`);
  assert.equal(code, 0, `the host exited with ${code}:\n${tail}`);
  assert.deepEqual(host.lines.filter((l) => /Assertion|terminate called|handler threw|AddressSanitizer|ThreadSanitizer/.test(l)), []);
}

test('garbage on every channel is refused or ignored, logged escaped, and leaves the host serving', { skip: kSkip, timeout: 180_000 }, async (t) => {
  const { host, page, window, pageErrors } = await startSession(t);
  const messages = hostileMessages();

  await t.test('each channel answers garbage as it answers any unknown message', async () => {
    await page.evaluate((list) => {
      for (const channel of Object.values(window.reader.session.channels)) {
        for (const m of list) channel.send(typeof m === 'string' ? m : new Uint8Array(m));
      }
      // A request the host answers after everything above, on its own channel.
      window.reader.session.channels.control.send(JSON.stringify({ type: 'current-window-request' }));
    }, messages);
    const answered = (label, count) => page.waitForFunction(([l, n]) => window.hostileReplies[l].length >= n,
      [label, count], { timeout: kStep });
    await answered('control', 1);
    await answered('input', messages.length);
    await answered('settings', messages.length);
    const replies = await page.evaluate(() => window.hostileReplies);
    assert.deepEqual(replies.input, messages.map(() => 'Invalid input format'));
    assert.deepEqual(replies.settings, messages.map(() => 'ok'));
    assert.equal(replies.control.length, 1, JSON.stringify(replies.control));
    assert.equal(JSON.parse(replies.control[0]).data.hwnd, window.hwnd);
    // Recognised text may arrive on "ocr" too; every other reply refuses a request.
    await page.waitForFunction((n) => window.hostileReplies.ocr.filter((r) => r === 'unknown request').length >= n,
      messages.length, { timeout: kStep });
  });

  await t.test('outside text reaches the log escaped, on one line, cut short', () => {
    // Every line that shows the forged text is one of ours, with the text escaped in it.
    const forged = host.lines.filter((l) => l.includes('FORGED'));
    assert.ok(forged.length >= 3, forged.join('\n'));
    for (const line of forged) {
      assert.match(line, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (\[settings\] update: |\[ocr\] request: |Failed to parse control message: )/, line);
      assert.ok(line.endsWith(kForgedEscaped), line);
    }
    assert.deepEqual(host.lines.filter((l) => /[\u0000-\u001f\u007f\u2028]/.test(l)), []);
    const long = host.lines.filter((l) => l.includes('LLLL'));
    assert.ok(long.length >= 3, long.join('\n'));
    for (const line of long) {
      assert.ok(line.endsWith(`… (${kLong.length} bytes)`), line.slice(-60));
      assert.ok(line.length < 400, `${line.length} characters`);
    }
  });

  await t.test('a key typed after a burst of moves arrives at once, and a click lands where the burst ended', async () => {
    const typed = window.waitForNewLine(/^key press a$/);
    await sendBurst(page, kBurst, kLastMove);
    // When the key is sent, and when the viewer's channel has passed on all it
    // was given: the burst's own way over the link, which the host cannot
    // shorten, takes much of the time until the key arrives.
    const sent = await page.evaluate(() => new Promise((resolve) => {
      const input = window.reader.session.channels.input;
      const times = { sentAt: Date.now() };
      input.send(JSON.stringify({ type: 'key', data: { code: 65, down: true, mods: 0 } }));
      input.send(JSON.stringify({ type: 'key', data: { code: 65, down: false, mods: 0 } }));
      input.bufferedAmountLowThreshold = 0;
      input.addEventListener('bufferedamountlow', () => resolve({ ...times, passedOnAt: Date.now() }), { once: true });
    }));
    await within(kStep, 'the key typed after the burst', typed, host);
    const arrivedAt = Date.now();
    console.log(`a key typed after a burst of ${kBurst} moves reached the window ${arrivedAt - sent.sentAt} ms after `
      + `it was sent, ${arrivedAt - sent.passedOnAt} ms after the viewer had passed the burst on`);
    // A guard against the burst being injected move by move, after which the
    // key came 8 s and more after the viewer had passed the burst on; not the
    // latency goal itself, which a loaded test machine cannot time.
    assert.ok(arrivedAt - sent.passedOnAt < 3000, `${arrivedAt - sent.passedOnAt} ms`);

    const pressed = window.waitForNewLine(/^button press /);
    await page.evaluate((at) => {
      window.reader.session.channels.input.send(JSON.stringify({ type: 'mouse_btn', data: { btn: 0, down: true, ...at } }));
    }, kLastMove);
    const [, , button, x, y] = (await within(kStep, 'the click after the burst', pressed, host)).split(' ');
    assert.equal(button, '1');
    assert.ok(Math.abs(Number(x) - kLastMove.normX * kWindowSize.width) <= 2, `x ${x}`);
    assert.ok(Math.abs(Number(y) - kLastMove.normY * kWindowSize.height) <= 2, `y ${y}`);
  });

  await t.test('the host still answers and ends cleanly', async () => {
    const hung = host.waitForNewLine(/\[control:recv\] hang-up/);
    await page.getByTestId('hang-up').click();
    await within(kStep, 'the host to read the hang-up', hung, host);
    host.child.kill('SIGTERM');
    await expectCleanExit(host);
  });
  assert.deepEqual(pageErrors, []);
});

// The viewer hangs up while a flood of moves is still being served, the
// window closes and the host is stopped a moment later: it must end cleanly,
// however far it got with the flood. Several rounds, since the moment the stop
// falls into differs from run to run.
test('stopping the host while it is busy with a flood of input ends it cleanly', { skip: kSkip, timeout: 300_000 }, async (t) => {
  for (let round = 1; round <= 3; round++) {
    await t.test(`round ${round}`, async (st) => {
      const { host, page, window } = await startSession(st);
      await sendBurst(page, kBurst, kLastMove);
      await page.evaluate(() => window.reader.session.channels.control.send(JSON.stringify({ type: 'hang-up' })));
      window.write('close\n');
      await window.waitForLine(/^closed/);
      host.child.kill('SIGTERM');
      await expectCleanExit(host);
    });
  }
});
