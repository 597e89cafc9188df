// Streaming end to end: a real X window captured by quorinth-devhost's ffmpeg,
// sent over WebRTC to the Reader page in headless Chromium together with what
// plays on the host's default sound device, with input going back into the
// window. The viewer normally runs in a network namespace of its own, as a
// viewer on another PC would; one case keeps it on loopback, where the host
// sends no audio and ignores the mouse.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  audioStatsWhen, childProcesses, ocrReplyHolding, defaultSink, kViewerSkip, memoryStatus, openReader, playTone, resourceCounts, sinkInputs,
  startHost, startService, startTestWindow, stepper, threadNames, viewerNamespace, waitForProcessEnd, within,
} from './harness.js';

const kSkip = kViewerSkip;

// Guard against hangs only; every wait below ends on an event.
const kStep = 30_000;

// The capture fits the window into maxDimension on both sides, keeping its
// aspect ratio, and rounds down to even sizes: 800x450 into 720 gives 720x404.
const kWindowGeometry = '800x450+40+50';
const kWindowSize = { width: 800, height: 450 };
const kCapture = { maxDimension: 720, frameRate: 30 };
const kFrameSize = { width: 720, height: 404 };

// The viewer reports the level of what it plays as the peak of the last
// 100 ms or so, from 0 to 1: a tone of amplitude 0.3 shows as about that,
// silence as 0.
const kTone = { frequency: 440, amplitude: 0.3 };
const kHeardLevel = 0.1;
const kSilentLevel = 0.01;
// A second of packets (20 ms each): the viewer has been playing for a while.
const kPacketsPerSecond = 50;

// What the test window shows, for the host's text recognition to read back:
// one line near its top, one near its bottom, so only a reading of the whole
// picture holds both.
const kSentences = ['The quick brown fox jumps over 13 lazy dogs', 'Pack my box with five dozen liquor jugs'];

/** Service, test window, host and a signed-in Reader that sees the host. */
async function startStack(t, { inNamespace, gatherLoopback = false, hostEnv = {} }) {
  const namespace = inNamespace ? await viewerNamespace(t) : null;
  // The viewer reaches the service on its link's address; the host keeps to
  // loopback, the only place it may use plain http and ws.
  const service = await startService(t, { bindHost: namespace ? `${namespace.hostAddress},127.0.0.1` : '' });
  const window = await startTestWindow(t, {
    title: 'E2E Stream', geometry: kWindowGeometry, text: kSentences[0], bottomText: kSentences[1],
  });
  const host = await startHost(t, service, { videoCaptureOptions: kCapture, gatherLoopback, env: hostEnv });
  const { page, pageErrors } = await openReader(t, service, { namespace });
  await page.locator('#host-state[data-state="present"]').waitFor({ timeout: kStep });
  return { namespace, service, window, host, page, pageErrors, selected: false };
}

function captureProcess(hostPid) {
  return childProcesses(hostPid).find((c) => c.comm === 'ffmpeg' && c.state !== 'Z'
    && readFileSync(`/proc/${c.pid}/cmdline`, 'utf8').includes('x11grab'));
}

function liveChildren(hostPid) {
  return childProcesses(hostPid).filter((c) => c.state !== 'Z');
}

/**
 * Picks the window (or asks again whether it is ready), starts the stream and
 * waits until the peer connection is up and the host has confirmed it (and so
 * left signaling).
 */
async function startSession(stack, { expectConnected = true } = {}) {
  const { page, host, window } = stack;
  await page.locator('#host-state[data-state="present"]').waitFor({ timeout: kStep });
  if (stack.selected) await page.getByTestId('check-readiness').click();
  else await page.locator(`.window-item[data-hwnd="${window.hwnd}"]`).click();
  stack.selected = true;
  await page.locator('#readiness[data-state="ready"]').waitFor({ timeout: kStep });

  const offered = host.waitForNewLine(/Received offer/);
  const connected = host.waitForNewLine(/OnConnectionStateChange: PeerConnectionStateConnected/);
  const pair = host.waitForNewLine(/Local Address: .*, Remote Address: /);
  await page.getByTestId('start-stream').click();
  await within(kStep, 'the host to take the offer', offered, host);
  await within(kStep, 'the host\'s peer connection to connect', connected, host);
  const pairLine = await within(kStep, 'the selected candidate pair', pair, host);
  if (!expectConnected) return { pairLine };
  await page.locator('#rtc-state[data-state="connected"]').waitFor({ timeout: kStep });
  await page.locator('#host-state[data-state="confirmed"]').waitFor({ timeout: kStep });
  return { pairLine };
}

