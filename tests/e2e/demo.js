// The main job: reference service + host + viewer, until Ctrl-C.
//   node tests/e2e/demo.js            opens Chromium on the Reader page (needs a display)
//   node tests/e2e/demo.js --headless also opens a demo window, and a headless viewer
//                                     signs in, picks it, streams it and saves a screenshot
import { join } from 'node:path';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { spawn } from 'node:child_process';
import { chromium } from 'playwright-core';
import { binary, kBuildDir, kChromium, kChromiumArgs, signInReader, startProcess, startService } from './harness.js';

const headless = process.argv.includes('--headless');
const cleanups = [];
const owner = { after: (fn) => cleanups.push(fn) };
let stopping = false;

async function stop(code) {
  if (stopping) return;
  stopping = true;
  for (const fn of cleanups.reverse()) {
    try { await fn(); } catch { /* already gone */ }
  }
  process.exit(code);
}
process.on('SIGINT', () => stop(0));
process.on('SIGTERM', () => stop(0));


try {
  const service = await startService(owner, { port: process.env.QUORINTH_SERVICE_PORT || '8600' });
  console.log(`Reference service: ${service.origin} (Reader: ${service.origin}/reader, user dev / dev)`);

  let demoWindow = null;
  if (headless) {
    demoWindow = startProcess(owner, 'window', binary('tests/fixtures/quorinth_test_window'),
      ['--title', 'Quorinth demo window', '--geometry', '800x600+60+40', '--timecode', '30',
        '--text', 'Hello from the demo window: 42 coins']);
    await demoWindow.waitForLine(/^ready 0x/);
  }

  const profile = mkdtempSync(join(tmpdir(), 'quorinth-demo-'));
  cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
  if (headless) {
    // The viewer runs on this machine: offer 127.0.0.1 too, so the pair forms
    // even where no other interface is up.
    const host = startProcess(owner, 'host', binary('src/devhost/quorinth-devhost'),
      ['--service', service.origin, '--gather-loopback'], {
      env: { ...process.env, XDG_CONFIG_HOME: join(profile, 'config') },
    }, { echo: true });
    await host.waitForLine(/Bridge status: Peerless/);
    console.log('Host registered with the signaling server.');
  } else {
    // The program itself, with the user's own configuration and keyring.
    startProcess(owner, 'host', binary('src/quorinth-host'), [], {}, { echo: true });
    console.log('Quorinth Host is open: click "Login" and sign in as dev / dev in the browser; ' +
      'Bridge turns green once it has registered.');
  }

  if (headless) {
    const context = await chromium.launchPersistentContext(join(profile, 'chromium'), {
      executablePath: kChromium, headless: true,
      args: ['--headless', ...kChromiumArgs], viewport: { width: 1280, height: 800 },
    });
    cleanups.push(() => context.close());
    const page = context.pages()[0] ?? await context.newPage();
    await signInReader(page, service.origin);
    const item = page.locator('.window-item', { hasText: 'Quorinth demo window' });
    await item.waitFor();
    await item.click();
    await page.locator('[data-testid="readiness"][data-state="ready"]').waitFor();
    await page.getByTestId('start-stream').click();
    // The picture is there once the video element knows its size.
    await page.waitForFunction(() => document.getElementById('video')?.videoWidth > 0, null, { timeout: 30_000 });
    // The text the host read in a key frame (one comes every second).
    await page.getByTestId('ocr-block').first().waitFor({ timeout: 30_000 }).catch(() => {});
    const read = await page.getByTestId('ocr-block').allTextContents();
    console.log(`Text read in the stream: ${JSON.stringify(read)}`);
    const shot = join(kBuildDir, 'demo-reader.png');
    await page.screenshot({ path: shot });
    console.log(`Viewer signed in, picked the demo window and is watching it stream. Screenshot: ${shot}`);
  } else {
    const browser = spawn(kChromium,
      [...kChromiumArgs, `--user-data-dir=${join(profile, 'chromium')}`, `${service.origin}/reader`], { stdio: 'ignore' });
    cleanups.push(() => browser.kill('SIGTERM'));
    console.log('Chromium shows the Reader page: sign in as dev / dev and pick a window.');
  }
  console.log('Running; Ctrl-C stops the service, the host and the viewer.');
} catch (err) {
  console.error(`demo: ${err.message}`);
  await stop(1);
}
