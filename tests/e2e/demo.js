// The main job: reference service + host + viewer.
//   node tests/e2e/demo.js            opens quorinth-host and Chromium on the Reader page
//                                     (needs a display); runs until Ctrl-C
//   node tests/e2e/demo.js --headless [--out DIR] [--verbose]
//                                     inside scripts/with-desktop: the real quorinth-host signs in
//                                     through the login form, a headless viewer streams a demo window,
//                                     types into it and reads its text, then everything stops; the
//                                     results go to DIR (demo-output/ at the repository root)
import { join } from 'node:path';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { spawn } from 'node:child_process';
import { parseArgs } from 'node:util';
import { binary, kChromium, kChromiumArgs, kRepo, scope, startProcess, startService } from './harness.js';
import { runHeadlessDemo } from './headless_demo.js';

const { values: opts } = parseArgs({
  options: {
    headless: { type: 'boolean', default: false },
    out: { type: 'string', default: join(kRepo, 'demo-output') },
    verbose: { type: 'boolean', default: false },
  },
});

const owner = scope();
let stopping = false;

async function stop(code) {
  if (stopping) return;
  stopping = true;
  await owner.close();
  process.exit(code);
}

async function headless() {
  process.on('SIGINT', () => stop(130));
  process.on('SIGTERM', () => stop(143));
  const f = await runHeadlessDemo({ outDir: opts.out, verbose: opts.verbose, owner });
  const ms = (x) => (x === null ? '-' : `${Math.round(x)} ms`);
  console.log([
    '',
    `What the viewer (${f.viewer}) got from quorinth-host:`,
    `  picture   ${f.framesDecoded} frames decoded, ${f.frameWidth}x${f.frameHeight}`,
    `  sound     level ${f.audioLevel.toFixed(2)} (0 to 1) of the host's playback`,
    `  text      ${JSON.stringify(f.ocrText.split('\n'))}`,
    `  keys      typed "${f.typed}" in the Reader, the window received "${f.inputEcho}"`,
    `  latency   glass to glass ${ms(f.glassToGlassMedianMs)} (median of ${f.glassToGlassFrames} frames; `
      + 'a demo figure, bench/latency measures it properly)',
    `            text change to the viewer's reading ${ms(f.ocrMs)} (median of ${f.ocrSamplesMs.length} changes; `
      + `the host's recognition itself ${ms(f.hostRecognitionMedianMs)})`,
    `Everything stopped. Results in ${opts.out}: viewer.png, host.log, figures.json`,
  ].join('\n'));
}

async function withDisplay() {
  process.on('SIGINT', () => stop(0));
  process.on('SIGTERM', () => stop(0));
  const service = await startService(owner, { port: process.env.QUORINTH_SERVICE_PORT || '8600' });
  console.log(`Reference service: ${service.origin} (Reader: ${service.origin}/reader, user dev / dev)`);
  const profile = mkdtempSync(join(tmpdir(), 'quorinth-demo-'));
  owner.after(() => rmSync(profile, { recursive: true, force: true }));
  // The program itself, with the user's own configuration and keyring.
  startProcess(owner, 'host', binary('src/quorinth-host'), [], {}, { echo: true });
  console.log('Quorinth Host is open: click "Login" and sign in as dev / dev in the browser; '
    + 'Bridge turns green once it has registered.');
  const browser = spawn(kChromium,
    [...kChromiumArgs, `--user-data-dir=${join(profile, 'chromium')}`, `${service.origin}/reader`], { stdio: 'ignore' });
  owner.after(() => browser.kill('SIGTERM'));
  console.log('Chromium shows the Reader page: sign in as dev / dev and pick a window.');
  console.log('Running; Ctrl-C stops the service, the host and the viewer.');
}

try {
  if (opts.headless) {
    await headless();
    process.exit(0);
  }
  await withDisplay();
} catch (err) {
  console.error(`demo: ${err.message}`);
  await stop(1);
}
