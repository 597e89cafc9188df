// The desktop program itself under the test desktop: its window shows the
// control panel, a later start hands its arguments over and ends, a production
// build writes its log file, and no secret reaches any of its output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';
import {
  binary, desktopEnv, fileLines, kBuildDir, kDevPort, openReader, startProcess, startService, startTestWindow, storeRefreshToken,
} from './harness.js';

const run = promisify(execFile);



function startHost(t, env, program = 'src/quorinth-host', args = []) {
  return startProcess(t, 'quorinth-host', binary(program), args, { env });
}

async function windowInfo(title) {
  const { stdout } = await run('xwininfo', ['-name', title]);
  const id = /Window id: (0x[0-9a-f]+)/.exec(stdout)[1];
  const width = Number(/Width: (\d+)/.exec(stdout)[1]);
  const height = Number(/Height: (\d+)/.exec(stdout)[1]);
  return { id, width, height };
}

// One frame of the window as raw RGB, and the same as a PNG to look at.
async function grab(windowId, width, height, png) {
  await run('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'x11grab', '-window_id', windowId, '-i', process.env.DISPLAY,
    '-frames:v', '1', png]);
  const { stdout } = await run('ffmpeg', ['-loglevel', 'error', '-i', png, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    { encoding: 'buffer', maxBuffer: width * height * 3 + 1024 });
  return stdout;
}

test('the window opens on the control panel and a later start hands its callback over', async (t) => {
  await startService(t, { port: kDevPort });
  const { env } = await desktopEnv(t, 'e2e-app-');
  const host = startHost(t, env);
  await host.waitForLine(/Control panel shown/);

  const win = await windowInfo('Quorinth Host');
  assert.deepEqual([win.width, win.height], [480, 640]);
  const png = join(kBuildDir, 'quorinth-host-window.png');
  const pixels = await grab(win.id, win.width, win.height, png);
  // The window's background is rgb(27, 38, 54); the cards and their text are drawn over it.
  let background = 0;
  let light = 0;
  for (let i = 0; i + 2 < pixels.length; i += 3) {
    const [r, g, b] = [pixels[i], pixels[i + 1], pixels[i + 2]];
    if (Math.abs(r - 27) + Math.abs(g - 38) + Math.abs(b - 54) < 12) background++;
    if (r + g + b > 600) light++;
  }
  const total = pixels.length / 3;
  assert.ok(background > total * 0.3, `mostly the panel's background (${background} of ${total}); see ${png}`);
  assert.ok(light > 200, `text drawn on the panel (${light} light pixels); see ${png}`);

  // First run: nothing in the keyring, so the program runs signed out.
  await host.waitForLine(/Failed to refresh access token: secret not found in keyring/);

  // The browser's redirect starts a second process with the callback URL.
  const code = 'e2e-code-never-issued-1234567890';
  const second = startHost(t, env, 'src/quorinth-host', [`quorinth://auth/callback?code=${code}&state=abc`]);
  const ended = await second.exited;
  assert.deepEqual(ended, { code: 0, signal: null }, second.lines.join('\n'));
  await host.waitForLine(/user opened second instance quorinth:\/\/auth\/callback$/);
  await host.waitForLine(/Warning: this app's auth state has not set, but received an auth callback/);
  for (const line of [...host.lines, ...second.lines]) assert.ok(!line.includes(code), line);

  host.child.kill('SIGTERM');
  assert.deepEqual(await host.exited, { code: 0, signal: null });
});

test('a production build appends its log file and keeps standard error quiet', async (t) => {
  await startService(t, { port: kDevPort });
  const { home, env } = await desktopEnv(t, 'e2e-app-');
  const logFile = join(home, 'data', 'quorinth-host', 'quorinth-host.log');
  await writeFile(logFile, 'a line of an earlier run\n');
  for (let runIndex = 0; runIndex < 2; runIndex++) {
    const host = startHost(t, env, 'tests/fixtures/quorinth-host-production');
    // After the banner every line goes to the file.
    await fileLines(logFile, (lines) => lines.filter((l) => l.includes('Control panel shown')).length > runIndex);
    host.child.kill('SIGTERM');
    assert.deepEqual(await host.exited, { code: 0, signal: null });
    assert.ok(!host.lines.some((l) => l.includes('Failed to refresh access token')), host.lines.join('\n'));
  }
  const lines = (await readFile(logFile, 'utf8')).split('\n').filter(Boolean);
  assert.equal(lines[0], 'a line of an earlier run');
  const banners = lines.filter((l) => /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d ----- Quorinth Host Starting -----$/.test(l));
  assert.equal(banners.length, 2, lines.join('\n'));
  assert.ok(lines.some((l) => l.endsWith('Failed to refresh access token: secret not found in keyring')));
});

test('the next start signs in from the keyring, registers, and a viewer streams the window', async (t) => {
  const service = await startService(t, { port: kDevPort });
  const refreshToken = await storeRefreshToken(t, service);
  const window = await startTestWindow(t, { title: 'E2E App Window', geometry: '640x360+30+30', timecode: 30 });
  const { env } = await desktopEnv(t, 'e2e-app-');
  const host = startHost(t, env);

  // The panel connects and registers once it knows the user is signed in.
  await host.waitForLine(/\[bridge:recv\].*"ok":true/);
  const { page, pageErrors } = await openReader(t, service);
  const byId = (id) => page.getByTestId(id);
  await byId('host-state').and(page.locator('[data-state="present"]')).waitFor();
  const item = page.locator(`.window-item[data-hwnd="${window.hwnd}"]`);
  await item.click();
  await byId('readiness').and(page.locator('[data-state="ready"]')).waitFor();
  await byId('start-stream').click();
  await page.waitForFunction(async () => ((await window.readerStats())?.video?.framesDecoded ?? 0) > 10, null,
    { timeout: 30_000, polling: 'raf' });
  assert.deepEqual(pageErrors, []);

  // The provider rotated the token at the restore; neither reached a line.
  for (const line of host.lines) assert.ok(!line.includes(refreshToken), line);
});
