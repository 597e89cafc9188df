// The product as a user meets it: the desktop program itself (quorinth-host,
// its control panel read and pressed through the accessibility bus), the
// reference service on the loopback origin the dev build names, a test window
// that reports the input it gets, and a headless Chromium viewer on the Reader
// page in a network namespace of its own, as a viewer on another PC would be.
// Each step checks what the user sees on the panel, what the viewer sees on
// the Reader, what the window received, and the host's own log lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { copyFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import {
  audioStatsWhen, binary, ocrReplyHolding, childProcesses, desktopEnv, fileLines, forwardLoopbackPort, kDevPort, kRepo,
  kViewerSkip, openReader, panelNodes, playTone, readPanel, startProcess, startService, startTestWindow, stepper,
  storeRefreshToken, tempDir, viewerNamespace, waitForProcessEnd, within,
} from './harness.js';

const run = promisify(execFile);

// Guard against hangs only; every wait below ends on an event.
const kStep = 30_000;
// Seconds the panel reader waits for the panel to show a state: it re-reads
// the host's state every two seconds.
const kPanelSeconds = 20;

// Left of the control panel, which the shell centres on the 1920x1080 screen
// (480x640): the capture grabs the screen's pixels, so the two must not overlap.
const kWindowGeometry = '700x400+10+60';
const kWindowSize = { width: 700, height: 400 };
// Fits into 720 as it is: the viewer's frames have the window's size.
const kCapture = { maxDimension: 720, frameRate: 30 };
const kSentences = ['The quick brown fox jumps over 13 lazy dogs', 'Pack my box with five dozen liquor jugs'];
const kNewSentence = 'Sphinx of black quartz judge my vow';

const kTone = { frequency: 440, amplitude: 0.3 };
const kHeardLevel = 0.1;

// How the panel shows each connection status (its two status dots).
const kPanel = {
  peerless: [{ role: 'image', name: 'Bridge: connected' }, { role: 'image', name: 'Reader: not connected' }],
  awaitingOffer: [{ role: 'image', name: 'Bridge: connected' }, { role: 'image', name: 'Reader: connecting' }],
  connected: [{ role: 'image', name: 'Bridge: not connected' }, { role: 'image', name: 'Reader: connected' }],
  disconnected: [{ role: 'image', name: 'Bridge: not connected' }, { role: 'image', name: 'Reader: not connected' },
    { role: 'push button', name: 'Connect' }],
  signedOut: [{ role: 'push button', name: 'Login' }],
  signedIn: [{ role: 'push button', name: 'Logout' }],
};

/** Resolves once the host's panel shows every pattern; the tree as then read. */
async function panelShows(host, patterns) {
  try {
    return (await readPanel(host.child.pid, { until: patterns, timeout: kPanelSeconds })).window;
  } catch (err) {
    // The tree as last read is long; the reason is usually in the host's log.
    const [first] = err.message.split('\n');
    let shown = '?';
    try {
      const { window } = JSON.parse(err.message.slice(err.message.indexOf('\n{\n')));
      shown = [...panelNodes(window)].filter((n) => ['push button', 'image', 'status'].includes(n.role) || n.text?.startsWith('Failed'))
        .map((n) => `${n.role}: ${n.name || n.text}`).join(', ');
    } catch {
      // no tree came with the error
    }
    throw new Error(`${first}\nthe panel shows: ${shown}\nlast lines of the host:\n${host.lines.slice(-30).join('\n')}`);
  }
}

/** A private RSA key as a JWK file: tokens signed before a restart of the service stay valid after it. */
async function signingKeyFile(t) {
  const dir = await tempDir(t, 'e2e-key-');
  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  const file = join(dir, 'signing-key.json');
  await writeFile(file, JSON.stringify(privateKey.export({ format: 'jwk' })));
  return file;
}

/**
 * The viewer's namespace and the service on the dev build's port, reached by
 * the host on loopback and by the viewer through a forwarder inside its
 * namespace, so both see one origin.
 */
async function startWorld(t, { signingKey = null } = {}) {
  const namespace = await viewerNamespace(t);
  const serviceOptions = {
    port: kDevPort,
    bindHost: `127.0.0.1,${namespace.hostAddress}`,
    env: signingKey ? { QUORINTH_SERVICE_SIGNING_KEY: signingKey } : {},
  };
  const service = await startService(t, serviceOptions);
  await forwardLoopbackPort(t, namespace, kDevPort);
  return { namespace, service, serviceOptions };
}

