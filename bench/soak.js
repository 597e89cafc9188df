// Memory of quorinth-devhost over many sessions in a row: one host process,
// one Reader in headless Chromium, and for each session the window picked (or
// its readiness asked again), the stream started, the first frames decoded and
// one text reply read from a key frame, then a hang-up from the viewer. After
// each session, once the host has registered again, the host's resident memory
// is read from /proc. Prints one line per session and a summary at the points
// given by --at.
//   node bench/soak.js [--sessions 30] [--at 2,10,20,30] [--namespace] [--no-ocr]
//                      [--env NAME=VALUE ...] [--malloc-info PREFIX] [--json FILE] [--verbose]
// --malloc-info writes glibc's malloc_info() of the host, taken through gdb,
// to PREFIX-N.xml after each session N named by --at.
// Needs DISPLAY (bench/soak starts a private Xvfb); --namespace needs root.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { parseArgs } from 'node:util';
import {
  childProcesses, memoryStatus, openReader, resourceCounts, scope, startHost, startService, startTestWindow,
  viewerNamespace, waitForProcessEnd, within,
} from '../tests/e2e/harness.js';

const { values: opts } = parseArgs({
  options: {
    sessions: { type: 'string', default: '30' },
    at: { type: 'string', default: '2,10,20,30' },
    namespace: { type: 'boolean', default: false },
    'no-ocr': { type: 'boolean', default: false },
    env: { type: 'string', multiple: true, default: [] },
    'malloc-info': { type: 'string' },
    json: { type: 'string' },
    verbose: { type: 'boolean', default: false },
  },
});

// Guards against hangs only; every wait ends on an event.
const kStep = 60_000;
const kSentences = ['The quick brown fox jumps over 13 lazy dogs', 'Pack my box with five dozen liquor jugs'];

function captureProcess(hostPid) {
  return childProcesses(hostPid).find((c) => c.comm === 'ffmpeg' && c.state !== 'Z'
    && readFileSync(`/proc/${c.pid}/cmdline`, 'utf8').includes('x11grab'));
}

async function session(owner, { page, host, win }, first) {
  await page.locator('#host-state[data-state="present"]').waitFor({ timeout: kStep });
  if (first) await page.locator(`.window-item[data-hwnd="${win.hwnd}"]`).click();
  else await page.getByTestId('check-readiness').click();
  await page.locator('#readiness[data-state="ready"]').waitFor({ timeout: kStep });

  // A fresh list of replies per session: only this session's reading counts.
  await page.evaluate(() => { window.reader.ocrReplies = []; });
  const ocrReply = opts['no-ocr'] ? null : page.evaluate(() => new Promise((resolve) => {
    if (window.reader.ocrReplies.length > 0) resolve();
    else window.addEventListener('reader-ocr', () => resolve(), { once: true });
  }));
  // If a later step fails, that failure is the one to report.
  ocrReply?.catch(() => {});
  const connected = host.waitForNewLine(/OnConnectionStateChange: PeerConnectionStateConnected/);
  // The page's own clock times the set-up: from the click that makes the
  // offer to the first decoded frame.
  const firstFrame = page.evaluate(() => new Promise((resolve) => {
    const video = document.getElementById('video');
    const clickedAt = performance.now();
    const decoded = () => {
      if (video.videoWidth > 0) resolve(performance.now() - clickedAt);
      else video.requestVideoFrameCallback(decoded);
    };
    video.requestVideoFrameCallback(decoded);
  }));
  firstFrame.catch(() => {});
  await page.getByTestId('start-stream').click();
  await within(kStep, 'the peer connection to connect', connected, host);
  await page.locator('#host-state[data-state="confirmed"]').waitFor({ timeout: kStep });
  const setupMs = await within(kStep, 'the first decoded frame', firstFrame, host);
  if (ocrReply) await within(kStep, 'a text reply', ocrReply, host);

  const ffmpeg = captureProcess(host.child.pid);
  if (!ffmpeg) throw new Error('the host runs no capture ffmpeg');
  const ffmpegEnded = waitForProcessEnd(owner, ffmpeg.pid);
  const registered = host.waitForNewLine(/Bridge status: Peerless/);
  await page.getByTestId('hang-up').click();
  await within(kStep, 'the capture ffmpeg to end', ffmpegEnded, host);
  await within(kStep, 'the host to register again', registered, host);
  await page.locator('#session-end[data-state="viewer-hang-up"]').waitFor({ timeout: kStep });
  return setupMs;
}

