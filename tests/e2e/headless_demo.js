// The headless demonstration: inside the private desktop of scripts/with-desktop,
// the real quorinth-host (dev build) signs in through the provider's login form
// and a remote viewer (the Reader in headless Chromium, in a network namespace
// of its own when we are root) watches, hears, types into and reads a demo
// window. Everything it starts is stopped before it returns; what the viewer got
// is left in the output folder.
import { rm, mkdir, writeFile } from 'node:fs/promises';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import {
  audioStatsWhen, binary, childProcesses, desktopEnv, fileLines, followOcrReplies, forwardLoopbackPort, installTimecodeProbe,
  kChromium, kChromiumArgs, kDevPort, openReader, playTone, readPanel, scope, startProcess, startService, startStream,
  startTestWindow, timecodeAge, viewerNamespace, within,
} from './harness.js';

const run = promisify(execFile);

const kOrigin = `http://127.0.0.1:${kDevPort}`;
// Every wait below ends on an event; this only bounds a hang.
const kStep = 30_000;

const kWindowTitle = 'Quorinth demo window';
// Xvfb has no window manager: quorinth-host's panel (480x640) sits in the
// middle of the 1920x1080 screen, and the capture would show it over any part
// of the demo window it covers. The demo window keeps to the right of it.
const kWindowWidth = 704;
const kWindowGeometry = `${kWindowWidth}x528+1212+40`;
// As bench/latency paints it: far faster than any capture rate, so a captured
// frame never shows a code much older than the capture itself.
const kTimecodeFps = 250;
// The window's text line: the first is there from the start, each later one
// replaces it and is timed until the viewer reads it.
const kTexts = ['Welcome to level 1 with 42 coins', 'Level 2 has 17 gems', 'Level 3 found 5 keys', 'Game saved at 9 pm'];
// Typed in the Reader. Its last key comes once only, so its release in the
// window says that all keys have arrived.
const kTyped = 'hello demo 42';
const kToneLevel = 0.1;

// Keysym names the test window reports for what kTyped can hold.
const kKeysymText = { space: ' ' };
const keysymToText = (name) => (name.length === 1 ? name : kKeysymText[name] ?? `<${name}>`);

// The host's "OCR extracted N text blocks in D" line, D as its log writes
// durations ("850.2ms", "1.5s", "12µs"): D in ms, or null for other lines.
const kUnitMs = { 'µs': 1e-3, ms: 1, s: 1000 };
function recognitionMs(line) {
  const m = /OCR extracted \d+ text blocks in ([\d.]+)(µs|ms|s)$/.exec(line);
  return m ? Number(m[1]) * kUnitMs[m[2]] : null;
}

const median = (values) => {
  const sorted = values.filter((v) => v !== null && Number.isFinite(v)).sort((a, b) => a - b);
  return sorted.length === 0 ? null : sorted[Math.floor((sorted.length - 1) / 2)];
};

/**
 * Runs the demonstration and writes its results to `outDir`. Resolves with the
 * figures; rejects with a message that says what did not happen.
 */
export async function runHeadlessDemo({ outDir, verbose = false, owner = scope(), say = console.log }) {
  if (!process.env.DISPLAY) {
    throw new Error('the headless demo needs the private desktop of scripts/with-desktop (DISPLAY is not set)');
  }
  await mkdir(outDir, { recursive: true });
  // A failed run must not leave the figures of an earlier one looking fresh.
  for (const name of ['viewer.png', 'host.log', 'figures.json']) await rm(join(outDir, name), { force: true });

  const state = { host: null, second: null, page: null };
  let figures = null;
  let failure = null;
  try {
    figures = await demonstrate(owner, state, { outDir, verbose, say });
  } catch (err) {
    failure = err;
    // What the viewer showed when it went wrong.
    if (state.page) await state.page.screenshot({ path: join(outDir, 'viewer.png') }).catch(() => {});
  }
  try {
    await stopAll(owner, state, outDir);
  } catch (err) {
    failure = failure ? new Error(`${failure.message}\nand while stopping: ${err.message}`) : err;
  }
  if (failure) throw failure;
  return figures;
}