/** quorinth-host (or a copy of it) with private folders and a capture setting that keeps the CPU spare. */
async function startDesktopHost(t, desktop, { program = binary('src/quorinth-host') } = {}) {
  await mkdir(dirname(desktop.configFile), { recursive: true });
  await writeFile(desktop.configFile, JSON.stringify({ videoCaptureOptions: kCapture }, null, 2));
  const host = startProcess(t, 'quorinth-host', program, [], { env: desktop.env });
  await within(kStep, 'the control panel to show', host.waitForLine(/Control panel shown/), host);
  return host;
}

function captureProcess(hostPid) {
  return childProcesses(hostPid).find((c) => c.comm === 'ffmpeg' && c.state !== 'Z');
}

/** Picks the window (or asks again whether it is ready), starts the stream and waits until both sides are connected. */
async function startSession(host, page, window, namespace, { pick = true } = {}) {
  await page.locator('#host-state[data-state="present"]').waitFor({ timeout: kStep });
  if (pick) await page.locator(`.window-item[data-hwnd="${window.hwnd}"]`).click();
  else await page.getByTestId('check-readiness').click();
  await page.locator('#readiness[data-state="ready"]').waitFor({ timeout: kStep });
  const offered = host.waitForNewLine(/Received offer$/);
  const connected = host.waitForNewLine(/OnConnectionStateChange: PeerConnectionStateConnected$/);
  const pair = host.waitForNewLine(/Local Address: .*, Remote Address: /);
  await page.getByTestId('start-stream').click();
  await within(kStep, 'the host to take the offer', offered, host);
  await within(kStep, 'the host\'s peer connection to connect', connected, host);
  const pairLine = await within(kStep, 'the selected candidate pair', pair, host);
  assert.ok(pairLine.includes(namespace.viewerAddress), pairLine);
  await page.locator('#rtc-state[data-state="connected"]').waitFor({ timeout: kStep });
  await page.locator('#host-state[data-state="confirmed"]').waitFor({ timeout: kStep });
}

/** Resolves once the viewer has decoded `more` frames beyond what it had, at the window's size. */
async function framesGrow(page, more = 10) {
  const before = (await page.evaluate(() => window.readerStats()))?.video?.framesDecoded ?? 0;
  await page.waitForFunction(async ([n, w, h]) => {
    const video = (await window.readerStats())?.video;
    return video && video.framesDecoded >= n && video.frameWidth === w && video.frameHeight === h;
  }, [before + more, kWindowSize.width, kWindowSize.height], { timeout: kStep, polling: 200 }).catch(async (err) => {
    throw new Error(`${err.message}\nlast video stats: ${JSON.stringify((await page.evaluate(() => window.readerStats()))?.video)}`);
  });
}

/** The Reader's hang-up: the host ends the session and its capture, and registers again for the viewer still there. */
async function hangUp(t, host, page) {
  const ffmpeg = captureProcess(host.child.pid);
  assert.ok(ffmpeg, `the host runs no ffmpeg; its children: ${JSON.stringify(childProcesses(host.child.pid))}`);
  const ffmpegEnded = waitForProcessEnd(t, ffmpeg.pid);
  const received = host.waitForNewLine(/\[control:recv\] hang-up$/);
  const reconnected = host.waitForNewLine(/Connected to ws:\/\/127\.0\.0\.1:8600\/$/);
  await page.getByTestId('hang-up').click();
  await within(kStep, 'the host to read the hang-up', received, host);
  await within(kStep, 'the capture ffmpeg to end', ffmpegEnded, host);
  await within(kStep, 'the panel to connect again', reconnected, host);
  await page.locator('#session-end[data-state="viewer-hang-up"]').waitFor({ timeout: kStep });
  // Registered again, with the viewer still there: it waits for its offer.
  await page.locator('#host-state[data-state="present"]').waitFor({ timeout: kStep });
  await panelShows(host, kPanel.awaitingOffer);
}