/** The viewer decodes frames of the capture's size. */
async function expectFrames(page) {
  // The element learns its size from the first decoded frame.
  await page.waitForFunction(([w, h]) => {
    const video = document.getElementById('video');
    return video.videoWidth === w && video.videoHeight === h;
  }, [kFrameSize.width, kFrameSize.height], { timeout: kStep });
  const stats = await page.evaluate(() => window.readerStats());
  assert.ok(stats?.video?.framesDecoded > 0, JSON.stringify(stats));
  assert.equal(`${stats.video.frameWidth}x${stats.video.frameHeight}`, `${kFrameSize.width}x${kFrameSize.height}`);
  return stats;
}

/** Hangs up from the Reader; resolves once the host is registered again and its ffmpeg is gone. */
async function hangUpFromViewer(t, stack) {
  const { page, host } = stack;
  const ffmpeg = captureProcess(host.child.pid);
  assert.ok(ffmpeg, `the host runs no capture ffmpeg; its children: ${JSON.stringify(childProcesses(host.child.pid))}`);
  const ffmpegEnded = waitForProcessEnd(t, ffmpeg.pid);
  const received = host.waitForNewLine(/\[control:recv\] hang-up/);
  const disconnected = host.waitForNewLine(/Bridge status: Disconnected/);
  const registered = host.waitForNewLine(/Bridge status: Peerless/);
  await page.getByTestId('hang-up').click();
  await within(kStep, 'the host to read the hang-up', received, host);
  await within(kStep, 'the host to end the session', disconnected, host);
  await within(kStep, 'the capture ffmpeg to end', ffmpegEnded, host);
  await within(kStep, 'the host to register again', registered, host);
  // The Reader closes its side once the host has answered the hang-up.
  await page.locator('#session-end[data-state="viewer-hang-up"]').waitFor({ timeout: kStep });
  assert.deepEqual(liveChildren(host.child.pid).filter((c) => c.comm === 'ffmpeg'), []);
}