async function demonstrate(owner, state, { outDir, verbose, say }) {
  // A viewer on another PC is what the product is for: as root it gets a
  // network namespace of its own, joined to ours by a veth link.
  const asRoot = process.getuid() === 0;
  const namespace = asRoot ? await viewerNamespace(owner) : null;
  if (!namespace) {
    say('Note: not root, so the viewer runs beside the host instead of in a network namespace of its own; '
      + 'the host then treats it as a viewer on the same machine and sends no sound.');
  }
  const service = await startService(owner, {
    port: kDevPort,
    // The host's settings name 127.0.0.1: it comes first, so it names the origin.
    bindHost: namespace ? `127.0.0.1,${namespace.hostAddress}` : '',
    // The real sign-in only: no token hook.
    env: { QUORINTH_SERVICE_TEST_HOOKS: '0' },
  });
  if (namespace) await forwardLoopbackPort(owner, namespace, kDevPort);
  say(`Reference service: ${kOrigin} (the dev build's settings)`);

  const demoWindow = await startTestWindow(owner, {
    title: kWindowTitle, geometry: kWindowGeometry, timecode: kTimecodeFps, text: kTexts[0],
  });
  const sound = Boolean(process.env.PULSE_SERVER);
  if (sound) playTone(owner, { frequency: 440, amplitude: 0.3 });
  else say('Note: no private sound server (scripts/with-desktop starts one), so no tone plays.');
  say(`Demo window "${kWindowTitle}" (${kWindowGeometry}) is up${sound ? ', a 440 Hz tone plays on the default sink' : ''}.`);

  const signIn = await signInHost(owner, state, { verbose });
  say('quorinth-host signed in through the login form and registered with the signaling server.');

  const { page, pageErrors } = await openReader(owner, service, { namespace, viewport: { width: 1280, height: 900 } });
  state.page = page;
  const replies = await followOcrReplies(page);
  const firstText = replies.showing(kTexts[0]);
  await startStream(page, state.host, demoWindow, kStep);
  await page.waitForFunction(() => document.getElementById('video')?.videoWidth > 0, null, { timeout: kStep });
  say(`Viewer${namespace ? ` in network namespace ${namespace.name} (${namespace.viewerAddress})` : ' on this machine'} `
    + 'signed in, picked the demo window and is watching it.');

  // A short glass-to-glass sample while the rest runs: a demo figure only;
  // bench/latency is the benchmark.
  await page.evaluate(installTimecodeProbe, kWindowWidth);

  const audio = namespace && sound
    ? await audioStatsWhen(page, state.host, { level: kToneLevel, ms: kStep })
    : null;

  await within(kStep, `a text reply showing "${kTexts[0]}"`, firstText, state.host);
  const ocrSamplesMs = [];
  for (const text of kTexts.slice(1)) ocrSamplesMs.push(await timeTextChange(replies, state.host, demoWindow, text));

  const inputEcho = await typeInReader(page, state.host, demoWindow, kTyped);

  const probe = await page.evaluate(() => {
    window.latencyProbe.running = false;
    return { samples: window.latencyProbe.samples, unreadable: window.latencyProbe.unreadable };
  });
  const ages = probe.samples.map((s) => (s.display === null ? null : timecodeAge(s.display, s.code)));

  const ocrText = (await page.getByTestId('ocr-block').allTextContents()).join('\n');
  await page.screenshot({ path: join(outDir, 'viewer.png') });
  const stats = await page.evaluate(() => window.readerStats());
  await hangUp(page, state.host);
  if (pageErrors.length > 0) throw new Error(`the Reader page failed: ${pageErrors.join('; ')}`);
  for (const line of [...state.host.lines, ...state.second.lines]) {
    if (line.includes(signIn.code)) throw new Error('the sign-in code reached the host\'s output');
  }

  const figures = {
    viewer: namespace ? 'network namespace' : 'loopback',
    framesDecoded: stats.video.framesDecoded,
    frameWidth: stats.video.frameWidth,
    frameHeight: stats.video.frameHeight,
    audioLevel: audio ? audio.audioLevel : (stats.audio?.audioLevel ?? 0),
    ocrText,
    typed: kTyped,
    inputEcho,
    glassToGlassMedianMs: median(ages),
    glassToGlassFrames: ages.filter((a) => a !== null).length,
    ocrMs: median(ocrSamplesMs),
    ocrSamplesMs,
    hostRecognitionMedianMs: median(state.host.lines.map(recognitionMs)),
    notes: {
      glassToGlassMedianMs: 'demo figure from a few seconds of stream: the window paints the wall-clock time as a block '
        + 'code, the viewer reads it from every frame it presents and compares it with the expected display time; '
        + 'bench/latency is the benchmark',
      ocrMs: `median over ${ocrSamplesMs.length} changes of the window's text, from the window's answer that it has `
        + 'painted the new text to the viewer receiving a reply on its "ocr" channel that shows it (within a tenth of '
        + 'its characters); includes the wait for the next key frame; bench/freshness is the benchmark',
      hostRecognitionMedianMs: 'the host\'s own time per recognition of a key frame, as its log reports it (a part of ocrMs)',
      audioLevel: audio
        ? 'the viewer\'s level of what it receives (0 to 1) once the 440 Hz tone of amplitude 0.3 was heard'
        : 'no sound was sent: the viewer ran on this machine or no private sound server ran',
    },
  };
  await writeFile(join(outDir, 'figures.json'), `${JSON.stringify(figures, null, 2)}\n`);
  return figures;
}