test('the road of one session: sign in through the provider, register, stream to a viewer, hang up, stream again', { skip: kViewerSkip, timeout: 300_000 }, async (t) => {
  const { namespace, service } = await startWorld(t);
  const window = await startTestWindow(t, {
    title: 'E2E Road', geometry: kWindowGeometry, text: kSentences[0], bottomText: kSentences[1],
  });
  const desktop = await desktopEnv(t);
  // The sign-in below stores the provider's refresh token in the desktop's keyring.
  t.after(async () => {
    const drop = startProcess(t, 'drop', binary('tests/fixtures/quorinth_store_secret'), ['--delete', 'Quorinth', 'default_user']);
    await drop.exited;
  });
  const host = await startDesktopHost(t, desktop);
  const step = stepper(t);
  let page = null;
  let pageErrors = [];

  await step('a first start finds no sign-in and offers "Login"', async () => {
    await within(kStep, 'the restore to fail', host.waitForLine(/Failed to refresh access token: secret not found in keyring$/), host);
    await panelShows(host, [...kPanel.signedOut, ...kPanel.disconnected]);
  });

  await step('"Login" opens the provider in the browser; the callback handed over by a second start signs in', async () => {
    const opened = fileLines(desktop.opened, (lines) => lines.length > 0);
    const logged = host.waitForNewLine(/Opening browser to URL: /);
    const pressed = await readPanel(host.child.pid, { press: { role: 'push button', name: 'Login' } });
    assert.equal(pressed.pressed.done, true, JSON.stringify(pressed.pressed));
    const [loginUrl] = await within(kStep, 'the browser to be opened', opened, host);
    const loggedUrl = (await within(kStep, 'the login URL in the log', logged, host)).split('Opening browser to URL: ')[1];
    assert.equal(loginUrl, loggedUrl);
    const url = new URL(loginUrl);
    assert.equal(`${url.origin}${url.pathname}`, `${service.issuer}auth`);
    assert.equal(url.searchParams.get('redirect_uri'), 'quorinth://auth/callback');

    // The browser: the provider's form filled in as the dev user, up to the redirect to the program's scheme.
    const { stdout } = await run(process.execPath, [join(kRepo, 'tests', 'support', 'drive_login.mjs'), loginUrl], { timeout: kStep });
    const callback = stdout.trim();
    assert.match(callback, /^quorinth:\/\/auth\/callback\?code=[^&]+&state=/);
    assert.equal(new URL(callback).searchParams.get('state'), url.searchParams.get('state'));

    // The operating system starts the program again with the callback; it hands it over and ends.
    const saved = host.waitForNewLine(/Saved refresh token to keyring: Quorinth:default_user$/);
    const success = host.waitForNewLine(/Login successful!$/);
    const second = startProcess(t, 'second start', binary('src/quorinth-host'), [callback], { env: desktop.env });
    assert.deepEqual(await within(kStep, 'the second start to end', second.exited, second), { code: 0, signal: null },
      second.lines.join('\n'));
    await within(kStep, 'the hand-over', host.waitForLine(/user opened second instance quorinth:\/\/auth\/callback$/), host);
    await within(kStep, 'the refresh token to be stored', saved, host);
    await within(kStep, 'the sign-in to succeed', success, host);
    const panel = await panelShows(host, kPanel.signedIn);
    assert.ok([...panelNodes(panel)].some((n) => n.name === 'Dev User' || n.text === 'Dev User'),
      `the panel names the user:\n${JSON.stringify(panel, null, 1)}`);
    // The code never reaches a log line.
    const code = new URL(callback).searchParams.get('code');
    assert.deepEqual([...host.lines, ...second.lines].filter((l) => l.includes(code)), []);
  });

  await step('the panel connects and registers: "Bridge" turns green', async () => {
    await within(kStep, 'the signaling connection', host.waitForLine(/Connected to ws:\/\/127\.0\.0\.1:8600\/$/), host);
    await within(kStep, 'the registration', host.waitForLine(/\[bridge:send\] .*"register-host"/), host);
    await panelShows(host, kPanel.peerless);
  });

  await step('a viewer joins and sees the host\'s windows; the one it picks is ready and remembered', async () => {
    ({ page, pageErrors } = await openReader(t, service, { namespace }));
    await page.locator('#host-state[data-state="present"]').waitFor({ timeout: kStep });
    await within(kStep, 'the viewer to reach the host', host.waitForLine(/\[bridge:recv\] .*"viewer-connected"/), host);
    await panelShows(host, kPanel.awaitingOffer);
    const item = page.locator(`.window-item[data-hwnd="${window.hwnd}"]`);
    await item.waitFor({ timeout: kStep });
    assert.match(await item.innerText(), /E2E Road/);
    assert.equal(await item.getAttribute('data-pid'), String(window.child.pid));
    await item.click();
    await page.locator('#readiness[data-state="ready"]').waitFor({ timeout: kStep });
    const saved = JSON.parse(await readFile(desktop.configFile, 'utf8'));
    assert.equal(saved.lastUsedWindow?.hwnd, window.hwnd, JSON.stringify(saved));
    assert.equal(saved.lastUsedWindow.title, 'E2E Road');
  });

  await step('the offer is answered and the stream comes up over the namespace link', async () => {
    await startSession(host, page, window, namespace, { pick: false });
    await panelShows(host, kPanel.connected);
    for (const label of ['input', 'control', 'settings', 'ocr']) {
      await page.locator(`#channel-${label}[data-state="open"]`).waitFor({ timeout: kStep });
    }
  });

  await step('the viewer decodes frames of the window\'s size', () => framesGrow(page, 30), { sideStep: true });

  await step('the viewer hears a tone played on the host', async (st) => {
    playTone(st, kTone);
    const heard = await audioStatsWhen(page, host, { level: kHeardLevel, ms: kStep });
    assert.ok(heard.audioLevel > kHeardLevel, JSON.stringify(heard));
  }, { sideStep: true, skip: !process.env.PULSE_SERVER && 'needs the private sound server of scripts/with-desktop' });

  await step('the "ocr" channel carries the window\'s text, and follows it when it changes', async () => {
    await ocrReplyHolding(page, host, kSentences, kStep);
    window.write(`text ${kNewSentence}\n`);
    await window.waitForNewLine(/^text shown$/);
    await ocrReplyHolding(page, host, [kNewSentence, kSentences[1]], kStep);
    assert.equal(host.count(/Failed to initialize OCR/), 0);
  }, { sideStep: true });

  await step('a click on the picture\'s centre and a typed key arrive in the window', async () => {
    const pressed = window.waitForNewLine(/^button press /);
    await page.getByTestId('stage').click();
    const [, , button, x, y] = (await within(kStep, 'a button press in the window', pressed, host)).split(' ');
    assert.equal(button, '1');
    assert.ok(Math.abs(Number(x) - kWindowSize.width / 2) <= 12 && Math.abs(Number(y) - kWindowSize.height / 2) <= 12, `${x},${y}`);
    const typed = window.waitForNewLine(/^key press a$/);
    const released = window.waitForNewLine(/^key release a$/);
    await page.getByTestId('stage').focus();
    await page.keyboard.press('KeyA');
    await within(kStep, 'the key press in the window', typed, host);
    await within(kStep, 'the key release in the window', released, host);
  }, { sideStep: true });

  await step('the viewer hangs up: the capture ends and the host waits for the next offer', () => hangUp(t, host, page));

  await step('a second session streams', async () => {
    await startSession(host, page, window, namespace, { pick: false });
    await framesGrow(page, 30);
    await panelShows(host, kPanel.connected);
  });

  assert.deepEqual(pageErrors, []);
});

