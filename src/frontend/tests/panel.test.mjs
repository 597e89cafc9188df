// The control panel page in headless Chromium against a scripted host: a fake
// window.quorinth records every call, answers from state the test sets, fails
// the methods the test names and emits events on request. The page's clock is
// Playwright's fake one, paused, so the 1000 ms and 2000 ms rules are driven
// by the test instead of waited for.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readdir, readFile } from 'node:fs/promises';
import { dirname, extname, join, normalize, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const kHere = dirname(fileURLToPath(import.meta.url));
const kDist = resolve(process.env.QUORINTH_FRONTEND_DIST || join(kHere, '..', 'dist'));
const kChromium = process.env.QUORINTH_CHROMIUM || '/usr/bin/chromium';
const kStart = new Date('2030-01-01T00:00:00Z');

const kTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
};

let server;
let origin;
let browser;

before(async () => {
  server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname));
    const file = join(kDist, path === sep ? 'index.html' : path);
    try {
      if (!file.startsWith(kDist + sep)) throw new Error('outside');
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': kTypes[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: kChromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((done) => server?.close(done));
});

// Runs in the page before its own script: the host as the shell would bind it.
function installFakeHost(initial) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const fake = {
    calls: [],
    appState: initial.appState,
    config: initial.config,
    // method -> error text: the call rejects with an Error carrying it.
    failures: {},
    handlers: {},
    count(method) {
      return this.calls.filter((c) => c.method === method).length;
    },
    emit(event, arg) {
      for (const handler of this.handlers[event] ?? []) handler(clone(arg));
    },
  };
  window.__fake = fake;
  window.quorinth = {
    call(method, args) {
      fake.calls.push({ method, args: clone(args) });
      if (Object.hasOwn(fake.failures, method)) return Promise.reject(new Error(fake.failures[method]));
      switch (method) {
        case 'GetAppState':
          return Promise.resolve(clone(fake.appState));
        case 'GetConfig':
          return Promise.resolve(clone(fake.config));
        case 'SetConfig':
          fake.config = clone(args[0]);
          return Promise.resolve(null);
        default:
          return Promise.resolve(null);
      }
    },
    on(event, handler) {
      (fake.handlers[event] ??= []).push(handler);
    },
  };
}

const kConfig = {
  lastUsedWindow: { exePath: '/usr/bin/game', title: 'Game <1>', pid: 4242, hwnd: 77 },
  videoCaptureOptions: {
    encoder: 0, frameRate: 30, displayBorder: 0, captureCursor: 1, maxDimension: 1920, bitRate: '6M', bufSize: '9M',
  },
};

function signedIn(name, extra = {}) {
  return { ConnectionStatus: '', AuthLoading: false, AccessToken: 'token', Profile: { name, picture: '' }, ...extra };
}

/**
 * A fresh page on the built panel with a paused clock, shown once the first
 * state read has been drawn (the profile's name, when signed in, is the mark).
 */
async function openPanel(t, { appState = signedIn('Ada'), config = kConfig, colorScheme = 'dark', storage } = {}) {
  const context = await browser.newContext({ colorScheme });
  t.after(() => context.close());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  t.after(() => assert.deepEqual(errors, [], 'the page threw'));
  if (storage) await page.addInitScript((entries) => Object.entries(entries).forEach(([k, v]) => localStorage.setItem(k, v)), storage);
  await page.addInitScript(installFakeHost, { appState, config });
  await page.clock.install({ time: kStart });
  await page.clock.pauseAt(new Date(kStart.getTime() + 1000));
  await page.goto(`${origin}/index.html`);
  const name = appState?.AccessToken && !appState.AuthLoading ? appState.Profile?.name : '';
  if (name) await page.getByTestId('user-name').filter({ hasText: name }).waitFor();
  return page;
}