// glibc's own account of its arenas: what each holds from the system and how
// much of that is free. gdb stops the host for the call; between sessions
// nothing in it is waiting on time.
function writeMallocInfo(pid, file) {
  execFileSync('gdb', ['-p', String(pid), '-batch', '-nx', '--readnever',
    '-ex', `call (void*)fopen("${file}", "w")`,
    '-ex', 'call (int)malloc_info(0, $1)',
    '-ex', 'call (int)fclose($1)'], { stdio: 'ignore' });
}

const mb = (kib) => (kib / 1024).toFixed(1);
const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');

const owner = scope();
const rows = [];
try {
  const namespace = opts.namespace ? await viewerNamespace(owner) : null;
  const service = await startService(owner, { bindHost: namespace ? `${namespace.hostAddress},127.0.0.1` : '' });
  const win = await startTestWindow(owner, {
    title: 'Soak', geometry: '800x450+40+50', text: kSentences[0], bottomText: kSentences[1],
  });
  const env = Object.fromEntries(opts.env.map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));
  const host = await startHost(owner, service, {
    videoCaptureOptions: { maxDimension: 720, frameRate: 30 }, gatherLoopback: !namespace, env, echo: opts.verbose,
  });
  const { page } = await openReader(owner, service, { namespace });
  const pid = host.child.pid;
  const started = { session: 0, ...memoryStatus(pid), ...resourceCounts(pid) };
  rows.push(started);
  const loadAtStart = load();
  console.log(`start: rss ${mb(started.rss)} MB (anon ${mb(started.anon)}, file ${mb(started.file)}); load ${loadAtStart}`);
  const sessions = Number(opts.sessions);
  for (let i = 1; i <= sessions; i++) {
    const setupMs = await session(owner, { page, host, win }, i === 1);
    const row = { session: i, setupMs, ...memoryStatus(pid), ...resourceCounts(pid) };
    rows.push(row);
    console.log(`session ${i}: rss ${mb(row.rss)} MB (anon ${mb(row.anon)}, file ${mb(row.file)}, peak ${mb(row.hwm)}); `
      + `threads ${row.threads}, fds ${row.fds}, children ${row.children}`);
    if (opts['malloc-info'] && opts.at.split(',').map(Number).includes(i)) writeMallocInfo(pid, `${opts['malloc-info']}-${i}.xml`);
  }
  // Recognition time per picture, from the host's own lines: what the
  // allocator settings could cost shows here first.
  const ocrMs = host.lines.map((l) => l.match(/OCR extracted \d+ text blocks in ([\d.]+)(ms|s)$/))
    .filter(Boolean).map((m) => Number(m[1]) * (m[2] === 's' ? 1000 : 1)).sort((a, b) => a - b);
  if (ocrMs.length > 0) {
    console.log(`recognition: ${ocrMs.length} pictures, median ${ocrMs[Math.floor(ocrMs.length / 2)].toFixed(0)} ms, `
      + `fastest ${ocrMs[0].toFixed(0)} ms`);
  }
  const setups = rows.slice(1).map((r) => r.setupMs).sort((a, b) => a - b);
  console.log(`offer -> first decoded frame: median ${setups[Math.floor(setups.length / 2)].toFixed(0)} ms, `
    + `slowest ${setups.at(-1).toFixed(0)} ms (${setups.length} sessions)`);
  console.log(`load average ${loadAtStart} at the start, ${load()} at the end`);
  const at = opts.at.split(',').map(Number).filter((n) => n <= sessions);
  console.log(`\nRSS after sessions ${at.join(', ')}: ${at.map((n) => `${mb(rows[n].rss)}`).join(' / ')} MB`);
  if (at.length > 1) console.log(`growth from session ${at[0]} to ${at.at(-1)}: ${mb(rows[at.at(-1)].rss - rows[at[0]].rss)} MB`);
  if (opts.json) {
    writeFileSync(opts.json, JSON.stringify({ env, viewer: namespace ? 'namespace' : 'loopback', rows, ocrMs }, null, 2));
  }
} finally {
  await owner.close();
}