test('the host recovers: a viewer that leaves during ICE, a window closed while streaming, a restarted signaling server', { skip: kViewerSkip, timeout: 300_000 }, async (t) => {
  const signingKey = await signingKeyFile(t);
  const world = await startWorld(t, { signingKey });
  const { namespace, serviceOptions } = world;
  let { service } = world;
  await storeRefreshToken(t, service);
  let window = await startTestWindow(t, { title: 'E2E Recover', geometry: kWindowGeometry, text: kSentences[0] });
  const desktop = await desktopEnv(t);
  const host = await startDesktopHost(t, desktop);
  const step = stepper(t);

  await step('signed in from the keyring, the panel connects and registers by itself', async () => {
    await panelShows(host, [...kPanel.signedIn, ...kPanel.peerless]);
  });

  await step('a viewer that leaves while ICE runs ends that session; the next viewer streams', async (st) => {
    const first = await openReader(st, service, { namespace });
    // Relayed paths only and no relay to use: the viewer has no candidate of
    // its own, so ICE cannot complete (dropping its UDP was not enough: the
    // host's TCP candidates connected).
    await first.page.evaluate(() => { window.reader.iceTransportPolicy = 'relay'; });
    await first.page.locator('#host-state[data-state="present"]').waitFor({ timeout: kStep });
    await first.page.locator(`.window-item[data-hwnd="${window.hwnd}"]`).click();
    await first.page.locator('#readiness[data-state="ready"]').waitFor({ timeout: kStep });
    const answered = host.waitForNewLine(/\[bridge:send\] .*"rtc-answer"/);
    const trickled = host.waitForNewLine(/Sent ICE candidate \(1\)$/);
    const left = host.waitForNewLine(/\[bridge:recv\] .*"viewer-disconnected"/);
    const reconnected = host.waitForNewLine(/Connected to ws:\/\/127\.0\.0\.1:8600\/$/);
    await first.page.getByTestId('start-stream').click();
    await within(kStep, 'the host to answer', answered, host);
    await within(kStep, 'the host to send a candidate', trickled, host);
    await first.context.close();
    await within(kStep, 'the host to hear the viewer left', left, host);
    await within(kStep, 'the panel to connect again', reconnected, host);
    await panelShows(host, kPanel.peerless);
    assert.equal(host.count(/PeerConnectionStateConnected/), 0);
    assert.equal(captureProcess(host.child.pid), undefined);
  });

  let viewer = null;
  await step('the next viewer streams', async () => {
    viewer = await openReader(t, service, { namespace });
    await startSession(host, viewer.page, window, namespace);
    await framesGrow(viewer.page);
  });

  await step('closing the captured window ends the session with a hang-up to the viewer; the host registers again', async () => {
    const { page } = viewer;
    const ffmpeg = captureProcess(host.child.pid);
    assert.ok(ffmpeg);
    const ffmpegEnded = waitForProcessEnd(t, ffmpeg.pid);
    const hex = window.hwnd.toString(16).toUpperCase();
    const closedLine = host.waitForNewLine(new RegExp(`Window HWND=0x${hex} closed, stopping stream\\.\\.\\.$`));
    const sent = host.waitForNewLine(/\[control:send\] hang-up$/);
    const reconnected = host.waitForNewLine(/Connected to ws:\/\/127\.0\.0\.1:8600\/$/);
    window.write('close\n');
    await window.waitForLine(/^closed/);
    await within(kStep, 'the host to see the window close', closedLine, host);
    await within(kStep, 'the host to send hang-up', sent, host);
    await page.locator('#session-end[data-state="host-hang-up"]').waitFor({ timeout: kStep });
    await within(kStep, 'the capture ffmpeg to end', ffmpegEnded, host);
    await within(kStep, 'the panel to connect again', reconnected, host);
    await page.locator('#host-state[data-state="present"]').waitFor({ timeout: kStep });
    await panelShows(host, kPanel.awaitingOffer);
    assert.equal(host.child.exitCode, null, 'the host is still running');
  });

  await step('the signaling server goes away: the panel shows the bridge down; once it is back, "Connect" registers again and a viewer streams', async () => {
    await viewer.context.close();
    await panelShows(host, kPanel.peerless);
    service.child.kill('SIGTERM');
    await service.exited;
    await panelShows(host, kPanel.disconnected);
    assert.equal(host.child.exitCode, null, 'the host is still running');

    // The panel may have tried once on its own as the bridge went down, and
    // takes two connects within a second for one. The user opens the Reader
    // meanwhile, and presses "Connect" once its notice has gone (five seconds).
    const notice = { text: 'Reader opened in browser' };
    await readPanel(host.child.pid, { press: { role: 'push button', name: 'Open Reader in Browser' } });
    await panelShows(host, [notice]);
    service = await startService(t, serviceOptions);
    await readPanel(host.child.pid, { gone: [notice], timeout: kPanelSeconds });
    const reconnected = host.waitForNewLine(/Connected to ws:\/\/127\.0\.0\.1:8600\/$/);
    const registered = host.waitForNewLine(/\[bridge:recv\] .*"ok":true/);
    const pressed = await readPanel(host.child.pid, { press: { role: 'push button', name: 'Connect' } });
    assert.equal(pressed.pressed.done, true);
    await within(kStep, 'the host to connect again', reconnected, host);
    await within(kStep, 'the host to register again', registered, host);
    await panelShows(host, kPanel.peerless);

    window = await startTestWindow(t, { title: 'E2E Recover 2', geometry: kWindowGeometry, text: kSentences[0] });
    viewer = await openReader(t, service, { namespace });
    await startSession(host, viewer.page, window, namespace);
    await framesGrow(viewer.page);
  });
});

