// The control panel as a screen reader meets it: read from the desktop's
// accessibility bus (AT-SPI) by a11y_tree.py, not from the page, so what is
// checked is what crossed WebKit's bridge. A button pressed there does what
// a click does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  binary, desktopEnv, fileLines, findNode, kDevPort, panelNodes, readPanel, startProcess, startService, within,
} from './harness.js';

// The dev build's settings name the service on this port.
const kReaderUrl = `http://127.0.0.1:${kDevPort}/reader`;

// Resolves with the file's lines once one equals `line`.
function lineInFile(path, line) {
  return fileLines(path, (lines) => lines.includes(line));
}


test('the panel reaches the accessibility bus with its names, roles and states, and a button pressed there works', async (t) => {
  await startService(t, { port: kDevPort });
  const { env, opened } = await desktopEnv(t);
  const host = startProcess(t, 'quorinth-host', binary('src/quorinth-host'), [], { env });
  await host.waitForLine(/Control panel shown/);

  // The page has drawn; what it draws from the host's answers (the signed-out
  // user, the configured encoder that enables the choice) may come a moment later.
  const result = await readPanel(host.child.pid, {
    until: [
      { role: 'push button', name: 'Login' },
      { role: 'radio button', name: 'libx264', states: ['checked', 'enabled'] },
    ],
  });
  assert.equal(result.application.pid, host.child.pid);
  const window = result.window;
  assert.deepEqual([window.role, window.name], ['frame', 'Quorinth Host']);
  const all = [...panelNodes(window)];
  const shown = JSON.stringify(window, null, 1);

  const document = all.find((n) => n.role === 'document web');
  assert.ok(document, `the page's document is in the tree:\n${shown}`);
  for (const name of ['Login', 'Connect', 'Open Reader in Browser']) {
    const button = findNode(document, 'push button', name);
    assert.ok(button, `a push button "${name}":\n${shown}`);
    assert.ok(['focusable', 'showing', 'enabled'].every((s) => button.states.includes(s)), `${name}: ${button.states}`);
    assert.deepEqual(button.actions, ['press'], name);
  }
  for (const [name, checked] of [['libx264', true], ['NVENC', false], ['AMF', false]]) {
    const radio = findNode(document, 'radio button', name);
    assert.ok(radio, `a radio button named "${name}":\n${shown}`);
    assert.equal(radio.states.includes('checked'), checked, `${name}: ${radio.states}`);
    assert.ok(radio.states.includes('focusable'), `${name}: ${radio.states}`);
  }
  // The three choices are one group named by its card; AT-SPI has no role of
  // its own for a radio group, WebKit shows it as a panel.
  const group = findNode(document, 'panel', 'Video Encoder');
  assert.deepEqual(group?.children?.flatMap((label) => label.children?.map((r) => r.name) ?? []), ['libx264', 'NVENC', 'AMF']);
  assert.equal(findNode(document, 'radio button', 'NVENC').description, 'For NVIDIA GPUs');
  for (const name of ['Bridge: not connected', 'Reader: not connected']) {
    assert.ok(findNode(document, 'image', name), `the status "${name}":\n${shown}`);
  }
  for (const title of ['User', 'Connection', 'Video Encoder']) {
    const heading = findNode(document, 'heading', title);
    assert.ok(heading, `the heading "${title}":\n${shown}`);
    assert.ok(findNode(document, 'landmark', title), `the card "${title}" is a region named by its heading:\n${shown}`);
  }

  // Pressed the way a screen reader activates it.
  const browserOpened = within(10000, 'the browser stand-in opening the Reader', lineInFile(opened, kReaderUrl), host);
  const pressed = await readPanel(host.child.pid, { press: { role: 'push button', name: 'Open Reader in Browser' } });
  assert.deepEqual(pressed.pressed, { role: 'push button', name: 'Open Reader in Browser', action: 'press', done: true });
  assert.deepEqual(await browserOpened, [kReaderUrl]);
  // Its notice lands in the polite live region, where a screen reader hears it.
  const noticed = await readPanel(host.child.pid, { until: [{ text: 'Reader opened in browser' }] });
  const notifications = findNode(noticed.window, 'landmark', 'Notifications');
  assert.ok([...panelNodes(notifications)].some((n) => n.text === 'Reader opened in browser'), JSON.stringify(notifications, null, 1));

  host.child.kill('SIGTERM');
  assert.deepEqual(await host.exited, { code: 0, signal: null });
});

test('the reader says so when the window is not on the bus', async () => {
  // A pid no process has: nothing of it can be on the bus.
  await assert.rejects(readPanel(2 ** 22 + 1), (err) => {
    assert.match(err.message, /failed \(1\): a11y_tree: no window titled "Quorinth Host" of process 4194305 is on the accessibility bus/);
    return true;
  });
});
