// The headless demonstration as scripts/run starts it without a display (the
// build step aside): it ends by itself, and what it reports is what the viewer
// got from the real program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { kRepo, startProcess, tempDir, within } from './harness.js';

const kSkip = !process.env.DISPLAY && 'needs an X display (scripts/with-desktop)';

test('the headless demo signs the host in, streams the demo window to a viewer and reports what it got', { skip: kSkip, timeout: 300_000 }, async (t) => {
  const out = await tempDir(t, 'e2e-demo-');
  const demo = startProcess(t, 'demo', process.execPath,
    [join(kRepo, 'tests', 'e2e', 'demo.js'), '--headless', '--out', out]);
  const ended = await within(240_000, 'the demo to end', demo.exited, demo);
  assert.deepEqual(ended, { code: 0, signal: null }, demo.lines.join('\n'));

  const figures = JSON.parse(await readFile(join(out, 'figures.json'), 'utf8'));
  assert.ok(figures.framesDecoded > 0, JSON.stringify(figures));
  assert.ok(figures.frameWidth > 0 && figures.frameHeight > 0, JSON.stringify(figures));
  assert.notEqual(figures.typed, '');
  assert.equal(figures.inputEcho, figures.typed);
  assert.notEqual(figures.ocrText.trim(), '');
  for (const name of ['viewer.png', 'host.log']) assert.ok((await stat(join(out, name))).size > 0, name);
});