test('without its text recognition models the host still streams and the viewer is told "Failed to extract text"', { skip: kViewerSkip, timeout: 180_000 }, async (t) => {
  const { namespace, service } = await startWorld(t);
  await storeRefreshToken(t, service);
  // The models are looked for beside the executable; this copy has none there.
  const bare = await tempDir(t, 'e2e-bare-');
  const program = join(bare, 'quorinth-host');
  await copyFile(binary('src/quorinth-host'), program);
  await run('chmod', ['755', program]);
  const window = await startTestWindow(t, { title: 'E2E No Models', geometry: kWindowGeometry, text: kSentences[0] });
  const desktop = await desktopEnv(t);
  const host = await startDesktopHost(t, desktop, { program });
  await panelShows(host, kPanel.peerless);
  const { page } = await openReader(t, service, { namespace });
  const failures = [host.waitForNewLine(/Failed to initialize OCR: OcrInit failed$/)];
  await startSession(host, page, window, namespace);
  await within(kStep, 'the first failed initialisation', failures[0], host);
  await page.locator('#ocr-status[data-state="error"]').waitFor({ timeout: kStep });
  assert.equal(await page.getByTestId('ocr-status').innerText(), 'Failed to extract text');
  const init = host.lines.find((l) => l.includes('Initializing OCR with models: '));
  assert.ok(init?.includes(`det=${join(bare, 'models', 'det.onnx')}`), init);
  // Each key frame tries again, and the picture keeps coming.
  await within(kStep, 'a second try at the next key frame', host.waitForNewLine(/Failed to initialize OCR: OcrInit failed$/), host);
  await framesGrow(page, 30);
  assert.equal(host.count(/OCR initialized/), 0);
});

