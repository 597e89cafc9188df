// Child processes for end-to-end tests: started with their output read line by
// line, waited on by the lines they print, and stopped when the test ends.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const kRepo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const kBuildDir = process.env.QUORINTH_BUILD_DIR || join(kRepo, 'build', 'dev');

export function binary(relative) {
  const path = join(kBuildDir, relative);
  if (!existsSync(path)) throw new Error(`${path} is missing: build the dev preset first`);
  return path;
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
    child,
    lines,
    exited: exitedPromise,
    write(text) { child.stdin.write(text); },
    waitForLine(pattern) {
      const seen = lines.find((l) => pattern.test(l));
      if (seen) return Promise.resolve(seen);
      if (exited) return Promise.reject(new Error(`${name} has exited:\n${lines.join('\n')}`));
      return new Promise((res, rej) => waiters.push({ pattern, resolve: res, reject: rej }));
    },
    /** Like waitForLine, but only lines printed from now on count. */
    waitForNewLine(pattern) {
      if (exited) return Promise.reject(new Error(`${name} has exited:\n${lines.join('\n')}`));
      return new Promise((res, rej) => waiters.push({ pattern, resolve: res, reject: rej }));
    },
    count(pattern) { return lines.filter((l) => pattern.test(l)).length; },
  };
}

/** The reference service (by default on a free port) with the dev token hook on. */
export async function startService(t, { port = '0' } = {}) {
  const service = startProcess(t, 'service', process.execPath, [join(kRepo, 'service', 'src', 'main.js')], {
    env: { ...process.env, QUORINTH_SERVICE_PORT: String(port), QUORINTH_SERVICE_TEST_HOOKS: '1' },
  });
  const ready = await service.waitForLine(/^READY /);
  return { ...service, ...JSON.parse(ready.slice('READY '.length)) };
}

/** Chromium's switches for a closed network and WebRTC on loopback. */
export const kChromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];
export const kChromium = process.env.QUORINTH_CHROMIUM || '/usr/bin/chromium';

/** Opens the Reader page and signs in as the dev user through the provider's form. */
export async function signInReader(page, origin) {
  await page.goto(`${origin}/reader`);
  await page.getByTestId('sign-in').click();
  await page.getByTestId('login-username').fill('dev');
  await page.getByTestId('login-password').fill('dev');
  await page.getByTestId('login-submit').click();
  await page.waitForURL(`${origin}/reader`);
}
