// Child processes for end-to-end tests: started with their output read line by
// line, waited on by the lines they print, and stopped when the test ends.
import { execFile, spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { createInterface } from 'node:readline';
import { existsSync, readdirSync, readFileSync, watch } from 'node:fs';
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

export const kRepo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const kBuildDir = process.env.QUORINTH_BUILD_DIR || join(kRepo, 'build', 'dev');

export function binary(relative) {
  const path = join(kBuildDir, relative);
  if (!existsSync(path)) throw new Error(`${path} is missing: build the dev preset first`);
  return path;
}

// A wait is often set up before the action that ends it and awaited after; if
// the test fails in between, its rejection must not surface as an unhandled one.
function handled(promise) {
  promise.catch(() => {});
  return promise;
}

/**
 * Starts a program and returns a handle whose waitForLine(pattern) resolves with
 * the first matching line of its standard output or error, earlier lines
 * included. The process is killed when the test ends.
 */
export function startProcess(t, name, command, args, options = {}, { echo = false } = {}) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  const lines = [];
  const waiters = [];
  let exited = null;
  const onLine = (line) => {
    lines.push(line);
    if (echo || process.env.QUORINTH_E2E_VERBOSE) console.log(`[${name}] ${line}`);
    for (const w of [...waiters]) {
      if (w.pattern.test(line)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  };
  createInterface({ input: child.stdout }).on('line', onLine);
  createInterface({ input: child.stderr }).on('line', onLine);
  const exitedPromise = new Promise((resolveExit) => {
    child.on('exit', (code, signal) => {
      exited = { code, signal };
      for (const w of waiters.splice(0)) {
        w.reject(new Error(`${name} exited (${code ?? signal}) before printing ${w.pattern}:\n${lines.join('\n')}`));
      }
      resolveExit(exited);
    });
  });
  t.after(async () => {
    if (!exited) {
      child.kill('SIGTERM');
      await exitedPromise;
    }
  });
  return {
    name,
    child,
    lines,
    exited: exitedPromise,
    write(text) { child.stdin.write(text); },
    waitForLine(pattern) {
      const seen = lines.find((l) => pattern.test(l));
      if (seen) return Promise.resolve(seen);
      return handled(exited
        ? Promise.reject(new Error(`${name} has exited:\n${lines.join('\n')}`))
        : new Promise((res, rej) => waiters.push({ pattern, resolve: res, reject: rej })));
    },
    /**
     * Like waitForLine, but only lines printed from now on count: call it
     * before the action that causes the line.
     */
    waitForNewLine(pattern) {
      return handled(exited
        ? Promise.reject(new Error(`${name} has exited:\n${lines.join('\n')}`))
        : new Promise((res, rej) => waiters.push({ pattern, resolve: res, reject: rej })));
    },
    count(pattern) { return lines.filter((l) => pattern.test(l)).length; },
  };
}

/**
 * The reference service (by default on a free port) with the dev token hook on.
 * `bindHost` may list several addresses ("198.51.100.5,127.0.0.1"); the first names
 * the site origin. `loopbackOrigin` is where a host on this machine reaches it
 * without TLS.
 */
export async function startService(t, { port = '0', bindHost = '', env = {} } = {}) {
  const service = startProcess(t, 'service', process.execPath, [join(kRepo, 'service', 'src', 'main.js')], {
    env: {
      ...process.env,
      QUORINTH_SERVICE_PORT: String(port),
      QUORINTH_SERVICE_TEST_HOOKS: '1',
      ...(bindHost ? { QUORINTH_SERVICE_HOST: bindHost } : {}),
      ...env,
    },
  });
  const ready = await service.waitForLine(/^READY /);
  const info = JSON.parse(ready.slice('READY '.length));
  return { ...service, ...info, loopbackOrigin: `http://127.0.0.1:${info.port}` };
}

/**
 * Resolves with a file's lines once `done(lines)` holds, reading the file again
 * at every change the file system reports.
 */
export function fileLines(path, done) {
  return new Promise((resolve, reject) => {
    const watcher = watch(path);
    const check = async () => {
      try {
        const lines = (await readFile(path, 'utf8')).split('\n').filter(Boolean);
        if (done(lines)) {
          watcher.close();
          resolve(lines);
        }
      } catch (err) {
        watcher.close();
        reject(err);
      }
    };
    watcher.on('change', check);
    watcher.on('error', reject);
    check();
  });
}

/** A fresh temporary folder, removed when the test ends. */
export async function tempDir(t, prefix) {
  const dir = await mkdtemp(join(tmpdir(), prefix));
  t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

const run = promisify(execFile);
const ip = (...args) => run('ip', args);

// Namespaces and links this harness makes carry the creating process's pid, so
// a later run can tell the leftovers of a crashed one from those of a run that
// is still going.
const kNamespacePrefix = 'qe2e-';
const kLinkPrefix = 'qv';
let namespaceCount = 0;

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

/** Deletes the namespaces and veth links of earlier runs whose process is gone. */
export async function removeStaleNamespaces() {
  const { stdout: namespaces } = await ip('netns', 'list');
  for (const line of namespaces.split('\n')) {
    const name = line.split(' ')[0];
    const m = name.match(/^qe2e-(\d+)-\d+$/);
    if (m && !processAlive(Number(m[1]))) await ip('netns', 'del', name).catch(() => {});
  }
  const { stdout: links } = await ip('-o', 'link', 'show');
  for (const line of links.split('\n')) {
    const m = line.match(/^\d+: (qv(\d+)-\d+)[@:]/);
    if (m && !processAlive(Number(m[2]))) await ip('link', 'del', m[1]).catch(() => {});
  }
}

// The documentation ranges are never routed on the internet; each namespace
// link is a /30 from one of them that no route or address of this machine
// touches (a lab network may well use one of these ranges itself). The first
// address is our side, the second the viewer's.
const kLinkRanges = ['198.51.100.0', '203.0.113.0', '192.0.2.0'];

const ipv4ToNumber = (text) => text.split('.').reduce((n, part) => n * 256 + Number(part), 0);
const numberToIpv4 = (n) => [24, 16, 8, 0].map((shift) => Math.floor(n / 2 ** shift) % 256).join('.');

async function freeLink() {
  const { stdout: routes } = await ip('-o', '-4', 'route', 'show', 'table', 'all');
  const { stdout: addresses } = await ip('-o', '-4', 'addr', 'show');
  const taken = [];
  for (const m of routes.matchAll(/^(?:\S+ )?(\d+\.\d+\.\d+\.\d+)(?:\/(\d+))?/gm)) {
    const bits = m[2] === undefined ? 32 : Number(m[2]);
    if (bits > 0) taken.push({ base: ipv4ToNumber(m[1]), size: 2 ** (32 - bits) });
  }
  for (const m of addresses.matchAll(/inet (\d+\.\d+\.\d+\.\d+)\/(\d+)/g)) {
    const size = 2 ** (32 - Number(m[2]));
    taken.push({ base: Math.floor(ipv4ToNumber(m[1]) / size) * size, size });
  }
  const overlaps = (base, size) => taken.some((r) => base < r.base + r.size && r.base < base + size);
  const start = (process.pid + namespaceCount) % 64;
  for (const range of kLinkRanges) {
    for (let i = 0; i < 64; i++) {
      const base = ipv4ToNumber(range) + ((start + i) % 64) * 4;
      if (!overlaps(base, 4)) return { hostAddress: numberToIpv4(base + 1), viewerAddress: numberToIpv4(base + 2) };
    }
  }
  throw new Error('no free /30 left in the documentation ranges for a viewer namespace');
}

/**
 * A network namespace for the viewer, joined to this one by a veth pair:
 * `hostAddress` on our side, `viewerAddress` inside. Nothing else is routed
 * there. Removed when the test ends, and any leftovers of crashed runs first.
 * Deleting it while Chromium still runs inside is fine: the name goes at once,
 * the namespace and its link when the last process in it has ended.
 */
export async function viewerNamespace(t) {
  await removeStaleNamespaces();
  const seq = namespaceCount++;
  const name = `${kNamespacePrefix}${process.pid}-${seq}`;
  const outside = `${kLinkPrefix}${process.pid}-${seq}`;
  const inside = 'eth0';
  const { hostAddress, viewerAddress } = await freeLink();
  const cleanup = async () => {
    await ip('netns', 'del', name).catch(() => {});
    // Deleting the namespace destroys the inner end and with it the pair;
    // this only matters when the setup failed half-way.
    await ip('link', 'del', outside).catch(() => {});
  };
  t.after(cleanup);
  try {
    await ip('netns', 'add', name);
    await ip('link', 'add', outside, 'type', 'veth', 'peer', 'name', inside, 'netns', name);
    await ip('addr', 'add', `${hostAddress}/30`, 'dev', outside);
    await ip('link', 'set', outside, 'up');
    await ip('-n', name, 'addr', 'add', `${viewerAddress}/30`, 'dev', inside);
    await ip('-n', name, 'link', 'set', inside, 'up');
    await ip('-n', name, 'link', 'set', 'lo', 'up');
  } catch (err) {
    await cleanup();
    throw new Error(`could not set up the viewer's network namespace (tests must run as root): ${err.stderr || err.message}`);
  }
  return { name, hostAddress, viewerAddress, outside };
}

/** A UDP port on `address` that nothing is bound to at the moment. */
async function freeUdpPort(address) {
  const socket = createSocket('udp4');
  await new Promise((res, rej) => {
    socket.once('error', rej);
    socket.bind(0, address, res);
  });
  const { port } = socket.address();
  await new Promise((res) => { socket.close(res); });
  return port;
}

export const kTurnServer = process.env.QUORINTH_TURNSERVER || '/usr/bin/turnserver';

/**
 * coturn on `address` (UDP only, its relays on the same address), checking
 * time-limited credentials against `secret`: the shared-secret scheme of the
 * service's ICE-server API. Stopped when the test ends.
 */
export async function startTurnServer(t, { address, secret }) {
  const port = await freeUdpPort(address);
  // Its pid file and user database go to a folder of the test's own, not to
  // /var; verbose logging prints the listener and each allocation.
  const dir = await tempDir(t, 'e2e-turn-');
  const server = startProcess(t, 'turn', kTurnServer, [
    '-n', '-v', '--no-cli', '--no-tls', '--no-dtls', '--no-tcp',
    '--listening-ip', address, '--relay-ip', address, '--listening-port', String(port),
    '--use-auth-secret', '--static-auth-secret', secret, '--realm', 'quorinth.test',
    '--pidfile', join(dir, 'turnserver.pid'), '--db', join(dir, 'turndb.sqlite'),
    '--log-file', 'stdout', '--simple-log',
  ]);
  await server.waitForLine(new RegExp(`listener opened on\\s*:?\\s*${address.replaceAll('.', '\\.')}:${port}`));
  return { ...server, url: `turn:${address}:${port}?transport=udp` };
}

/** A program that runs Chromium inside the namespace; Playwright still talks to it over its pipe. */
export async function chromiumInNamespace(t, namespace) {
  const dir = await tempDir(t, 'e2e-netns-chromium-');
  const wrapper = join(dir, 'chromium');
  await writeFile(wrapper, `#!/bin/sh\nexec ip netns exec ${namespace.name} ${kChromium} "$@"\n`);
  await chmod(wrapper, 0o755);
  return wrapper;
}

/** Chromium's switches for a closed network and WebRTC on loopback. */
export const kChromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];
export const kChromium = process.env.QUORINTH_CHROMIUM || '/usr/bin/chromium';

/**
 * Headless Chromium on the Reader page, signed in as the dev user. With a
 * namespace it runs inside it and treats the service's plain-http origin as
 * secure (the Reader's sign-in needs crypto.subtle, which only a secure context
 * has; loopback origins are secure already). Closed when the test ends.
 */
export async function openReader(t, service, { namespace = null, viewport } = {}) {
  // Removed only after the browser has closed: it writes to its profile until then.
  const profile = await mkdtemp(join(tmpdir(), 'e2e-profile-'));
  // The host records what the default sink plays, and with-desktop's sink is
  // Chromium's default output too: what the viewer played would go round
  // again. This switch gives Chromium a fake output device instead, which
  // still pulls the received sound through its decoder at the real rate.
  const args = ['--headless', ...kChromiumArgs, '--disable-audio-output'];
  if (namespace) args.push(`--unsafely-treat-insecure-origin-as-secure=${service.origin}`);
  const executablePath = namespace ? await chromiumInNamespace(t, namespace) : kChromium;
  const context = await chromium.launchPersistentContext(profile, { executablePath, headless: true, args, viewport });
  t.after(async () => {
    await context.close();
    await rm(profile, { recursive: true, force: true });
  });
  const page = context.pages()[0] ?? await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  await signInReader(page, service.origin);
  return { context, page, pageErrors };
}

/**
 * quorinth-devhost against the service on loopback, with its own configuration
 * folder; `videoCaptureOptions` (the config file's form) is written there first.
 */
export async function startHost(t, service, { videoCaptureOptions, gatherLoopback = false, env = {}, echo = false } = {}) {
  const configHome = await tempDir(t, 'e2e-config-');
  if (videoCaptureOptions) {
    await mkdir(join(configHome, 'quorinth-host'), { recursive: true });
    await writeFile(join(configHome, 'quorinth-host', 'config.json'), JSON.stringify({ videoCaptureOptions }, null, 2));
  }
  const args = ['--service', service.loopbackOrigin];
  if (gatherLoopback) args.push('--gather-loopback');
  const host = startProcess(t, 'host', binary('src/devhost/quorinth-devhost'), args, {
    env: { ...process.env, XDG_CONFIG_HOME: configHome, XDG_CONFIG_DIRS: configHome, ...env },
  }, { echo });
  await host.waitForLine(/Bridge status: Peerless/);
  return { ...host, configHome };
}

/** The test window program, started and mapped; `hwnd` is its X window id. */
export async function startTestWindow(t, { title, geometry, timecode, text, bottomText } = {}) {
  const args = ['--title', title, '--geometry', geometry];
  if (timecode) args.push('--timecode', String(timecode));
  if (text) args.push('--text', text);
  if (bottomText) args.push('--bottom-text', bottomText);
  const window = startProcess(t, 'window', binary('tests/fixtures/quorinth_test_window'), args);
  const hwnd = parseInt((await window.waitForLine(/^ready 0x/)).split(' ')[1], 16);
  return { ...window, hwnd };
}

/** The pids of a process's children, with their command names. */
export function childProcesses(pid) {
  const children = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    let text = '';
    try {
      text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8');
    } catch {
      continue; // the thread ended meanwhile
    }
    for (const child of text.trim().split(/\s+/).filter(Boolean)) {
      const stat = procStat(Number(child));
      if (stat) children.push({ pid: Number(child), comm: stat.comm, state: stat.state });
    }
  }
  return children;
}

/** Fields of /proc/PID/stat we use (CPU times in clock ticks), or null when it is gone. */
export function procStat(pid) {
  let text;
  try {
    text = readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  const close = text.lastIndexOf(')');
  const comm = text.slice(text.indexOf('(') + 1, close);
  const fields = text.slice(close + 2).split(' ');
  return { comm, state: fields[0], ppid: Number(fields[1]), utime: Number(fields[11]), stime: Number(fields[12]), threads: Number(fields[17]) };
}

/** The names of a process's threads with how many carry each, for messages. */
export function threadNames(pid) {
  const names = {};
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim();
      names[name] = (names[name] ?? 0) + 1;
    } catch {
      // the thread ended meanwhile
    }
  }
  return names;
}