test('without ffmpeg a session ends unconfirmed and the host registers again for the next viewer', { skip: kViewerSkip, timeout: 180_000 }, async (t) => {
  const { namespace, service } = await startWorld(t);
  await storeRefreshToken(t, service);
  const window = await startTestWindow(t, { title: 'E2E No FFmpeg', geometry: kWindowGeometry, text: kSentences[0] });
  const desktop = await desktopEnv(t);
  // Nothing beside the executable and a search path of nothing: no ffmpeg to start.
  desktop.env = { ...desktop.env, PATH: '/nonexistent' };
  const host = await startDesktopHost(t, desktop);
  await panelShows(host, kPanel.peerless);
  const { page } = await openReader(t, service, { namespace });
  const failed = host.waitForNewLine(/Failed to spawn FFmpeg: /);
  const reconnected = host.waitForNewLine(/Connected to ws:\/\/127\.0\.0\.1:8600\/$/);
  await page.locator('#host-state[data-state="present"]').waitFor({ timeout: kStep });
  await page.locator(`.window-item[data-hwnd="${window.hwnd}"]`).click();
  await page.locator('#readiness[data-state="ready"]').waitFor({ timeout: kStep });
  await page.getByTestId('start-stream').click();
  await within(kStep, 'the spawn failure', failed, host);
  await within(kStep, 'the panel to connect again', reconnected, host);
  // Registered again, with the viewer still there: it waits for its offer.
  await page.locator('#host-state[data-state="present"]').waitFor({ timeout: kStep });
  await panelShows(host, kPanel.awaitingOffer);
  assert.equal(host.count(/confirm-webrtc-connection/), 0, 'no confirmation without a stream');
  assert.equal(captureProcess(host.child.pid), undefined);
});

test('a refresh token revoked at the provider leaves the program signed out and running', { skip: !process.env.DISPLAY && 'needs an X display', timeout: 120_000 }, async (t) => {
  const service = await startService(t, { port: kDevPort });
  const refreshToken = await storeRefreshToken(t, service);
  const discovery = await (await fetch(`${service.issuer}.well-known/openid-configuration`)).json();
  const revoked = await fetch(discovery.revocation_endpoint, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ token: refreshToken, token_type_hint: 'refresh_token', client_id: '2HZI0wnm8ng5ErDr4ykIcXb8vFQleEVq' }),
  });
  assert.equal(revoked.status, 200, await revoked.text());

  const desktop = await desktopEnv(t);
  const host = await startDesktopHost(t, desktop);
  const failed = await within(kStep, 'the restore to fail', host.waitForLine(/Failed to refresh access token: /), host);
  assert.match(failed, /Failed to refresh access token: failed to refresh token: /);
  const panel = await panelShows(host, [...kPanel.signedOut, ...kPanel.disconnected]);
  assert.ok(![...panelNodes(panel)].some((n) => n.text === 'Loading...'), JSON.stringify(panel, null, 1));
  assert.equal(host.count(/\[bridge:send\]/), 0, 'no registration without a sign-in');
  host.child.kill('SIGTERM');
  assert.deepEqual(await within(kStep, 'the host to exit', host.exited, host), { code: 0, signal: null });
});
