// Shared fixtures: a service on a free port per test, tokens, and a
// WebSocket client whose messages are awaited one at a time.
import { WebSocket } from 'ws';
import { loadConfig } from '../src/config.js';
import { startService } from '../src/service.js';
import { signIn } from '../src/login_flow.js';

export const kHostClientId = '2HZI0wnm8ng5ErDr4ykIcXb8vFQleEVq';
export const kHostRedirect = 'quorinth://auth/callback';

/** Starts a service on port 0, stopped when the test ends. */
export async function startTestService(t, overrides = {}) {
  const service = await startService(loadConfig({}, { port: 0, quiet: true, testHooks: true, ...overrides }));
  t.after(() => service.close());
  return service;
}

export function hostSignIn(service, { username = 'dev', password = 'dev' } = {}) {
  return signIn({
    issuer: service.issuer,
    clientId: kHostClientId,
    redirectUri: kHostRedirect,
    username,
    password,
    audience: service.siteOrigin,
  });
}

/**
 * A WebSocket client that queues what it receives: `next()` resolves to the
 * next message (parsed when it is JSON), `closed` to the close code.
 */
export async function connect(t, url) {
  const ws = new WebSocket(url);
  const queue = [];
  const waiters = [];
  let closeCode = null;
  const closed = new Promise((resolve) => ws.on('close', (code, reason) => {
    closeCode = code;
    resolve({ code, reason: reason.toString() });
    for (const w of waiters.splice(0)) w.reject(new Error(`socket closed (${code}) while waiting for a message`));
  }));
  ws.on('message', (data, isBinary) => {
    const text = data.toString();
    let value = text;
    if (!isBinary) {
      try { value = JSON.parse(text); } catch { /* kept as text */ }
    }
    const item = { value, text };
    const waiter = waiters.shift();
    if (waiter) waiter.resolve(item);
    else queue.push(item);
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  t.after(() => ws.terminate());
  let nextId = 1;
  const client = {
    ws,
    closed,
    /** Resolves to the next message's { value, text }. */
    nextRaw() {
      if (queue.length) return Promise.resolve(queue.shift());
      if (closeCode !== null) return Promise.reject(new Error(`socket closed (${closeCode})`));
      return new Promise((resolve, reject) => waiters.push({ resolve, reject }));
    },
    async next() {
      return (await client.nextRaw()).value;
    },
    pending() {
      return queue.length;
    },
    send(value) {
      ws.send(typeof value === 'string' ? value : JSON.stringify(value));
    },
    /** Sends a request and resolves to its response (skipping nothing: it must come next). */
    async request(type, accessToken, extra = {}) {
      const correlationId = String(nextId++);
      const packet = { packetType: 'request', correlationId, type, data: null, ...extra };
      if (accessToken !== undefined) packet.accessToken = accessToken;
      client.send(packet);
      const response = await client.next();
      if (response.packetType !== 'response' || response.correlationId !== correlationId) {
        throw new Error(`expected the response to ${correlationId}, got ${JSON.stringify(response)}`);
      }
      return response.data;
    },
  };
  return client;
}

export function serverMessage(type, message) {
  return { packetType: 'server-message', type, data: message === undefined ? {} : { message } };
}
