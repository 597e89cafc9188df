// The Reader page in Debian's Chromium against the service and a scripted
// host that answers the window list and readiness questions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { connect, hostSignIn, serverMessage, startTestService } from './helpers.js';

const kChromium = process.env.QUORINTH_CHROMIUM || '/usr/bin/chromium';
const kChromiumArgs = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];

const kEditor = { exePath: '/usr/bin/gedit', title: 'Notes — Editor', pid: 101, hwnd: 4194307, elevated: false };
const kAdminTool = { exePath: '/usr/sbin/admintool', title: 'Admin Tool', pid: 102, hwnd: 4194308, elevated: true };
const kClosedGame = { exePath: '/opt/game/game', title: 'Game', pid: 103, hwnd: 4194309, elevated: false };
const kGameAgain = { ...kClosedGame, pid: 203, hwnd: 5242881 };

/**
 * A host that registers and answers like the real one: the window list, and
 * readiness by the selected window. Other relays are collected.
 */
async function startFakeHost(t, service) {
  const { access_token: token } = await hostSignIn(service);
  const ws = await connect(t, service.signalingUrl);
  assert.deepEqual(await ws.request('register-host', token), { ok: true });
  const received = [];
  const waiters = [];
  let selected = null;
  const readinessBySelection = new Map([
    [kEditor.hwnd, { ready: true }],
    [kAdminTool.hwnd, { ready: false, reason: 'elevation-mismatch' }],
    [kClosedGame.hwnd, { ready: false, reason: 'window-not-found', data: [kEditor, kAdminTool, kGameAgain] }],
    [kGameAgain.hwnd, { ready: true }],
  ]);
  (async () => {
    for (;;) {
      let packet;
      try {
        packet = await ws.next();
      } catch {
        return; // closed at the end of the test
      }
      received.push(packet);
      if (packet.packetType === 'relay' && packet.type === 'request-window-list') {
        ws.send({ packetType: 'relay', type: 'window-list', data: [kEditor, kAdminTool, kClosedGame] });
      } else if (packet.packetType === 'relay' && packet.type === 'select-window') {
        selected = packet.data;
      } else if (packet.packetType === 'relay' && packet.type === 'request-stream-readiness') {
        const readiness = selected ? readinessBySelection.get(selected.hwnd) : { ready: false, reason: 'window-not-found' };
        ws.send({ packetType: 'relay', type: 'stream-readiness', data: readiness });
      }
      for (const w of waiters.filter((w) => w.match(packet))) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(packet);
      }
    }
  })();
  return {
    ws,
    received,
    get selected() { return selected; },
    /** Resolves to the first packet (already received or still to come) that matches. */
    waitFor(match) {
      const seen = received.find(match);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => waiters.push({ match, resolve }));
    },
  };
}

/** Fills in the provider's login form (already shown, or reached from the Reader). */
async function signInReader(page, service) {
  if (!page.url().includes('/interaction/')) {
    await page.goto(`${service.siteOrigin}/reader`);
    await page.getByTestId('sign-in').click();
  }
  await page.getByTestId('login-username').fill('dev');
  await page.getByTestId('login-password').fill('dev');
  await page.getByTestId('login-submit').click();
  await page.waitForURL(`${service.siteOrigin}/reader`);
}

const relayOf = (type) => (p) => p.packetType === 'relay' && p.type === type;

/** A fresh Chromium profile, closed and removed when the test ends. */
async function openBrowser(t) {
  const profile = await mkdtemp(join(tmpdir(), 'reader-profile-'));
  let context = null;
  // One hook, in this order: the browser writes to its profile until it has
  // closed (after-hooks run in the order they were added, so two hooks would
  // remove the folder under a running browser).
  t.after(async () => {
    await context?.close();
    await rm(profile, { recursive: true, force: true });
  });
  context = await chromium.launchPersistentContext(profile, {
    executablePath: kChromium, headless: true, args: kChromiumArgs,
  });
  const page = context.pages()[0] ?? await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  return { context, page, pageErrors };
}