/** Threads, open descriptors and children of a process: what a leak check compares. */
export function resourceCounts(pid) {
  return {
    threads: readdirSync(`/proc/${pid}/task`).length,
    fds: readdirSync(`/proc/${pid}/fd`).length,
    children: childProcesses(pid).length,
  };
}

/**
 * Resolves when the process has ended (exited or killed; a zombie counts as
 * ended). Waits on a pidfd, so nothing polls.
 */
export function waitForProcessEnd(t, pid) {
  const waiter = spawn('python3', ['-c', [
    'import os, select, sys',
    'try:',
    '    fd = os.pidfd_open(int(sys.argv[1]))',
    'except ProcessLookupError:',
    '    sys.exit(0)',
    'select.select([fd], [], [])',
  ].join('\n'), String(pid)], { stdio: 'ignore' });
  t.after(() => waiter.kill());
  return handled(new Promise((resolveEnd, rejectEnd) => {
    waiter.on('error', rejectEnd);
    waiter.on('exit', (code, signal) => (code === 0 ? resolveEnd() : rejectEnd(new Error(`waiting for process ${pid} failed (${code ?? signal})`))));
  }));
}

/**
 * Resolves with `promise`, or rejects after `ms` naming `what`: a guard against
 * hangs, not a wait. The error shows the last lines of `witness` (a process
 * handle), where the reason usually is.
 */