const fake = (page) => ({
  count: (method) => page.evaluate((m) => window.__fake.count(m), method),
  calls: (method) => page.evaluate((m) => window.__fake.calls.filter((c) => c.method === m), method),
  emit: (event, arg) => page.evaluate(([e, a]) => window.__fake.emit(e, a), [event, arg]),
  set: (key, value) => page.evaluate(([k, v]) => { window.__fake[k] = v; }, [key, value]),
  fail: (method, text) => page.evaluate(([m, e]) => { window.__fake.failures[m] = e; }, [method, text]),
});

// Changes what the host reports and lets the periodic read pick it up.
async function nextRead(page, appState) {
  await fake(page).set('appState', appState);
  await page.clock.runFor(2000);
  await page.getByTestId('user-name').filter({ hasText: appState.Profile.name }).waitFor();
}

function toast(page, title) {
  return page.getByTestId('toast').filter({ has: page.getByTestId('toast-title').getByText(title, { exact: true }) });
}

async function toastShown(page, kind, title, description) {
  const item = toast(page, title);
  await item.waitFor();
  assert.equal(await item.getAttribute('data-kind'), kind, `kind of "${title}"`);
  const desc = item.getByTestId('toast-description');
  assert.equal(await desc.count() ? await desc.textContent() : null, description ?? null, `description of "${title}"`);
}

async function noToasts(page) {
  assert.deepEqual(await page.getByTestId('toast-title').allTextContents(), []);
}

const button = (page, name) => page.getByRole('button', { name, exact: true });

describe('connection card', () => {
  test('dots and the button follow the connection status; the state is read every 2000 ms', async (t) => {
    const page = await openPanel(t);
    const rows = [
      { status: undefined, bridge: 'gray', reader: 'gray', button: 'Connect' },
      { status: '', bridge: 'gray', reader: 'gray', button: 'Connect' },
      { status: 'Disconnected', bridge: 'gray', reader: 'gray', button: 'Connect' },
      { status: 'Peerless', bridge: 'green', reader: 'gray', button: null },
      { status: 'AwaitingOffer', bridge: 'green', reader: 'yellow', button: 'Disconnect' },
      { status: 'TrickleICE', bridge: 'green', reader: 'yellow', button: null },
      { status: 'Connected', bridge: 'gray', reader: 'green', button: 'Disconnect' },
    ];
    const words = { gray: 'not connected', yellow: 'connecting', green: 'connected' };
    const readsAtStart = await fake(page).count('GetAppState');
    assert.equal(readsAtStart, 1);
    for (const [i, row] of rows.entries()) {
      const state = signedIn(`case ${i}`);
      if (row.status === undefined) delete state.ConnectionStatus;
      else state.ConnectionStatus = row.status;
      await nextRead(page, state);
      const seen = {
        bridge: await page.getByTestId('status-bridge').getAttribute('data-color'),
        reader: await page.getByTestId('status-reader').getAttribute('data-color'),
        bridgeText: await page.getByTestId('status-bridge').textContent(),
        readerText: await page.getByTestId('status-reader').textContent(),
        connect: await button(page, 'Connect').count(),
        disconnect: await button(page, 'Disconnect').count(),
        reader: await button(page, 'Open Reader in Browser').count(),
      };
      assert.deepEqual(seen, {
        bridge: row.bridge,
        reader: row.reader,
        bridgeText: `Bridge: ${words[row.bridge]}`,
        readerText: `Reader: ${words[row.reader]}`,
        connect: row.button === 'Connect' ? 1 : 0,
        disconnect: row.button === 'Disconnect' ? 1 : 0,
        reader: 1,
      }, `status ${JSON.stringify(row.status)}`);
      assert.equal(await fake(page).count('GetAppState'), readsAtStart + i + 1, 'one read per 2000 ms');
    }
  });

  test('"Connect" twice within a second connects once', async (t) => {
    const page = await openPanel(t);
    const connects = () => fake(page).count('ConnectToWebRTCSignalingServer');
    await button(page, 'Connect').click();
    assert.equal(await connects(), 1);
    assert.equal(await fake(page).count('RegisterAsWebRTCHost'), 1);
    await button(page, 'Connect').click();
    await page.clock.runFor(1000);
    await button(page, 'Connect').click();
    assert.equal(await connects(), 1, 'presses within 1000 ms do nothing');
    await page.clock.runFor(1);
    await button(page, 'Connect').click();
    assert.equal(await connects(), 2);
    await noToasts(page);
  });

  test('a failed connect shows the host\'s error, registers nothing and re-reads the state', async (t) => {
    const page = await openPanel(t);
    await fake(page).fail('ConnectToWebRTCSignalingServer', 'dial tcp: connection refused');
    const reads = await fake(page).count('GetAppState');
    await button(page, 'Connect').click();
    await toastShown(page, 'error', 'Failed to connect: dial tcp: connection refused');
    assert.equal(await fake(page).count('RegisterAsWebRTCHost'), 0);
    assert.equal(await fake(page).count('GetAppState'), reads + 1);
  });

  test('"state_changed" 0 connects again unless a connect was tried within a second; every value re-reads', async (t) => {
    const page = await openPanel(t);
    const counts = async () => ({
      connect: await fake(page).count('ConnectToWebRTCSignalingServer'),
      register: await fake(page).count('RegisterAsWebRTCHost'),
      reads: await fake(page).count('GetAppState'),
    });
    const steps = [
      { arg: 2, connects: 0 },
      { arg: null, connects: 0 },
      { arg: 0, connects: 1 },
      { arg: 0, connects: 0 }, // the guard: no time has passed
      { arg: 0, connects: 1, after: 1001 },
    ];
    for (const step of steps) {
      if (step.after) await page.clock.runFor(step.after);
      const before = await counts();
      await fake(page).emit('state_changed', step.arg);
      const now = await counts();
      // A connect re-reads at its end, and the handler re-reads after it.
      assert.deepEqual(now, {
        connect: before.connect + step.connects,
        register: before.register + step.connects,
        reads: before.reads + 1 + step.connects,
      }, `state_changed ${step.arg}`);
    }
    await noToasts(page);
  });
});