test('the Reader signs in, lists windows, selects, shows readiness reasons and makes its offer', async (t) => {
  const service = await startTestService(t);
  const host = await startFakeHost(t, service);
  const { page, pageErrors } = await openBrowser(t);
  const byId = (id) => page.getByTestId(id);

  await page.goto(`${service.siteOrigin}/reader`);
  await byId('sign-in').click();
  // The provider's login form: a wrong password is refused on the form.
  await page.getByTestId('login-username').fill('dev');
  await page.getByTestId('login-password').fill('nope');
  await page.getByTestId('login-submit').click();
  await page.getByTestId('login-error').waitFor();
  await signInReader(page, service);

  await assert.doesNotReject(host.waitFor((p) => p.packetType === 'server-message' && p.type === 'viewer-connected'));
  assert.deepEqual(host.received[0], serverMessage('viewer-connected'));
  await page.locator('#signaling-state[data-state="connected"]').waitFor();
  await page.locator('#host-state[data-state="present"]').waitFor();
  await page.locator('#window-list[data-count="3"]').waitFor();
  assert.deepEqual(await page.locator('.window-item').evaluateAll((items) => items.map((b) => Number(b.dataset.hwnd))),
    [kEditor.hwnd, kAdminTool.hwnd, kClosedGame.hwnd]);
  assert.match(await byId('auth-status').textContent(), /Dev User/);

  const item = (w) => page.locator(`.window-item[data-hwnd="${w.hwnd}"]`);
  const readiness = byId('readiness');

  await item(kAdminTool).click();
  await page.locator('#readiness[data-state="elevation-mismatch"]').waitFor();
  assert.deepEqual(host.selected, { exePath: kAdminTool.exePath, title: kAdminTool.title, pid: kAdminTool.pid, hwnd: kAdminTool.hwnd });
  assert.match(await readiness.textContent(), /administrator/);
  assert.equal(await byId('start-stream').isDisabled(), true);

  // The window is gone: the host's fresh list replaces the shown one.
  await item(kClosedGame).click();
  await page.locator('#readiness[data-state="window-not-found"]').waitFor();
  await item(kGameAgain).waitFor();
  assert.equal(await item(kClosedGame).count(), 0);
  assert.match(await readiness.textContent(), /not found/);

  await item(kGameAgain).click();
  await page.locator('#readiness[data-state="ready"]').waitFor();
  assert.equal(await item(kGameAgain).getAttribute('aria-selected'), 'true');
  await byId('start-stream').click();

  const offer = await host.waitFor(relayOf('rtc-offer'));
  assert.equal(offer.data.type, 'offer');
  const sections = offer.data.sdp.split(/\r\nm=/).slice(1).map((s) => s.split(' ')[0]);
  assert.deepEqual(sections, ['video', 'audio', 'application']);
  assert.match(offer.data.sdp, /m=video[^]*a=recvonly[^]*m=audio[^]*a=recvonly/);
  assert.match(offer.data.sdp, /a=rtpmap:\d+ H264\/90000/);
  assert.match(offer.data.sdp, /a=rtpmap:\d+ opus\/48000/);

  // Candidates are trickled after the offer, in the standard init form.
  const candidate = await host.waitFor(relayOf('ice-candidate'));
  assert.ok(host.received.indexOf(offer) < host.received.indexOf(candidate));
  assert.match(candidate.data.candidate, /^candidate:/);
  assert.equal(typeof candidate.data.sdpMLineIndex, 'number');

  assert.deepEqual(pageErrors, []);
});

test('the Reader gives up on an offer the host never answers and says so', async (t) => {
  const service = await startTestService(t, { answerTimeoutMs: 1500 });
  const host = await startFakeHost(t, service);
  const { page, pageErrors } = await openBrowser(t);
  await signInReader(page, service);
  await page.locator(`.window-item[data-hwnd="${kEditor.hwnd}"]`).click();
  await page.locator('#readiness[data-state="ready"]').waitFor();
  await page.getByTestId('start-stream').click();
  await host.waitFor(relayOf('rtc-offer'));

  const error = page.locator('[data-testid="error"][data-code="answer-timeout"]');
  await error.waitFor();
  assert.equal(await error.textContent(), 'The host did not answer the offer within 1.5 s.');
  await page.locator('#session-end[data-state="answer-timeout"]').waitFor();
  assert.equal(await page.getByTestId('rtc-state').getAttribute('data-state'), 'closed');
  assert.equal(await page.getByTestId('channel-control').getAttribute('data-state'), 'closed');
  // A later answer belongs to no session and changes nothing.
  host.ws.send({ packetType: 'relay', type: 'rtc-answer', data: { type: 'answer', sdp: 'v=0\r\n' } });
  await page.getByTestId('refresh-windows').click();
  await host.waitFor((p) => p.packetType === 'relay' && p.type === 'request-window-list' && host.received.indexOf(p) > host.received.findIndex(relayOf('rtc-offer')));
  assert.equal(await error.count(), 1);
  assert.deepEqual(pageErrors, []);
});