test('a viewer in its own network namespace sees the window, types, clicks, hangs up and streams again', { skip: kSkip, timeout: 240_000 }, async (t) => {
  const stack = await startStack(t, { inNamespace: true });
  const { page, host, window } = stack;
  const step = stepper(t);

  await step('the session comes up over the namespace link, not a loopback pair, with all four channels', async () => {
    const { pairLine } = await startSession(stack);
    assert.ok(pairLine.includes(stack.namespace.viewerAddress), pairLine);
    assert.equal(host.count(/Detected loopback connection\./), 0);
    const stats = await page.evaluate(() => window.readerStats());
    assert.equal(stats.pair?.local, stack.namespace.viewerAddress, JSON.stringify(stats.pair));
    for (const label of ['input', 'control', 'settings', 'ocr']) {
      await page.locator(`#channel-${label}[data-state="open"]`).waitFor({ timeout: kStep });
      await within(kStep, `the host to see the ${label} channel`, host.waitForLine(new RegExp(`\\[${label}\\] channel opened`)), host);
    }
  });

  await step('the viewer decodes frames of the capture size', () => expectFrames(page), { sideStep: true });

  await step('the viewer hears silence from the host\'s default sink, then a tone played there', async (st) => {
    // The host names the device when it starts recording, before it confirms
    // the connection.
    const sink = await defaultSink();
    const [, channels, rate] = sink.sample_specification.match(/^\S+ (\d+)ch (\d+)Hz$/);
    const device = await within(kStep, 'the host to start recording sound', host.waitForLine(/ Audio device: /), host);
    assert.ok(device.endsWith(` Audio device: ${sink.description}`), device);
    // The format follows the device's name in lines of their own, which may
    // reach us a moment later.
    const rateLine = await within(kStep, 'the host to name the rate', host.waitForLine(/ Rate: \d+ Hz$/), host);
    assert.ok(rateLine.endsWith(` Rate: ${rate} Hz`), rateLine);
    const channelsLine = await within(kStep, 'the host to name the channels', host.waitForLine(/ Channels: \d+$/), host);
    assert.ok(channelsLine.endsWith(` Channels: ${channels}`), channelsLine);

    // Nothing plays yet: a second of packets, and the level is that of silence.
    const silent = await audioStatsWhen(page, host, { packets: kPacketsPerSecond });
    assert.ok(silent.audioLevel < kSilentLevel, `level before the tone: ${JSON.stringify(silent)}`);

    const tone = playTone(st, kTone);
    const stopped = tone.exited.then(({ code, signal }) => {
      throw new Error(`pacat stopped (${code ?? signal}):\n${tone.lines.join('\n')}`);
    });
    stopped.catch(() => {});
    const heard = await Promise.race([audioStatsWhen(page, host, { level: kHeardLevel }), stopped]);
    assert.ok(heard.packetsReceived > silent.packetsReceived && heard.totalSamplesReceived > silent.totalSamplesReceived,
      `before the tone ${JSON.stringify(silent)}, with it ${JSON.stringify(heard)}`);

    // The level rose with the tone, not with the viewer's own playback come
    // round again: the tone is all that plays on the server.
    const inputs = await sinkInputs();
    assert.deepEqual(inputs.map((i) => i.properties['application.process.id']), [String(tone.child.pid)],
      JSON.stringify(inputs.map((i) => i.properties)));
    if (process.env.QUORINTH_E2E_VERBOSE) console.log(JSON.stringify({ silent, heard }));
  }, { sideStep: true, skip: !process.env.PULSE_SERVER && 'needs the private sound server of scripts/with-desktop' });

  await step('the viewer\'s "ocr" channel receives the text of the whole window, read from a key frame', async () => {
    // A key frame is read while the channel is open and sent as a list of
    // text blocks; the Reader keeps the latest replies and announces each.
    await ocrReplyHolding(page, host, kSentences, kStep);
    assert.equal(host.count(/Failed to initialize OCR/), 0);
  }, { sideStep: true });

  await step('a click on the picture\'s centre clicks the window\'s centre', async () => {
    const pressed = window.waitForNewLine(/^button press /);
    await page.getByTestId('stage').click();
    const [, , button, x, y] = (await within(kStep, 'a button press in the window', pressed, host)).split(' ');
    assert.equal(button, '1');
    assert.ok(Math.abs(Number(x) - kWindowSize.width / 2) <= 12 && Math.abs(Number(y) - kWindowSize.height / 2) <= 12, `${x},${y}`);
  }, { sideStep: true });

  await step('a key typed in the Reader arrives in the window', async () => {
    const typed = window.waitForNewLine(/^key press a$/);
    const released = window.waitForNewLine(/^key release a$/);
    await page.getByTestId('stage').focus();
    await page.keyboard.press('KeyA');
    await within(kStep, 'the key press in the window', typed, host);
    await within(kStep, 'the key release in the window', released, host);
  }, { sideStep: true });

  await step('hang-up from the viewer ends the session and the capture', () => hangUpFromViewer(t, stack));

  await step('a second session in the same host process streams, and closing the window hangs up on the viewer', async () => {
    await startSession(stack);
    await expectFrames(page);
    const ffmpeg = captureProcess(host.child.pid);
    assert.ok(ffmpeg);
    const ffmpegEnded = waitForProcessEnd(t, ffmpeg.pid);
    const sent = host.waitForNewLine(/\[control:send\] hang-up/);
    const disconnected = host.waitForNewLine(/Bridge status: Disconnected/);
    window.write('close\n');
    await window.waitForLine(/^closed/);
    await within(kStep, 'the host to send hang-up', sent, host);
    await page.locator('#session-end[data-state="host-hang-up"]').waitFor({ timeout: kStep });
    assert.equal(await page.getByTestId('error').getAttribute('data-code'), 'host-hang-up');
    await within(kStep, 'the capture ffmpeg to end', ffmpegEnded, host);
    // The viewer closed its side on the hang-up; the host follows.
    await within(60_000, 'the host to end the session after the viewer closed', disconnected, host);
  });

  assert.deepEqual(stack.pageErrors, []);
});

test('a viewer on loopback gets the picture and the keyboard but no mouse and no audio', { skip: !process.env.DISPLAY && 'needs an X display', timeout: 120_000 }, async (t) => {
  const stack = await startStack(t, { inNamespace: false, gatherLoopback: true });
  const { page, host, window } = stack;
  const { pairLine } = await startSession(stack);
  assert.match(pairLine, /Local Address: (\S+), Remote Address: \1$/);
  await within(kStep, 'the loopback notice', host.waitForLine(/Detected loopback connection\./), host);

  // Input is handled in order: once the key has arrived, the click before it
  // has been dealt with too, and the window has reported all it got.
  const typed = window.waitForNewLine(/^key press a$/);
  await page.getByTestId('stage').click();
  await page.keyboard.press('KeyA');
  await within(kStep, 'the key press in the window', typed, host);
  window.write('sync\n');
  await window.waitForNewLine(/^synced$/);
  assert.equal(window.count(/^button /), 0, window.lines.join('\n'));

  const stats = await page.evaluate(() => window.readerStats());
  assert.equal(stats.audio?.packetsReceived ?? 0, 0, JSON.stringify(stats.audio));
  // The host would have named the device before it confirmed the connection.
  assert.deepEqual(host.lines.filter((l) => / Audio device: /.test(l)), []);
  await expectFrames(page);
  await hangUpFromViewer(t, stack);
  assert.deepEqual(stack.pageErrors, []);
});