/**
 * Starts quorinth-host signed out, presses its Login button (through the
 * accessibility bus, as a screen reader would), signs in on the login page it
 * opened, and hands the callback to a second start of the program. Resolves
 * once the host has registered; with the callback's code, which no output may
 * show.
 */
async function signInHost(owner, state, { verbose }) {
  const { env, opened } = await desktopEnv(owner, 'quorinth-demo-host-');
  const host = startProcess(owner, 'quorinth-host', binary('src/quorinth-host'), [], { env }, { echo: verbose });
  state.host = host;
  // What the sign-in stores; with-desktop's keyring goes at its end anyway,
  // but a run inside a longer session must not leave it there.
  owner.after(async () => {
    const drop = startProcess(owner, 'keyring', binary('tests/fixtures/quorinth_store_secret'), ['--delete', 'Quorinth', 'default_user']);
    await drop.exited;
  });
  await within(kStep, 'quorinth-host to show its control panel', host.waitForLine(/Control panel shown/), host);
  await within(kStep, 'quorinth-host to start signed out (it needs an empty keyring: run the demo under scripts/with-desktop)',
    host.waitForLine(/Failed to refresh access token: secret not found in keyring/), host);

  const loginUrl = fileLines(opened, (lines) => lines.some((l) => l.startsWith(`${kOrigin}/oidc/auth?`)));
  const pressed = await readPanel(host.child.pid, {
    until: [{ role: 'push button', name: 'Login' }],
    press: { role: 'push button', name: 'Login' },
    timeout: kStep / 1000,
  });
  if (!pressed.pressed?.done) throw new Error(`the Login button did not take the press: ${JSON.stringify(pressed.pressed)}`);
  const url = (await within(kStep, 'quorinth-host to open its login page in the browser', loginUrl, host))
    .find((l) => l.startsWith(`${kOrigin}/oidc/auth?`));

  // The user's browser on the host's machine: it signs in on the provider's
  // form, which sends it on to quorinth://auth/callback. A browser would
  // start the program with that URL; we take it from the redirect.
  const browser = await chromium.launch({ executablePath: kChromium, headless: true, args: ['--headless', ...kChromiumArgs] });
  let location;
  try {
    const page = await browser.newPage();
    const redirect = page.waitForResponse((r) => (r.headers().location ?? '').startsWith('quorinth://'), { timeout: kStep });
    redirect.catch(() => {});
    await page.goto(url);
    await page.getByTestId('login-username').fill('dev');
    await page.getByTestId('login-password').fill('dev');
    await page.getByTestId('login-submit').click();
    location = (await redirect).headers().location;
  } finally {
    await browser.close();
  }
  const code = new URL(location).searchParams.get('code');
  if (!location.startsWith('quorinth://auth/callback?') || !code) {
    throw new Error('the provider did not send the browser on to quorinth://auth/callback with a code');
  }

  const registered = host.waitForNewLine(/\[bridge:recv\].*"ok":true/);
  const loggedIn = host.waitForNewLine(/Login successful!/);
  const second = startProcess(owner, 'quorinth-host (second start)', binary('src/quorinth-host'), [location], { env });
  state.second = second;
  const ended = await within(kStep, 'the second start to hand the callback over and end', second.exited, second);
  if (ended.code !== 0) throw new Error(`the second start of quorinth-host ended with ${ended.code ?? ended.signal}`);
  await within(kStep, 'quorinth-host to sign in with the handed-over callback', loggedIn, host);
  await within(kStep, 'quorinth-host to register with the signaling server', registered, host);
  return { code };
}