// Plays the host's WebRTC side in a second tab: answers with a canvas video
// track and a tone, and records what arrives on the data channels. The host
// sends binary data-channel messages, so this one does too.
const kHostPeerScript = () => {
  window.hostPeer = {
    messages: [],
    channels: {},
    async answer(offerSdp) {
      const pc = new RTCPeerConnection();
      this.pc = pc;
      const canvas = document.createElement('canvas');
      canvas.width = 320;
      canvas.height = 180;
      const g = canvas.getContext('2d');
      const draw = () => {
        g.fillStyle = '#246';
        g.fillRect(0, 0, 320, 180);
        g.fillStyle = '#fff';
        g.fillText(String(performance.now()), 10, 50);
      };
      draw();
      setInterval(draw, 50);
      const audio = new AudioContext();
      const tone = audio.createOscillator();
      const sink = audio.createMediaStreamDestination();
      tone.connect(sink);
      tone.start();
      pc.ondatachannel = ({ channel }) => {
        this.channels[channel.label] = channel;
        channel.onmessage = (m) => this.messages.push({
          label: channel.label,
          text: typeof m.data === 'string' ? m.data : new TextDecoder().decode(m.data),
        });
      };
      await pc.setRemoteDescription({ type: 'offer', sdp: offerSdp });
      const [videoTransceiver, audioTransceiver] = pc.getTransceivers();
      videoTransceiver.direction = 'sendonly';
      await videoTransceiver.sender.replaceTrack(canvas.captureStream(15).getVideoTracks()[0]);
      audioTransceiver.direction = 'sendonly';
      await audioTransceiver.sender.replaceTrack(sink.stream.getAudioTracks()[0]);
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') resolve();
        pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && resolve();
      });
      return pc.localDescription.sdp;
    },
    send(label, text) {
      this.channels[label].send(new TextEncoder().encode(text));
    },
  };
};