export function within(ms, what, promise, witness = null) {
  let timer;
  const guard = new Promise((_, reject) => {
    timer = setTimeout(() => {
      // Signaling traffic is logged in full and would crowd out the rest.
      const tail = witness
        ? `\nlast lines of ${witness.name} (signaling traffic left out):\n${witness.lines.filter((l) => !l.includes('[bridge:')).slice(-40).join('\n')}`
        : '';
      reject(new Error(`${what}: nothing after ${ms / 1000} s${tail}`));
    }, ms);
  });
  return Promise.race([promise, guard]).finally(() => clearTimeout(timer));
}

/** Why a test with a remote viewer cannot run here, or false when it can. */
export const kViewerSkip = (!process.env.DISPLAY && 'needs an X display (scripts/with-desktop)')
  || (process.getuid() !== 0 && 'needs root for the viewer\'s network namespace');

/**
 * In a Reader that lists the host: picks the window, waits until it is ready,
 * starts the stream and waits until the host's peer connection is up. Every
 * wait gives up after `step` ms.
 */
export async function startStream(page, host, window, step) {
  await page.locator('#host-state[data-state="present"]').waitFor({ timeout: step });
  await page.locator(`.window-item[data-hwnd="${window.hwnd}"]`).click();
  await page.locator('#readiness[data-state="ready"]').waitFor({ timeout: step });
  const connected = host.waitForNewLine(/OnConnectionStateChange: PeerConnectionStateConnected/);
  await page.getByTestId('start-stream').click();
  await within(step, 'the host\'s peer connection to connect', connected, host);
}


