// The host against the reference service, viewed from the Reader page in Debian's
// Chromium: the viewer sees the host's real windows, picks one, and learns
// whether it can be streamed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { binary, openReader, startProcess, startService, tempDir } from './harness.js';

test('the Reader lists the host\'s real windows, selects one and follows its readiness', { skip: !process.env.DISPLAY && 'needs an X display' }, async (t) => {
  const service = await startService(t);
  const window = startProcess(t, 'window', binary('tests/fixtures/quorinth_test_window'),
    ['--title', 'E2E Notes', '--geometry', '640x480+40+50']);
  const hwnd = parseInt((await window.waitForLine(/^ready 0x/)).split(' ')[1], 16);

  const configHome = await tempDir(t, 'e2e-config-');
  const host = startProcess(t, 'host', binary('src/devhost/quorinth-devhost'), ['--service', service.origin], {
    env: { ...process.env, XDG_CONFIG_HOME: configHome, XDG_CONFIG_DIRS: configHome },
  });
  await host.waitForLine(/Bridge status: Peerless/);

  const { page, pageErrors } = await openReader(t, service);
  const byId = (id) => page.getByTestId(id);
  await byId('host-state').and(page.locator('[data-state="present"]')).waitFor();
  await host.waitForLine(/Bridge status: AwaitingOffer/);

  // The list comes from the host's X server: our window is there with its pid.
  const item = page.locator(`.window-item[data-hwnd="${hwnd}"]`);
  await item.waitFor();
  assert.match(await item.innerText(), /E2E Notes/);
  assert.equal(await item.getAttribute('data-pid'), String(window.child.pid));

  await item.click();
  await byId('readiness').and(page.locator('[data-state="ready"]')).waitFor();
  const saved = JSON.parse(await readFile(join(configHome, 'quorinth-host', 'config.json'), 'utf8'));
  assert.equal(saved.lastUsedWindow.hwnd, hwnd);
  assert.equal(saved.lastUsedWindow.title, 'E2E Notes');

  // Once the window is gone the host can no longer find it.
  window.write('close\n');
  await window.waitForLine(/^closed/);
  await byId('check-readiness').click();
  await byId('readiness').and(page.locator('[data-state="window-not-found"]')).waitFor();

  // The viewer leaving puts the host back to waiting for one.
  const backToPeerless = host.waitForNewLine(/Bridge status: Peerless/);
  await page.close();
  await backToPeerless;
  assert.deepEqual(pageErrors, []);
});