test('the Reader streams, sends input, control and OCR requests, shows text, and hangs up', async (t) => {
  const service = await startTestService(t);
  const host = await startFakeHost(t, service);
  const { context, page, pageErrors } = await openBrowser(t);
  const hostPage = await context.newPage();
  await hostPage.goto(`${service.siteOrigin}/healthz`);
  await hostPage.evaluate(kHostPeerScript);
  const byId = (id) => page.getByTestId(id);
  const hostMessage = (label, match) => hostPage.waitForFunction(
    ([l, m]) => window.hostPeer.messages.find((x) => x.label === l && x.text.includes(m)),
    [label, match],
  ).then((handle) => handle.jsonValue());

  await page.bringToFront();
  await signInReader(page, service);
  await page.locator(`.window-item[data-hwnd="${kEditor.hwnd}"]`).click();
  await page.locator('#readiness[data-state="ready"]').waitFor();
  await byId('start-stream').click();

  // Answer without candidates in the SDP and trickle them the way the host
  // writes them: empty mid, line index 0.
  const offer = await host.waitFor(relayOf('rtc-offer'));
  const answerSdp = await hostPage.evaluate((sdp) => window.hostPeer.answer(sdp), offer.data.sdp);
  const candidates = answerSdp.split('\r\n').filter((l) => l.startsWith('a=candidate:'));
  assert.ok(candidates.length > 0);
  const bareSdp = answerSdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:') && l !== 'a=end-of-candidates').join('\r\n');
  host.ws.send({ packetType: 'relay', type: 'rtc-answer', data: { type: 'answer', sdp: bareSdp } });
  host.ws.send({ packetType: 'relay', type: 'ice-candidate', data: { candidate: 'candidate:', sdpMid: '', sdpMLineIndex: 0, usernameFragment: null } });
  for (const line of candidates) {
    host.ws.send({ packetType: 'relay', type: 'ice-candidate', data: { candidate: line.slice(2), sdpMid: '', sdpMLineIndex: 0, usernameFragment: null } });
  }

  await page.locator('#rtc-state[data-state="connected"]').waitFor();
  await page.waitForFunction(() => document.getElementById('video').videoWidth === 320);
  for (const label of ['input', 'control', 'settings', 'ocr']) await page.locator(`#channel-${label}[data-state="open"]`).waitFor();
  await page.waitForFunction(async () => (await window.readerStats())?.video?.framesDecoded > 0);
  const stats = await page.evaluate(() => window.readerStats());
  assert.equal(stats.video.frameWidth, 320);
  assert.ok(stats.audio.packetsReceived > 0, JSON.stringify(stats.audio));

  // The host confirms and leaves signaling; the Reader keeps the stream.
  host.ws.send({ packetType: 'request', correlationId: '77', type: 'confirm-webrtc-connection', data: null });
  await host.waitFor((p) => p.packetType === 'server-message' && p.type === 'webrtc-connection-confirmed');
  host.ws.ws.close(1000);
  await page.locator('#host-state[data-state="confirmed"]').waitFor();

  // Mouse: the centre of the picture is (0.5, 0.5).
  await page.waitForFunction(() => document.getElementById('video').readyState >= 2);
  await byId('stage').click();
  const click = JSON.parse((await hostMessage('input', '"mouse_btn"')).text);
  assert.equal(click.data.btn, 0);
  assert.equal(click.data.down, true);
  assert.ok(Math.abs(click.data.normX - 0.5) < 0.02 && Math.abs(click.data.normY - 0.5) < 0.02, JSON.stringify(click));
  // Keyboard: Windows virtual-key codes.
  await page.keyboard.press('Shift+KeyA');
  const keyA = JSON.parse((await hostMessage('input', '"code":65')).text);
  assert.deepEqual(keyA, { type: 'key', data: { code: 65, down: true, mods: 1 } });

  await byId('current-window-request').click();
  await hostMessage('control', '"current-window-request"');
  await hostPage.evaluate((w) => window.hostPeer.send('control', JSON.stringify({ type: 'current-window-response', data: w })),
    { exePath: kEditor.exePath, title: kEditor.title, pid: kEditor.pid, hwnd: kEditor.hwnd });
  await page.getByTestId('current-window').filter({ hasText: kEditor.title }).waitFor();

  await byId('request-ocr').click();
  assert.equal((await hostMessage('ocr', 'request-ocr')).text, 'request-ocr');
  const block = (text, x, y) => ({
    bbox: [{ x, y }, { x: x + 100, y }, { x: x + 100, y: y + 20 }, { x, y: y + 20 }],
    boxScore: 0.9, angleIndex: 0, angleScore: 1, angleTime: 0.1, text, charScores: [0.9], confidence: 0.95, crnnTime: 1, blockTime: 2,
  });
  await hostPage.evaluate((blocks) => window.hostPeer.send('ocr', JSON.stringify(blocks)), [block('Hello <world>', 10, 10), block('Second line', 10, 60)]);
  await page.locator('#ocr-list li').nth(1).waitFor();
  assert.deepEqual(await page.locator('#ocr-list li').allTextContents(), ['Hello <world>', 'Second line']);
  assert.equal(await page.locator('#ocr-overlay polygon').count(), 2);
  await hostPage.evaluate(() => window.hostPeer.send('ocr', 'Failed to extract text'));
  await page.locator('#ocr-status[data-state="error"]').filter({ hasText: 'Failed to extract text' }).waitFor();

  await byId('hang-up').click();
  await hostMessage('control', '"hang-up"');
  await page.locator('#rtc-state[data-state="closed"]').waitFor();
  assert.equal(await byId('session-end').getAttribute('data-state'), 'viewer-hang-up');
  assert.deepEqual(pageErrors, []);
});