/**
 * Changes the window's text and times it until the viewer reads it: from the
 * window's answer that the server has the paint to the viewer's reply that
 * shows the new text, both on this machine's wall clock.
 */
async function timeTextChange(replies, host, demoWindow, text) {
  const seen = replies.showing(text);
  const shown = demoWindow.waitForNewLine(/^text shown$/).then(() => Date.now());
  demoWindow.write(`text ${text}\n`);
  const shownAt = await within(kStep, 'the demo window to paint its new text', shown, demoWindow);
  return (await within(kStep, `a text reply showing "${text}"`, seen, host)) - shownAt;
}

/**
 * Types `text` on the Reader's stage, which sends each key over the "input"
 * channel; resolves with what the window reports receiving, as text.
 */
async function typeInReader(page, host, demoWindow, text) {
  const from = demoWindow.lines.length;
  const lastKey = text.at(-1) === ' ' ? 'space' : text.at(-1);
  const done = demoWindow.waitForNewLine(new RegExp(`^key release ${lastKey}$`));
  await page.getByTestId('stage').focus();
  await page.keyboard.type(text);
  await within(kStep, `the window to receive the keys of "${text}"`, done, host);
  return demoWindow.lines.slice(from)
    .map((line) => /^key press (\S+)$/.exec(line)?.[1])
    .filter(Boolean)
    .map(keysymToText)
    .join('');
}

/** Hangs up from the Reader; resolves once the host has ended the session. */
async function hangUp(page, host) {
  const received = host.waitForNewLine(/\[control:recv\] hang-up/);
  await page.getByTestId('hang-up').click();
  await within(kStep, 'the host to read the hang-up', received, host);
  await page.locator('#session-end[data-state="viewer-hang-up"]').waitFor({ timeout: kStep });
}

/**
 * Stops everything, saves the host's output, and checks that nothing is left:
 * no child process of ours, no namespace of ours. Throws when something is.
 */
async function stopAll(owner, state, outDir) {
  await owner.close();
  if (state.host) {
    const parts = [...state.host.lines];
    if (state.second) parts.push('----- second start (the sign-in callback handed over) -----', ...state.second.lines);
    await writeFile(join(outDir, 'host.log'), `${parts.join('\n')}\n`);
  }
  const left = childProcesses(process.pid).filter((c) => c.state !== 'Z');
  const { stdout } = await run('ip', ['netns', 'list']).catch(() => ({ stdout: '' }));
  const namespaces = stdout.split('\n').map((l) => l.split(' ')[0]).filter((n) => n.startsWith(`qe2e-${process.pid}-`));
  if (left.length > 0 || namespaces.length > 0) {
    throw new Error(`left behind after the demo: processes ${JSON.stringify(left)}, namespaces ${JSON.stringify(namespaces)}`);
  }
  if (state.host) {
    const exit = await state.host.exited;
    if (exit.code !== 0) throw new Error(`quorinth-host ended with ${exit.code ?? exit.signal} when asked to stop`);
  }
}
