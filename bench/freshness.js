// Text freshness: how long after a new line of text appears in a window its
// recognised text reaches the viewer. quorinth-devhost streams a 1280x720 test
// window (libx264, the built-in arguments) to the Reader in headless Chromium,
// in a network namespace of its own, with the "ocr" channel open; every
// --interval seconds the window paints another line, and the page reports each
// reply on the "ocr" channel. A change is seen when a reply holds a block whose
// text matches the new line (within a tenth of its characters, spaces and case
// aside); a change the viewer has not seen by the next one is missed.
// With --keyint N the stream is started once with the built-in arguments, and
// then again with the same command line plus "-g N" (a key frame every N
// frames), given to the host as its ffmpeg_args.json override file for the
// run and removed afterwards.
//   node bench/freshness.js [--changes 10] [--interval 6] [--fps 30] [--keyint N] [--json FILE] [--verbose]
// Needs DISPLAY (bench/freshness starts a private Xvfb) and root for the namespace.
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { parseArgs } from 'node:util';
import { dirname, join } from 'node:path';
import {
  binary, childProcesses, openReader, scope, startHost, startService, startStream, startTestWindow, viewerNamespace, within,
} from '../tests/e2e/harness.js';
import { currentCommit, loadText, summary } from './common.js';

const { values: opts } = parseArgs({
  options: {
    changes: { type: 'string', default: '10' },
    interval: { type: 'string', default: '6' },
    fps: { type: 'string', default: '30' },
    keyint: { type: 'string' },
    json: { type: 'string' },
    verbose: { type: 'boolean', default: false },
  },
});

// Guards against hangs only; every wait ends on an event.
const kStep = 30_000;
// Lines of the kind a window shows, each unlike the others.
const kLines = [
  'Quarterly report ready for review',
  'Press Start to continue the game',
  'Level 7 unlocked with three stars',
  'The server restarts in 5 minutes',
  'Inventory holds 12 potions and 4 keys',
  'Meeting moved to Thursday at noon',
  'Download complete with 248 files',
  'Round 9 ends with 1520 points',
  'Battery low please connect the charger',
  'New message from the support desk',
  'Weather tomorrow is cloudy and mild',
  'Backup finished without any errors',
];

const normal = (text) => text.replace(/\s+/g, '').toLowerCase();

function distance(a, b) {
  let previous = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const row = [i];
    for (let j = 1; j <= b.length; j++) {
      row[j] = Math.min(previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    previous = row;
  }
  return previous[b.length];
}

const shows = (texts, line) => texts.some((text) => distance(normal(text), normal(line)) <= normal(line).length / 10);

const commit = currentCommit();

const owner = scope();
try {
  console.log(`commit ${commit}, load average at the start: ${loadText()}`);
  const namespace = await viewerNamespace(owner);
  const service = await startService(owner, { bindHost: `${namespace.hostAddress},127.0.0.1` });
  const win = await startTestWindow(owner, { title: 'Freshness', geometry: '1280x720+0+0', text: kLines[0] });
  const host = await startHost(owner, service, {
    videoCaptureOptions: { encoder: 0, frameRate: Number(opts.fps), maxDimension: 1280 }, echo: opts.verbose,
  });
  const { page } = await openReader(owner, service, { namespace });

  // Every reply, with the time it reached the page, goes to whoever waits.
  let onReply = () => {};
  await page.exposeFunction('freshnessReply', (at, texts) => onReply(at, texts));
  await page.evaluate(() => window.addEventListener('reader-ocr',
    (event) => window.freshnessReply(Date.now(), event.detail)));
  const nextShowing = (line) => new Promise((resolve) => {
    onReply = (at, texts) => {
      if (opts.verbose) console.log(`reply at ${at}: ${JSON.stringify(texts)}`);
      if (shows(texts, line)) resolve(at);
    };
  });

  const first = nextShowing(kLines[0]);
  await startStream(page, host, win, kStep);
  await within(kStep, 'the first text at the viewer', first, host);
  let overrideArgs = null;
  if (opts.keyint) {
    const ffmpeg = childProcesses(host.child.pid).find((c) => c.comm === 'ffmpeg'
      && readFileSync(`/proc/${c.pid}/cmdline`, 'utf8').includes('x11grab'));
    if (!ffmpeg) throw new Error('the host runs no capture ffmpeg');
    overrideArgs = readFileSync(`/proc/${ffmpeg.pid}/cmdline`, 'utf8').split('\0').slice(1, -1);
    const output = overrideArgs.lastIndexOf('-f');
    if (output < 0) throw new Error(`no output format in ${overrideArgs.join(' ')}`);
    overrideArgs.splice(output, 0, '-g', opts.keyint);
    const file = join(dirname(binary('src/devhost/quorinth-devhost')), 'ffmpeg_args.json');
    writeFileSync(file, JSON.stringify(overrideArgs));
    owner.after(() => rmSync(file, { force: true }));
    const registered = host.waitForNewLine(/Bridge status: Peerless/);
    await page.getByTestId('hang-up').click();
    await within(kStep, 'the host to register again', registered, host);
    await page.locator('#session-end[data-state="viewer-hang-up"]').waitFor({ timeout: kStep });
    const again = nextShowing(kLines[0]);
    await page.getByTestId('check-readiness').click();
    await page.locator('#readiness[data-state="ready"]').waitFor({ timeout: kStep });
    const connected = host.waitForNewLine(/OnConnectionStateChange: PeerConnectionStateConnected/);
    await page.getByTestId('start-stream').click();
    await within(kStep, 'the host\'s peer connection to connect', connected, host);
    await within(kStep, 'the first text at the viewer', again, host);
    console.log(`ffmpeg started with the override: ${overrideArgs.join(' ')}`);
  }

  const intervalMs = Number(opts.interval) * 1000;
  const ages = [];
  const changes = [];
  for (let i = 1; i <= Number(opts.changes); i++) {
    const line = kLines[i % kLines.length];
    const seen = nextShowing(line);
    const shown = win.waitForNewLine(/^text shown$/);
    win.write(`text ${line}\n`);
    await within(kStep, 'the window to paint the line', shown, host);
    const paintedAt = Date.now();
    // The next change comes at the interval whether or not this one was seen.
    let timer;
    const next = new Promise((resolve) => { timer = setTimeout(resolve, intervalMs, null); });
    const seenAt = await Promise.race([seen, next]);
    clearTimeout(timer);
    const age = seenAt === null ? null : seenAt - paintedAt;
    changes.push({ line, age });
    console.log(`${line}: ${age === null ? 'missed' : `${age} ms`}`);
    if (age !== null) {
      ages.push(age);
      await new Promise((resolve) => { setTimeout(resolve, Math.max(0, intervalMs - age)); });
    }
  }
  const result = { commit, fps: Number(opts.fps), keyint: opts.keyint ? Number(opts.keyint) : null,
    override: overrideArgs, interval: Number(opts.interval), freshness: summary(ages),
    missed: changes.filter((c) => c.age === null).length, changes, load: loadavg() };
  const s = result.freshness;
  console.log(`new line -> its text at the viewer: median ${s.median} ms, p95 ${s.p95} ms, min ${s.min} ms, `
    + `max ${s.max} ms (${s.n} seen, ${result.missed} missed)`);
  console.log(`load average at the end: ${loadText()}`);
  if (opts.json) writeFileSync(opts.json, JSON.stringify(result, null, 2));
  await page.getByTestId('hang-up').click();
} finally {
  await owner.close();
}