describe('host events', () => {
  test('orchestrator errors show their toast and re-read the state', async (t) => {
    const page = await openPanel(t);
    const rows = [
      { error: { code: 'register_host_error', error: 'unexpected "aud" claim value' },
        title: 'Could not authenticate with the bridge', description: 'Please login again.' },
      { error: { code: 'register_host_error', error: 'accessToken is required' },
        title: 'You must be logged in to connect.' },
      { error: { code: 'register_host_error', error: 'host already registered' },
        title: 'Error: register_host_error', description: 'host already registered' },
      { error: { code: 'signaling_lost', error: 'unexpected "aud" claim value' },
        title: 'Error: signaling_lost', description: 'unexpected "aud" claim value' },
    ];
    for (const row of rows) {
      const reads = await fake(page).count('GetAppState');
      await fake(page).emit('connection_orchestrator_error', row.error);
      await toastShown(page, 'error', row.title, row.description);
      assert.equal(await fake(page).count('GetAppState'), reads + 1, row.title);
      await toast(page, row.title).getByRole('button', { name: 'Dismiss notification' }).click();
      await toast(page, row.title).waitFor({ state: 'detached' });
    }
  });

  test('"auth_complete" success says so and connects; an error shows its code', async (t) => {
    const page = await openPanel(t, { appState: { ConnectionStatus: '', AuthLoading: false, AccessToken: '', Profile: {} } });
    await button(page, 'Login').waitFor();

    await fake(page).emit('auth_complete', { status: 'error', error: 'auth_state_mismatch' });
    await toastShown(page, 'error', 'Failed to login: auth_state_mismatch');
    assert.equal(await fake(page).count('ConnectToWebRTCSignalingServer'), 0);

    const reads = await fake(page).count('GetAppState');
    await fake(page).set('appState', signedIn('Grace'));
    await fake(page).emit('auth_complete', { status: 'success' });
    await toastShown(page, 'success', 'Logged in!');
    await page.getByTestId('user-name').filter({ hasText: 'Grace' }).waitFor();
    assert.equal(await fake(page).count('ConnectToWebRTCSignalingServer'), 1);
    assert.equal(await fake(page).count('RegisterAsWebRTCHost'), 1);
    // The handler's own read and the one at the end of the connect.
    assert.equal(await fake(page).count('GetAppState'), reads + 2);
  });
});

