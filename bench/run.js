// Every benchmark in one run, and one table of their figures against the
// goals, printed and (with --append) added to a results file with the date,
// the commit and the machine's load. Each benchmark runs as its own process,
// one after the other, on the build QUORINTH_BUILD_DIR names (bench/run sets
// it up); their own outputs go to the console as they run.
//   node bench/run.js [--quick] [--append FILE] [--json FILE] [--only NAME,...]
// Needs DISPLAY (bench/run starts a private Xvfb) and root (network namespaces).
import { spawn } from 'node:child_process';
import { appendFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { cpus, tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { currentCommit, loadText } from './common.js';

const { values: opts } = parseArgs({
  options: {
    quick: { type: 'boolean', default: false },
    append: { type: 'string' },
    json: { type: 'string' },
    only: { type: 'string' },
  },
});

const dir = mkdtempSync(join(tmpdir(), 'quorinth-bench-'));
const out = (name) => join(dir, `${name}.json`);

// name → the command that writes out(name); quick runs are shorter, not fewer.
const kBenches = {
  latency: ['node', 'bench/latency.js', '--fps', '30,60', '--ocr', 'off,on', '--seconds', opts.quick ? '8' : '20'],
  input: ['node', 'bench/input.js', '--keys', opts.quick ? '20' : '50', '--bursts', opts.quick ? '2' : '5'],
  freshness: ['node', 'bench/freshness.js', '--changes', opts.quick ? '4' : '10'],
  soak: ['node', 'bench/soak.js', '--namespace', '--sessions', opts.quick ? '10' : '50',
    '--at', opts.quick ? '2,5,10' : '2,10,20,30,40,50'],
  loss: ['node', 'bench/loss.js', '--loss', '0,2,5', '--seconds', opts.quick ? '8' : '15'],
  ocr: ['python3', 'bench/ocr/run', '--no-tesseract', '--repeat', opts.quick ? '2' : '3'],
};
const chosen = opts.only ? opts.only.split(',') : Object.keys(kBenches);
for (const name of chosen) if (!kBenches[name]) throw new Error(`no benchmark named ${name}`);

function run(name) {
  const [command, ...args] = kBenches[name];
  console.log(`\n### ${name}: ${[command, ...args].join(' ')}`);
  return new Promise((resolve) => {
    const child = spawn(command, [...args, '--json', out(name)], { stdio: 'inherit' });
    child.on('exit', (code, signal) => resolve(code === 0 ? JSON.parse(readFileSync(out(name), 'utf8'))
      : { failed: `exited with ${code ?? signal}` }));
  });
}

const startedAt = new Date();
const loadAtStart = loadText();
const commit = currentCommit();
const figures = {};
for (const name of chosen) figures[name] = await run(name);
const loadAtEnd = loadText();

// One row per goal: what was measured, the goal, and whether it is met.
const rows = [];
const ms = (x) => (Number.isFinite(x) ? `${Math.round(x)} ms` : '–');
const row = (what, measured, goal, met) => rows.push({ what, measured, goal, met: met === null ? '–' : met ? 'yes' : 'no' });
const failed = (name) => figures[name]?.failed && row(`${name}`, figures[name].failed, '', false);

if (figures.latency && !failed('latency')) {
  const find = (fps, ocr) => figures.latency.results.find((r) => r.fps === fps && r.ocr === ocr);
  for (const fps of [60, 30]) {
    const off = find(fps, false);
    const on = find(fps, true);
    if (off) {
      const goal = fps === 60 ? { median: 50, p95: 80 } : { median: 65, p95: null };
      row(`glass to glass at ${fps} fps, median / p95`, `${ms(off.glassToGlass.median)} / ${ms(off.glassToGlass.p95)}`,
        `≤ ${goal.median} ms${goal.p95 ? ` / ≤ ${goal.p95} ms` : ''}`,
        off.glassToGlass.median <= goal.median && (!goal.p95 || off.glassToGlass.p95 <= goal.p95));
    }
    if (off && on) {
      const added = on.glassToGlass.p95 - off.glassToGlass.p95;
      row(`p95 at ${fps} fps with OCR on every key frame, above without; frames dropped`,
        `${ms(added)}; ${on.framesDropped}`, '≤ 10 ms; 0', added <= 10 && on.framesDropped === 0);
    }
    if (on && fps === 60) {
      const cpu = on.cpu.host + on.cpu.ffmpeg;
      row('host + ffmpeg CPU at 720p60 with OCR', `${cpu.toFixed(0)} % of a core`, '≤ 100 %', cpu <= 100);
    }
  }
}
if (figures.input && !failed('input')) {
  const f = figures.input;
  row('Reader key event → the window receives it, median', ms(f.idle.median), '≤ 3 ms', f.idle.median <= 3);
  row(`key after ${f.burst} moves (from the burst passed on), median`, ms(f.afterBurstFromPassedOn.median), '≤ 100 ms',
    f.afterBurstFromPassedOn.median <= 100);
}
if (figures.freshness && !failed('freshness')) {
  const f = figures.freshness;
  row('new line in the window → its text at the viewer, median; missed', `${ms(f.freshness.median)}; ${f.missed}`,
    '≤ 1500 ms; 0', f.freshness.median <= 1500 && f.missed === 0);
}
if (figures.ocr && !failed('ocr')) {
  const sixLines = figures.ocr.frames.filter((r) => r.lineCount === 6);
  if (sixLines.length > 0) {
    const median = sixLines.map((r) => r.engine.againMs).sort((a, b) => a - b)[Math.floor(sixLines.length / 2)];
    const errors = sixLines.reduce((n, r) => n + r.engine.score.errorsNoSpace, 0);
    const chars = sixLines.reduce((n, r) => n + r.engine.score.charsNoSpace, 0);
    row('key frame → text, 6-line frame (engine); character errors without spaces',
      `${ms(median)}; ${((100 * errors) / chars).toFixed(1)} %`, '≤ 300 ms; ≤ 1 %', median <= 300 && errors <= chars / 100);
  }
}
if (figures.soak && !failed('soak')) {
  const sessions = figures.soak.rows.slice(1);
  const setups = sessions.map((r) => r.setupMs).sort((a, b) => a - b);
  const median = setups[Math.floor(setups.length / 2)];
  row('offer → first decoded frame, median', ms(median), '≤ 1000 ms', median <= 1000);
  // The first sessions fill what lives for the whole process and is bounded:
  // the recogniser plans one network per line width it meets (at most 24),
  // the allocator keeps its arenas. Growth is judged after those, from the
  // fifth of the run's sessions (session 10 of 50); the early figure is shown.
  const rows = figures.soak.rows;
  const early = rows[2] ?? rows[1];
  const first = rows[Math.max(2, Math.floor((rows.length - 1) / 5))] ?? early;
  const last = rows.at(-1);
  const same = ['threads', 'fds', 'children'].every((k) => last[k] === first[k]);
  const growth = (last.rss - first.rss) / 1024;
  const mb = (kib) => `${(kib / 1024).toFixed(1)} MB`;
  row(`${sessions.length} sessions: RSS after sessions ${early.session} / ${first.session} / ${last.session}, `
    + `growth from ${first.session}; threads, fds, children`,
    `${mb(early.rss)} / ${mb(first.rss)} / ${mb(last.rss)}, ${growth >= 0 ? '+' : ''}${growth.toFixed(1)} MB; `
    + `${first.threads}→${last.threads}, ${first.fds}→${last.fds}, ${first.children}→${last.children}`,
    'flat (≤ 5 MB); unchanged', same && growth <= 5);
}
if (figures.loss && !failed('loss')) {
  for (const r of figures.loss.filter((x) => x.percent > 0)) {
    row(`${r.percent} % loss each way: longest gap; frozen`, `${ms(r.longestGapMs)}; ${r.totalFreezesDuration.toFixed(2)} s`,
      '≤ 500 ms; < 1 s', r.longestGapMs <= 500 && r.totalFreezesDuration < 1);
  }
}

const heading = `### All benchmarks (\`bench/run${opts.quick ? ' --quick' : ''}\`), ${startedAt.toISOString().slice(0, 10)}`;
const text = [
  '',
  heading,
  '',
  `Commit ${commit}; ${cpus().length} cores (${cpus()[0]?.model ?? 'unknown CPU'}); load average ${loadAtStart} at the `
    + `start, ${loadAtEnd} at the end.`,
  '',
  '| figure | measured | goal | met |',
  '|---|---|---|---|',
  ...rows.map((r) => `| ${r.what} | ${r.measured} | ${r.goal} | ${r.met} |`),
  '',
].join('\n');
console.log(text);
if (opts.append) appendFileSync(opts.append, text);
if (opts.json) writeFileSync(opts.json, JSON.stringify({ commit, startedAt, loadAtStart, loadAtEnd, figures, rows }, null, 2));
rmSync(dir, { recursive: true, force: true });