const squeezed = (text) => text.replace(/\s+/g, '').toLowerCase();

function editDistance(a, b) {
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

/**
 * Whether one of the recognised `texts` shows `line`: within a tenth of its
 * characters, spaces and case aside (a recogniser may misread a letter or
 * join two words).
 */
export const textShows = (texts, line) => texts.some(
  (text) => editDistance(squeezed(text), squeezed(line)) <= squeezed(line).length / 10,
);

/**
 * Follows the replies on the Reader's "ocr" channel: `showing(line)` resolves
 * with the page's wall-clock time (ms) of the first later reply that shows
 * `line`; `onReply(at, texts)` hears every reply.
 */
export async function followOcrReplies(page, { onReply = () => {} } = {}) {
  const waiters = [];
  await page.exposeFunction('e2eOcrReply', (at, texts) => {
    onReply(at, texts);
    for (const w of [...waiters]) {
      if (!textShows(texts, w.line)) continue;
      waiters.splice(waiters.indexOf(w), 1);
      w.resolve(at);
    }
  });
  await page.evaluate(() => window.addEventListener('reader-ocr', (event) => window.e2eOcrReply(Date.now(), event.detail)));
  return {
    showing: (line) => handled(new Promise((resolve) => { waiters.push({ line, resolve }); })),
  };
}

/**
 * Runs in the Reader page (page.evaluate): reads the time code that the test
 * window paints with --timecode from every frame the video element presents,
 * into window.latencyProbe ({ samples, unreadable, running }). A sample holds
 * the code and the wall-clock times (ms) of the frame's arrival, its expected
 * display and the callback. `windowWidth` is the window's width in pixels: the
 * capture may scale it.
 */
export function installTimecodeProbe(windowWidth) {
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

// The time code is the paint's wall-clock time in ms modulo 2^24.
const kTimecodeModulo = 2 ** 24;
// A result near the top of the range is a small negative (a code read wrong,
// or the clocks of the page and the window disagreeing).
const kImplausibleMs = 10_000;

/**
 * How long before `wall` (ms since the epoch) the time code `code` was
 * painted, or null when the answer is implausible.
 */
export function timecodeAge(wall, code) {
  const ms = (((Math.round(wall) % kTimecodeModulo) - code) % kTimecodeModulo + kTimecodeModulo) % kTimecodeModulo;
  return ms > kImplausibleMs ? null : ms;
}

/** Opens the Reader page and signs in as the dev user through the provider's form. */
export async function signInReader(page, origin) {
  await page.goto(`${origin}/reader`);
  await page.getByTestId('sign-in').click();
  await page.getByTestId('login-username').fill('dev');
  await page.getByTestId('login-password').fill('dev');
  await page.getByTestId('login-submit').click();
  await page.waitForURL(`${origin}/reader`);
}

/**
 * A sine tone playing on the default PulseAudio sink until the test ends: pacat
 * takes stereo 32-bit floats at 48 kHz from us, a second of them at a time, as
 * fast as it plays them. With a whole number of hertz each second holds whole
 * periods, so the seconds join without a click.
 */
export function playTone(t, { frequency = 440, amplitude = 0.3 } = {}) {
  const rate = 48000;
  const second = Buffer.alloc(rate * 2 * 4);
  for (let i = 0; i < rate; i++) {
    const value = amplitude * Math.sin((2 * Math.PI * frequency * i) / rate);
    second.writeFloatLE(value, i * 8);
    second.writeFloatLE(value, i * 8 + 4);
  }
  const tone = startProcess(t, 'pacat', 'pacat', [
    '--playback', '--format=float32le', `--rate=${rate}`, '--channels=2', '--latency-msec=100', '--client-name=e2e tone',
  ]);
  const { stdin } = tone.child;
  stdin.on('error', () => {}); // the pipe breaks when pacat is stopped
  const feed = () => {
    while (stdin.writable && stdin.write(second));
  };
  stdin.on('drain', feed);
  feed();
  return tone;
}

const pactl = async (...args) => JSON.parse((await run('pactl', ['-f', 'json', ...args])).stdout);

/** The PulseAudio server's default sink, as pactl describes it. */
export async function defaultSink() {
  const name = (await run('pactl', ['get-default-sink'])).stdout.trim();
  const sink = (await pactl('list', 'sinks')).find((s) => s.name === name);
  if (!sink) throw new Error(`the default sink ${name} is not among the server's sinks`);
  return sink;
}

/** The streams playing on the PulseAudio server's sinks, as pactl describes them. */
export const sinkInputs = () => pactl('list', 'sink-inputs');

/**
 * A process's memory as /proc/PID/status reports it, in KiB: resident set
 * (`rss`), its anonymous and file-backed parts, and the resident peak (`hwm`).
 */
export function memoryStatus(pid) {
  const fields = { VmRSS: 'rss', RssAnon: 'anon', RssFile: 'file', VmHWM: 'hwm' };
  const out = {};
  for (const line of readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
    const m = line.match(/^(\w+):\s+(\d+) kB$/);
    if (m && fields[m[1]]) out[fields[m[1]]] = Number(m[2]);
  }
  return out;
}

/**
 * Drops `percent` % of the UDP packets entering and leaving the viewer's
 * namespace, each packet at random (nftables; this kernel has no netem), and
 * counts them. The rule goes when the test ends, and with the namespace in any
 * case. Resolves with `dropped()`, the packets dropped so far each way.
 */
export async function dropUdpInNamespace(t, namespace, percent) {
  const table = 'quorinth_loss';
  const nft = (...args) => run('ip', ['netns', 'exec', namespace.name, 'nft', ...args]);
  const dir = await tempDir(t, 'e2e-loss-');
  const rules = join(dir, 'loss.nft');
  const chain = (name, hook) => `  chain ${name} {\n    type filter hook ${hook} priority 0; policy accept;\n`
    // numgen's range ends at 99: all of them is a rule without it.
    + `    meta l4proto udp ${percent >= 100 ? '' : `numgen random mod 100 < ${percent} `}counter drop\n  }\n`;
  await writeFile(rules, `table inet ${table} {\n${chain('inbound', 'input')}${chain('outbound', 'output')}}\n`);
  try {
    await nft('-f', rules);
  } catch (err) {
    throw new Error(`could not set up packet loss in ${namespace.name} (needs nftables): ${err.stderr || err.message}`);
  }
  t.after(() => nft('delete', 'table', 'inet', table).catch(() => {}));
  return {
    async dropped() {
      const { nftables } = JSON.parse((await nft('-j', 'list', 'table', 'inet', table)).stdout);
      const counts = {};
      for (const { rule } of nftables) {
        const counter = rule?.expr.find((e) => e.counter)?.counter;
        if (counter) counts[rule.chain] = counter.packets;
      }
      return counts;
    },
  };
}

/**
 * Watches the current session's inbound video in the Reader for `ms`: samples
 * its statistics about every 50 ms and resolves with the longest stretch in
 * which no frame was decoded (`longestGapMs`, to within one sampling interval)
 * and how the counters moved over the window (freezes, NACKs, retransmissions,
 * losses, key-frame requests), plus whether the sender's reports arrived.
 */
export async function watchVideo(page, ms) {
  const samples = await page.evaluate(async (duration) => {
    const pc = window.reader.session.pc;
    const read = async () => {
      const out = { at: performance.now(), video: null, senderReports: 0 };
      for (const s of (await pc.getStats()).values()) {
        if (s.type === 'inbound-rtp' && s.kind === 'video') out.video = s;
        if (s.type === 'remote-outbound-rtp' && s.kind === 'video') out.senderReports = s.reportsSent ?? 0;
      }
      return out;
    };
    const seen = [await read()];
    while (seen.at(-1).at - seen[0].at < duration) {
      await new Promise((resolve) => { setTimeout(resolve, 50); });
      seen.push(await read());
    }
    return seen;
  }, ms);
  const first = samples[0];
  const last = samples.at(-1);
  if (!first.video || !last.video) throw new Error(`no inbound video: ${JSON.stringify(last)}`);
  let longestGapMs = 0;
  let since = first.at;
  for (let i = 1; i < samples.length; i++) {
    if (samples[i].video.framesDecoded > samples[i - 1].video.framesDecoded) {
      longestGapMs = Math.max(longestGapMs, samples[i].at - since);
      since = samples[i].at;
    }
  }
  longestGapMs = Math.max(longestGapMs, last.at - since);
  const delta = (field) => (last.video[field] ?? 0) - (first.video[field] ?? 0);
  return {
    seconds: (last.at - first.at) / 1000,
    samples: samples.length,
    longestGapMs,
    framesDecoded: delta('framesDecoded'),
    freezeCount: delta('freezeCount'),
    totalFreezesDuration: delta('totalFreezesDuration'),
    packetsReceived: delta('packetsReceived'),
    packetsLost: delta('packetsLost'),
    nackCount: delta('nackCount'),
    retransmittedPacketsReceived: last.video.retransmittedPacketsReceived === undefined
      ? null : delta('retransmittedPacketsReceived'),
    pliCount: delta('pliCount'),
    firCount: delta('firCount'),
    keyFramesDecoded: delta('keyFramesDecoded'),
    framesDropped: delta('framesDropped'),
    senderReports: last.senderReports,
  };
}

/**
 * A test context for scripts outside the test runner (the benchmarks): takes
 * cleanups through `after` and runs them in reverse order of registration on
 * `close`, as a test's would run.
 */
export function scope() {
  const cleanups = [];
  return {
    after: (fn) => cleanups.push(fn),
    // Taken out before they run: a second close (Ctrl-C while the first runs)
    // finds nothing left to do.
    async close() {
      for (const fn of cleanups.splice(0).reverse()) {
        try { await fn(); } catch { /* already gone */ }
      }
    },
  };
}

// ---------------------------------------------------------------------------
// The desktop program itself (quorinth-host) as a user meets it: its control
// panel read and pressed through the accessibility bus, a stand-in browser, a
// refresh token in the keyring, and a viewer namespace that reaches the
// service on the loopback origin the dev build names. Also the step runner and
// the audio probe the streaming tests share.

// The dev build's settings name the service on this port, on loopback.
export const kDevPort = 8600;

/**
 * Private configuration and data folders for quorinth-host, with a stand-in
 * for the web browser: the default handler of http links is a script that
 * appends each URL it is given to `opened`.
 */
export async function desktopEnv(t, prefix = 'e2e-desktop-') {
  const home = await tempDir(t, prefix);
  const config = join(home, 'config');
  const data = join(home, 'data');
  const opened = join(home, 'opened');
  await mkdir(join(data, 'quorinth-host'), { recursive: true });
  await mkdir(join(data, 'applications'), { recursive: true });
  await mkdir(config, { recursive: true });
  const browser = join(home, 'browser');
  await writeFile(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(browser, 0o755);
  await writeFile(join(data, 'applications', 'e2e-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=E2E Browser', `Exec=${browser} %u`,
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;', 'NoDisplay=true', '',
  ].join('\n'));
  await writeFile(join(config, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=e2e-browser.desktop', 'x-scheme-handler/https=e2e-browser.desktop', '',
  ].join('\n'));
  await writeFile(opened, '');
  return {
    home,
    opened,
    configFile: join(config, 'quorinth-host', 'config.json'),
    env: {
      ...process.env,
      XDG_CONFIG_HOME: config,
      XDG_CONFIG_DIRS: config,
      XDG_DATA_HOME: data,
    },
  };
}

const kPanelReader = join(dirname(fileURLToPath(import.meta.url)), 'a11y_tree.py');
// pyatspi comes from Debian and lives in the system's Python only.
const kSystemPython = '/usr/bin/python3';

/**
 * What a screen reader sees of the host's window (a11y_tree.py's JSON);
 * `until`, `gone` and `press` are patterns (role, name, text, textPrefix,
 * states), `timeout` the seconds `until` and `gone` wait at most.
 */
export async function readPanel(pid, { until = [], gone = [], press, timeout } = {}) {
  const args = [kPanelReader, '--pid', String(pid), ...until.flatMap((p) => ['--until', JSON.stringify(p)]),
    ...gone.flatMap((p) => ['--until-gone', JSON.stringify(p)])];
  if (press) args.push('--press', JSON.stringify(press));
  if (timeout) args.push('--timeout', String(timeout));
  try {
    const { stdout } = await run(kSystemPython, args, { maxBuffer: 16 << 20 });
    return JSON.parse(stdout);
  } catch (err) {
    throw new Error(`a11y_tree.py failed (${err.code}): ${err.stderr}\n${err.stdout}`);
  }
}

export function* panelNodes(node) {
  yield node;
  for (const child of node.children ?? []) yield* panelNodes(child);
}

export const findNode = (tree, role, name) => [...panelNodes(tree)].find((n) => n.role === role && n.name === name);

/**
 * What a sign-in leaves behind: a refresh token of the provider's dev user in
 * the keyring, deleted again when the test ends. Resolves with the token.
 */
export async function storeRefreshToken(t, service) {
  const res = await fetch(`${service.origin}/dev/tokens`, { method: 'POST' });
  if (res.status !== 200) throw new Error(`the service's token hook answered ${res.status}`);
  const { refresh_token: refreshToken } = await res.json();
  const store = startProcess(t, 'store', binary('tests/fixtures/quorinth_store_secret'), ['Quorinth', 'default_user']);
  store.child.stdin.end(refreshToken);
  const stored = await store.exited;
  if (stored.code !== 0) throw new Error(`storing the refresh token failed:\n${store.lines.join('\n')}`);
  t.after(async () => {
    const drop = startProcess(t, 'drop', binary('tests/fixtures/quorinth_store_secret'), ['--delete', 'Quorinth', 'default_user']);
    await drop.exited;
  });
  return refreshToken;
}

/**
 * Inside the viewer's namespace, `127.0.0.1:port` forwards to the service on
 * our side of the link: a program built for the service on loopback (its
 * issuer and origin are fixed) and a viewer in its own namespace then share
 * one origin. Ends with the test.
 */
export async function forwardLoopbackPort(t, namespace, port) {
  const script = [
    "const net = require('node:net');",
    'net.createServer((inner) => {',
    `  const outer = net.connect(${port}, '${namespace.hostAddress}');`,
    '  inner.pipe(outer).pipe(inner);',
    '  inner.on(\'error\', () => outer.destroy());',
    '  outer.on(\'error\', () => inner.destroy());',
    `}).listen(${port}, '127.0.0.1', () => console.log('forwarding'));`,
  ].join('\n');
  const forwarder = startProcess(t, 'forward', 'ip', ['netns', 'exec', namespace.name, process.execPath, '-e', script]);
  await forwarder.waitForLine(/^forwarding$/);
  return forwarder;
}

/**
 * Runs the steps of one scenario as subtests, in order. Once a step that later
 * ones build on fails, the rest are skipped; a step whose outcome leaves the
 * session as it was (`sideStep`) does not stop the others.
 */
export function stepper(t) {
  let failed = null;
  return (name, fn, { sideStep = false, todo = false, skip = false } = {}) => t.test(name, { skip: failed ? `after the failed step "${failed}"` : skip, todo }, async (st) => {
    try {
      // What a step starts with `st` ends with the step.
      await fn(st);
    } catch (err) {
      if (!sideStep) failed = name;
      throw err;
    }
  });
}

/**
 * The Reader's audio stats once it has received `packets` packets, played some
 * of them, and its level is above `level`. A timeout (`ms`) names the last
 * stats and shows the end of the host's log.
 */
export async function audioStatsWhen(page, host, { packets = 1, level = -1, ms = 30_000 }) {
  // readerStats() answers asynchronously and the wait's condition must not:
  // each check starts a read when none is under way and judges the latest
  // answer. A fresh probe for every wait keeps an older answer out.
  await page.evaluate(() => { window.audioProbe = { reading: false, audio: null }; });
  const handle = await page.waitForFunction(([p, l]) => {
    const probe = window.audioProbe;
    if (!probe.reading) {
      probe.reading = true;
      window.readerStats().then((stats) => { probe.audio = stats?.audio ?? null; })
        .finally(() => { probe.reading = false; });
    }
    const { audio } = probe;
    return audio && audio.packetsReceived >= p && audio.totalSamplesReceived > 0 && audio.audioLevel > l && audio;
  }, [packets, level], { timeout: ms, polling: 100 }).catch(async (err) => {
    const last = await page.evaluate(() => window.audioProbe.audio).catch(() => null);
    const tail = host.lines.filter((l) => !l.includes('[bridge:')).slice(-40).join('\n');
    throw new Error(`no audio of ${packets}+ packets above level ${level}: ${err.message}\n`
      + `last audio stats: ${JSON.stringify(last)}\nlast lines of the host (signaling traffic left out):\n${tail}`);
  });
  return handle.jsonValue();
}

/**
 * Resolves with the first reply on the viewer's "ocr" channel (seen already or still to come) whose texts hold every sentence;
 * a time-out after `ms` names the replies seen and the host's recognition lines.
 */
export function ocrReplyHolding(page, host, sentences, ms = 30_000) {
  const reply = page.evaluate((wanted) => new Promise((resolve) => {
    const holdsAll = (texts) => wanted.every((s) => texts.some((text) => text.includes(s)));
    const seen = window.reader.ocrReplies.find(holdsAll);
    if (seen) {
      resolve(seen);
      return;
    }
    window.addEventListener('reader-ocr', function listener(event) {
      if (!holdsAll(event.detail)) return;
      window.removeEventListener('reader-ocr', listener);
      resolve(event.detail);
    });
  }), sentences);
  return within(ms, `a text reply holding ${JSON.stringify(sentences)}`, reply, host).catch(async (err) => {
    const replies = await page.evaluate(() => window.reader.ocrReplies).catch(() => '?');
    const lines = host.lines.filter((l) => /OCR|\[ocr\]/.test(l)).slice(-10).join('\n');
    throw new Error(`${err.message}\nreplies seen: ${JSON.stringify(replies)}\nthe host's text recognition lines:\n${lines}`);
  });
}
