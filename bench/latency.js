// Glass-to-glass latency of a stream: the test window paints the wall-clock
// time as a block code, quorinth-devhost captures and streams it, and the Reader
// in Chromium (in its own network namespace, as a remote viewer) reads the code
// back from every decoded frame. Both ends read the same clock, so the
// difference is the whole way from the window to the viewer's screen.
// With "--ocr on" the Reader opens its "ocr" channel, so the host recognises
// every key frame while it streams; with "off" it does not. "--low-delay off"
// has the Reader play frames as the browser would by default (its jitter
// buffer's own target, no playout-delay extension), to compare.
//   node bench/latency.js [--fps 30,60] [--ocr on,off] [--low-delay on] [--seconds 20] [--loopback] [--json FILE]
// Needs DISPLAY (bench/latency starts a private Xvfb) and root for the namespace.
import { readFileSync, writeFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { parseArgs } from 'node:util';
import {
  childProcesses, openReader, procStat, scope, startHost, startService, startTestWindow, viewerNamespace,
} from '../tests/e2e/harness.js';
import { currentCommit, loadText } from './common.js';

const { values: opts } = parseArgs({
  options: {
    fps: { type: 'string', default: '30,60' },
    ocr: { type: 'string', default: 'on,off' },
    'low-delay': { type: 'string', default: 'on' },
    seconds: { type: 'string', default: '20' },
    warmup: { type: 'string', default: '3' },
    loopback: { type: 'boolean', default: false },
    json: { type: 'string' },
    verbose: { type: 'boolean', default: false },
  },
});

const kWidth = 1280;
const kHeight = 720;
// The window repaints its code far faster than any capture rate, so a captured
// frame never shows a code much older than the capture itself.
const kPaintFPS = 250;
const kTicksPerSecond = 100; // USER_HZ, the unit of /proc/PID/stat times
const kModulo = 2 ** 24;

// Runs in the page: reads the code of every frame the video element presents.
function installProbe(windowWidth) {
  const video = document.getElementById('video');
  const canvas = document.createElement('canvas');
  const g = canvas.getContext('2d', { willReadFrequently: true });
  const probe = { samples: [], unreadable: 0, running: true };
  window.latencyProbe = probe;
  const onFrame = (_now, meta) => {
    if (!probe.running) return;
    const callbackWall = Date.now();
    const w = meta.width;
    const h = meta.height;
    if (canvas.width !== w || canvas.height !== h) {
      canvas.width = w;
      canvas.height = h;
    }
    const block = 16 * (w / windowWidth);
    const stripW = Math.ceil(30 * block);
    const stripH = Math.ceil(4 * block);
    g.drawImage(video, 0, 0, w, h);
    const d = g.getImageData(0, 0, stripW, stripH).data;
    const white = (column, row) => {
      const x = Math.floor((column + 1) * block + block / 2);
      const y = Math.floor(row * block + block / 2);
      const i = (y * stripW + x) * 4;
      return (d[i] + d[i + 1] + d[i + 2]) / 3 > 128;
    };
    let ok = true;
    let code = 0;
    for (let column = 0; column < 27 && ok; column++) {
      const top = white(column, 1);
      if (top === white(column, 2)) ok = false;
      if (column < 3) ok = ok && top === (column % 2 === 0);
      else code = code * 2 + (top ? 1 : 0);
    }
    const wall = (t) => (t === undefined ? null : performance.timeOrigin + t);
    if (ok) {
      probe.samples.push({
        code,
        receive: wall(meta.receiveTime),
        display: wall(meta.expectedDisplayTime),
        callback: callbackWall,
      });
    } else {
      probe.unreadable += 1;
    }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

// How long ago the code was painted. A result near the top of the range is a
// small negative (a code read wrong, or the clocks of the page and the window
// disagreeing); it is left out and counted.
const kImplausibleMs = 10_000;
let implausible = 0;
function age(wall, code) {
  const ms = (((Math.round(wall) % kModulo) - code) % kModulo + kModulo) % kModulo;
  if (ms > kImplausibleMs) {
    implausible += 1;
    return null;
  }
  return ms;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

function summary(values) {
  const sorted = values.filter((v) => v !== null && Number.isFinite(v)).sort((a, b) => a - b);
  return { n: sorted.length, median: percentile(sorted, 50), p95: percentile(sorted, 95), min: sorted[0], max: sorted.at(-1) };
}

function cpuTicks(pid) {
  const stat = procStat(pid);
  return stat ? stat.utime + stat.stime : null;
}

async function measure(fps, ocr, lowDelay) {
  const owner = scope();
  try {
    const namespace = opts.loopback ? null : await viewerNamespace(owner);
    const service = await startService(owner, { bindHost: namespace ? `${namespace.hostAddress},127.0.0.1` : '' });
    const win = await startTestWindow(owner, { title: 'Latency', geometry: `${kWidth}x${kHeight}+0+0`, timecode: kPaintFPS });
    const host = await startHost(owner, service, {
      videoCaptureOptions: { encoder: 0, frameRate: fps, maxDimension: Math.max(kWidth, kHeight) },
      gatherLoopback: opts.loopback,
      echo: opts.verbose,
    });
    const { page } = await openReader(owner, service, { namespace, viewport: { width: 1600, height: 1000 } });
    await page.locator('#host-state[data-state="present"]').waitFor();
    await page.locator(`.window-item[data-hwnd="${win.hwnd}"]`).click();
    await page.locator('#readiness[data-state="ready"]').waitFor();
    await page.getByTestId('read-text').setChecked(ocr);
    await page.evaluate((on) => { window.reader.lowDelay = on; }, lowDelay);
    await page.getByTestId('start-stream').click();
    // The element learns its size from the first decoded frame.
    await page.waitForFunction(() => document.getElementById('video').videoWidth > 0, null, { timeout: 30000 });
    const ffmpeg = childProcesses(host.child.pid).find((c) => c.comm === 'ffmpeg'
      && readFileSync(`/proc/${c.pid}/cmdline`, 'utf8').includes('x11grab'));
    if (!ffmpeg) throw new Error('the host runs no capture ffmpeg');

    await page.waitForTimeout(Number(opts.warmup) * 1000);
    await page.evaluate(installProbe, kWidth);
    const statsBefore = await page.evaluate(() => window.readerStats());
    const cpuBefore = { host: cpuTicks(host.child.pid), ffmpeg: cpuTicks(ffmpeg.pid), at: process.hrtime.bigint() };
    await page.waitForTimeout(Number(opts.seconds) * 1000);
    const cpuAfter = { host: cpuTicks(host.child.pid), ffmpeg: cpuTicks(ffmpeg.pid), at: process.hrtime.bigint() };
    const statsAfter = await page.evaluate(() => window.readerStats());
    const probe = await page.evaluate(() => {
      window.latencyProbe.running = false;
      return { samples: window.latencyProbe.samples, unreadable: window.latencyProbe.unreadable };
    });
    await page.getByTestId('hang-up').click();

    const wallSeconds = Number(cpuAfter.at - cpuBefore.at) / 1e9;
    const percent = (a, b) => (a === null || b === null ? NaN : ((b - a) / kTicksPerSecond / wallSeconds) * 100);
    const v0 = statsBefore.video;
    const v1 = statsAfter.video;
    const frames = v1.framesDecoded - v0.framesDecoded;
    const emitted = v1.jitterBufferEmittedCount - v0.jitterBufferEmittedCount;
    implausible = 0;
    const result = {
      fps,
      ocr,
      lowDelay,
      load: loadavg(),
      viewer: namespace ? 'namespace' : 'loopback',
      frameSize: `${v1.frameWidth}x${v1.frameHeight}`,
      framesRead: probe.samples.length,
      framesUnreadable: probe.unreadable,
      glassToGlass: summary(probe.samples.map((s) => age(s.display, s.code))),
      paintToCallback: summary(probe.samples.map((s) => age(s.callback, s.code))),
      paintToReceive: summary(probe.samples.map((s) => (s.receive === null ? null : age(s.receive, s.code)))),
      receiveToDisplay: summary(probe.samples.map((s) => (s.receive === null ? null : s.display - s.receive))),
      jitterBufferMs: emitted > 0 ? ((v1.jitterBufferDelay - v0.jitterBufferDelay) / emitted) * 1000 : NaN,
      decodeMs: frames > 0 ? ((v1.totalDecodeTime - v0.totalDecodeTime) / frames) * 1000 : NaN,
      decodedFps: frames / wallSeconds,
      framesDropped: v1.framesDropped - v0.framesDropped,
      freezes: v1.freezeCount - v0.freezeCount,
      packetsLost: v1.packetsLost - v0.packetsLost,
      cpu: { host: percent(cpuBefore.host, cpuAfter.host), ffmpeg: percent(cpuBefore.ffmpeg, cpuAfter.ffmpeg) },
    };
    result.implausible = implausible;
    return result;
  } finally {
    await owner.close();
  }
}

const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const results = [];
const commit = currentCommit();
console.log(`commit ${commit}, load average at the start: ${loadText()}`);
const onOff = (name) => opts[name].split(',').map((mode) => {
  if (mode !== 'on' && mode !== 'off') throw new Error(`--${name} takes on, off or on,off: ${mode}`);
  return mode === 'on';
});
const runs = [];
for (const fps of opts.fps.split(',').map(Number)) {
  for (const ocr of onOff('ocr')) {
    for (const lowDelay of onOff('low-delay')) runs.push([fps, ocr, lowDelay]);
  }
}
for (const [fps, ocr, lowDelay] of runs) {
  const r = await measure(fps, ocr, lowDelay);
  results.push(r);
  console.log(`\n== libx264, ${r.fps} fps, OCR ${r.ocr ? 'on' : 'off'}, low delay ${r.lowDelay ? 'on' : 'off'}, ${r.frameSize}, viewer on ${r.viewer}: ${r.framesRead} frames read (${r.framesUnreadable} unreadable, ${r.implausible} implausible ages left out), ${f1(r.decodedFps)} fps decoded; load ${r.load.map((l) => l.toFixed(2)).join(' ')}`);
  console.log(`glass to glass (paint -> expected display)  median ${f1(r.glassToGlass.median)} ms  p95 ${f1(r.glassToGlass.p95)} ms  (min ${f1(r.glassToGlass.min)}, max ${f1(r.glassToGlass.max)})`);
  console.log(`  paint -> last packet received            median ${f1(r.paintToReceive.median)} ms  p95 ${f1(r.paintToReceive.p95)} ms   (capture wait, capture, encode, packetise, network)`);
  console.log(`  last packet -> expected display          median ${f1(r.receiveToDisplay.median)} ms  p95 ${f1(r.receiveToDisplay.p95)} ms   (jitter buffer, decode, render)`);
  console.log(`  paint -> frame callback                  median ${f1(r.paintToCallback.median)} ms  p95 ${f1(r.paintToCallback.p95)} ms`);
  console.log(`  browser: jitter buffer ${f1(r.jitterBufferMs)} ms/frame, decode ${f1(r.decodeMs)} ms/frame; dropped ${r.framesDropped}, freezes ${r.freezes}, packets lost ${r.packetsLost}`);
  console.log(`  CPU (one core = 100 %): host ${f1(r.cpu.host)} %, ffmpeg ${f1(r.cpu.ffmpeg)} %, together ${f1(r.cpu.host + r.cpu.ffmpeg)} %`);
}
if (opts.json) writeFileSync(opts.json, JSON.stringify({ commit, results }, null, 2));