describe('buttons', () => {
  // Each button with its host method succeeding and failing: a failure shows
  // nothing and skips the follow-up.
  const rows = [
    { label: 'Login', method: 'Login', signedIn: false, toast: 'Login page opened in browser', rereads: false },
    { label: 'Logout', method: 'Logout', signedIn: true, toast: null, rereads: true },
    { label: 'Disconnect', method: 'Disconnect', signedIn: true, status: 'Connected', toast: null, rereads: false },
    { label: 'Open Reader in Browser', method: 'OpenReaderInBrowser', signedIn: true, toast: 'Reader opened in browser', rereads: false },
  ];
  for (const row of rows) {
    for (const fails of [false, true]) {
      test(`"${row.label}" ${fails ? 'fails quietly' : 'succeeds'}`, async (t) => {
        const appState = row.signedIn
          ? signedIn('Ada', { ConnectionStatus: row.status ?? '' })
          : { ConnectionStatus: '', AuthLoading: false, AccessToken: '', Profile: {} };
        const page = await openPanel(t, { appState });
        if (fails) await fake(page).fail(row.method, 'no browser');
        const reads = await fake(page).count('GetAppState');
        await button(page, row.label).click();
        assert.equal(await fake(page).count(row.method), 1);
        if (row.toast && !fails) await toastShown(page, 'info', row.toast);
        else await noToasts(page);
        assert.equal(await fake(page).count('GetAppState'), reads + (row.rereads && !fails ? 1 : 0));
      });
    }
  }
});

describe('user card', () => {
  test('shows loading, the login button, or the user with an avatar', async (t) => {
    const page = await openPanel(t, { appState: { ConnectionStatus: '', AuthLoading: true, AccessToken: '', Profile: {} } });
    await page.getByText('Loading...', { exact: true }).waitFor();
    assert.equal(await button(page, 'Login').count(), 0);

    const picture = "data:image/svg+xml,<svg xmlns='http://www.w3.org/2000/svg' width='8' height='8'><rect width='8' height='8' fill='red'/></svg>";
    const rows = [
      { profile: { name: 'Ada', picture: '' }, alt: 'Ada', shown: 'avatar-default' },
      { profile: { name: 'Bea', picture: `${origin}/no-such-picture.png` }, alt: 'Bea', shown: 'avatar-default' },
      { profile: { name: 'Cy', picture }, alt: 'Cy', shown: 'avatar-picture' },
      { profile: { name: '', picture: '' }, alt: 'User profile', shown: 'avatar-default' },
    ];
    for (const row of rows) {
      await fake(page).set('appState', { ConnectionStatus: '', AuthLoading: false, AccessToken: 'token', Profile: row.profile });
      await page.clock.runFor(2000);
      const avatar = page.getByRole('img', { name: row.alt, exact: true });
      await page.getByTestId(row.shown).and(avatar).waitFor();
      if (row.shown === 'avatar-picture') await avatar.evaluate((img) => img.decode());
      assert.equal(await page.getByTestId('user-name').textContent(), row.profile.name);
      assert.equal(await button(page, 'Logout').count(), 1);
    }
  });
});