test('without a reachable ffmpeg the session ends and the host stays registered', { skip: !process.env.DISPLAY && 'needs an X display', timeout: 120_000 }, async (t) => {
  // An empty PATH of absolute entries: nothing beside the executable, nothing found.
  const stack = await startStack(t, { inNamespace: false, gatherLoopback: true, hostEnv: { PATH: '/nonexistent' } });
  const { host } = stack;
  const failed = host.waitForNewLine(/Failed to spawn FFmpeg: /);
  const disconnected = host.waitForNewLine(/Bridge status: Disconnected/);
  const registered = host.waitForNewLine(/Bridge status: Peerless/);
  await startSession(stack, { expectConnected: false });
  await within(kStep, 'the spawn failure', failed, host);
  await within(kStep, 'the session to end', disconnected, host);
  await within(kStep, 'the host to register again', registered, host);
  assert.equal(host.count(/confirm-webrtc-connection/), 0, 'no confirmation without a stream');
  assert.deepEqual(liveChildren(host.child.pid), []);
});

/**
 * One session of the leak check: up, one text reply read from a key frame,
 * hung up. Recognition is most of what a session allocates, and a viewer that
 * leaves at once ends most sessions before any picture is read.
 */
async function recognisingSession(t, stack) {
  const { page, host } = stack;
  // Listening before the session starts: the reply may come at once.
  const replied = page.evaluate(() => new Promise((resolve) => {
    window.addEventListener('reader-ocr', () => resolve(), { once: true });
  }));
  replied.catch(() => {});
  await startSession(stack);
  await within(kStep, 'a text reply on the "ocr" channel', replied, host);
  await hangUpFromViewer(t, stack);
}

// The first sessions start what lives for the whole process: the media
// framework's own threads, the text recogniser with its models. What they
// leave is the baseline.
const kWarmUpSessions = 5;
const kSessions = 20;
// Once, at a session of its own choosing (session 3 of 50 in bench/RESULTS.md,
// after session 5 in one run here), the host's resident size steps up by about 11 MB and
// stays there: a network planned for a line width not met before (one of at
// most 24) or an allocator arena's first use. A leak grows with every session
// instead, so it is judged by the median growth of one session, which a
// single step does not move, and the whole growth is bounded above that step
// and below one parked recognition working set (25-30 MB: with the
// allocator's default arenas each session parked one, 200 MB in 20 sessions).
const kRssStepKiB = 16 * 1024;
const kRssPerSessionKiB = 256;

test('leak check: twenty sessions in a row leave the host\'s threads, descriptors, children and resident memory as they were', { skip: !process.env.DISPLAY && 'needs an X display', timeout: 600_000 }, async (t) => {
  const stack = await startStack(t, { inNamespace: false, gatherLoopback: true });
  const pid = stack.host.child.pid;
  for (let i = 0; i < kWarmUpSessions; i++) await recognisingSession(t, stack);
  const before = resourceCounts(pid);
  const threadsBefore = threadNames(pid);
  const rss = [memoryStatus(pid).rss];
  for (let i = kWarmUpSessions; i < kSessions; i++) {
    await recognisingSession(t, stack);
    rss.push(memoryStatus(pid).rss);
  }
  const after = resourceCounts(pid);
  const mb = (kib) => (kib / 1024).toFixed(1);
  const growths = rss.slice(1).map((x, i) => x - rss[i]).sort((a, b) => a - b);
  const medianGrowth = growths[Math.floor(growths.length / 2)];
  const total = rss.at(-1) - rss[0];
  t.diagnostic(`host RSS after sessions ${kWarmUpSessions}..${kSessions}: ${rss.map(mb).join(' ')} MB`);
  // Each comparison is made and reported whatever the other gave.
  const failures = [];
  const check = (fn) => {
    try {
      fn();
    } catch (err) {
      failures.push(err.message);
    }
  };
  check(() => assert.deepEqual(after, before, `after ${kSessions} sessions ${JSON.stringify(after)}, after the warm-up ${JSON.stringify(before)}; `
    + `threads by name after ${JSON.stringify(threadNames(pid))}, before ${JSON.stringify(threadsBefore)}`));
  check(() => assert.ok(medianGrowth <= kRssPerSessionKiB, `the host's RSS grew by ${medianGrowth} KiB in the median session `
    + `(more than ${kRssPerSessionKiB} KiB): ${rss.map(mb).join(' ')} MB after sessions ${kWarmUpSessions}..${kSessions}`));
  check(() => assert.ok(total <= kRssStepKiB, `the host's RSS grew from ${mb(rss[0])} MB after session ${kWarmUpSessions} `
    + `to ${mb(rss.at(-1))} MB after session ${kSessions}, more than the ${mb(kRssStepKiB)} MB allowed`));
  if (failures.length > 0) throw new Error(failures.join('\n'));
});