describe('video encoder', () => {
  const rows = [
    { name: 'a choice while connected is saved and noticed', status: 'Connected', choose: 'AMF', encoder: 2,
      notice: true },
    { name: 'a choice by keyboard while not connected is saved quietly', status: 'Peerless', keyboard: true,
      encoder: 1, notice: false },
    { name: 'a failed save shows nothing and reads nothing', status: 'Connected', choose: 'NVENC', encoder: 1,
      fails: true },
  ];
  for (const row of rows) {
    test(row.name, async (t) => {
      const page = await openPanel(t, { appState: signedIn('Ada', { ConnectionStatus: row.status }) });
      const radio = (title) => page.getByRole('radio', { name: title });
      await radio('libx264').and(page.locator(':checked')).waitFor();
      if (row.fails) await fake(page).fail('SetConfig', 'could not write config file: read-only file system');
      const configReads = await fake(page).count('GetConfig');
      if (row.keyboard) {
        await radio('libx264').focus();
        await page.keyboard.press('ArrowDown');
      } else {
        await radio(row.choose).click();
      }
      const saved = await fake(page).calls('SetConfig');
      const expected = { ...kConfig, videoCaptureOptions: { ...kConfig.videoCaptureOptions, encoder: row.encoder } };
      assert.deepEqual(saved.map((c) => c.args), [[expected]]);
      if (row.fails) {
        await radio('libx264').and(page.locator(':checked')).waitFor();
        await noToasts(page);
        assert.equal(await fake(page).count('GetConfig'), configReads);
        return;
      }
      const title = ['libx264', 'NVENC', 'AMF'][row.encoder];
      await radio(title).and(page.locator(':checked')).waitFor();
      assert.equal(await fake(page).count('GetConfig'), configReads + 1);
      if (row.notice) await toastShown(page, 'success', 'Changes will take effect on the next connection.');
      else await noToasts(page);
    });
  }
});

describe('page', () => {
  test('theme: dark by default, a stored choice wins, "system" follows the desktop', async (t) => {
    const rows = [
      { stored: undefined, scheme: 'light', theme: 'dark' },
      { stored: 'light', scheme: 'dark', theme: 'light' },
      { stored: 'dark', scheme: 'light', theme: 'dark' },
      { stored: 'system', scheme: 'light', theme: 'light' },
      { stored: 'system', scheme: 'dark', theme: 'dark' },
      { stored: 'sepia', scheme: 'light', theme: 'dark' },
    ];
    // Toasts take the desktop's scheme whatever the page's theme is.
    const toastColours = { light: new Set(), dark: new Set() };
    for (const row of rows) {
      const page = await openPanel(t, {
        colorScheme: row.scheme,
        storage: row.stored === undefined ? undefined : { 'quorinth-theme': row.stored },
      });
      await fake(page).emit('connection_orchestrator_error', { code: 'x', error: 'y' });
      const seen = await page.evaluate(() => ({
        classes: document.documentElement.className,
        background: getComputedStyle(document.body).backgroundColor,
        toast: getComputedStyle(document.querySelector('[data-testid=toast]')).backgroundColor,
      }));
      assert.equal(seen.classes, row.theme, JSON.stringify(row));
      if (row.theme === 'dark') assert.equal(seen.background, 'rgb(27, 38, 54)');
      else assert.notEqual(seen.background, 'rgb(27, 38, 54)');
      toastColours[row.scheme].add(seen.toast);
    }
    assert.equal(toastColours.light.size, 1);
    assert.equal(toastColours.dark.size, 1);
    assert.notDeepEqual([...toastColours.light], [...toastColours.dark]);
  });

  test('the build is one document, one script, one style sheet and two fonts, loaded by relative URLs', async (t) => {
    const files = (await readdir(kDist, { recursive: true, withFileTypes: true }))
      .filter((e) => e.isFile())
      .map((e) => relative(kDist, join(e.parentPath ?? e.path, e.name)).split(sep).join('/'))
      .sort();
    const kinds = files.map((f) => extname(f));
    assert.deepEqual(kinds.sort(), ['.css', '.html', '.js', '.woff2', '.woff2'], files.join(', '));
    const page = await openPanel(t);
    assert.equal(await page.title(), 'quorinth-host');
    assert.equal(await page.locator('#app').count(), 1);
    const fonts = await page.evaluate(async () => {
      await document.fonts.load('16px "Outfit Variable"', 'Ąa');
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family);
    });
    assert.deepEqual(fonts, ['Outfit Variable', 'Outfit Variable']);
  });
});
