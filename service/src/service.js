// The whole service on one port: OpenID Connect provider under the issuer
// path, signaling WebSocket at "/", the ICE-server API, the Reader page and,
// when enabled, the dev token hook.
import http from 'node:http';
import https from 'node:https';
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { decodeJwt } from 'jose';
import { bindHosts } from './config.js';
import { loadSigningKeys } from './keys.js';
import { AccessTokenError, createAccessTokenVerifier, signAccessToken } from './tokens.js';
import { createIdentityProvider } from './provider.js';
import { SignalingServer } from './signaling.js';
import { signIn } from './login_flow.js';
import { turnServer } from './turn.js';
import { HttpError, bearerToken, readBody, sendJson, sendText } from './http_util.js';

const kPublicDir = new URL('../public/', import.meta.url);
// The Reader's files; nothing else from disk is ever served.
const kReaderAssets = new Map([
  ['reader.js', 'text/javascript; charset=utf-8'],
  ['reader.css', 'text/css; charset=utf-8'],
  ['keycodes.js', 'text/javascript; charset=utf-8'],
]);

export const kTestHookPath = '/dev/tokens';

function isLoopback(address) {
  return address === '127.0.0.1' || address === '::1' || address === '::ffff:127.0.0.1' || address?.startsWith('127.');
}

/**
 * Starts the service with the given settings (see config.js). Resolves once
 * it listens, to an object with its addresses and `close()`.
 */
export async function startService(config) {
  const log = config.quiet ? () => {} : (line) => console.log(`${timestamp()} ${line}`);
  const tls = config.tlsCertFile
    ? { cert: readFileSync(config.tlsCertFile), key: readFileSync(config.tlsKeyFile) }
    : null;

  let app = null;
  const onRequest = (req, res) => {
    if (!app) return sendText(res, 503, 'starting');
    return app(req, res);
  };
  const createServer = () => {
    const server = tls ? https.createServer(tls, onRequest) : http.createServer(onRequest);
    // A malformed request line must not take the process down.
    server.on('clientError', (_err, socket) => {
      if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
      else socket.destroy();
    });
    server.on('upgrade', (req, socket, head) => onUpgrade(req, socket, head));
    return server;
  };
  let onUpgrade = (_req, socket) => socket.destroy();

  const hosts = bindHosts(config);
  const servers = await listenAll(createServer, hosts, config.port);
  const { port } = servers[0].address();
  const scheme = tls ? 'https' : 'http';
  const hostForUrl = hosts[0].includes(':') ? `[${hosts[0]}]` : hosts[0];
  const siteOrigin = config.siteOrigin || `${scheme}://${hostForUrl}:${port}`;
  const issuer = `${siteOrigin}${config.issuerPath}`;
  const signalingUrl = `${siteOrigin.replace(/^http/, 'ws')}/`;

  const { privateJwks, publicJwks } = await loadSigningKeys(config.signingKeyFile);
  const verifyAccessToken = createAccessTokenVerifier({ publicJwks, issuer, audience: siteOrigin });
  const idp = createIdentityProvider({ config, issuer, siteOrigin, privateJwks, verifyAccessToken, log });
  const signaling = new SignalingServer({
    verifyAccessToken,
    maxPacketBytes: config.maxPacketBytes,
    pingIntervalMs: config.pingIntervalMs,
    log,
  });

  onUpgrade = (req, socket, head) => {
    socket.on('error', () => socket.destroy());
    const path = (req.url || '').split('?')[0];
    if (path !== '/') {
      socket.end('HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n');
      return;
    }
    signaling.handleUpgrade(req, socket, head);
  };

  async function handleIceServers(req, res) {
    if (req.method !== 'POST') return sendJson(res, 405, { error: 'method not allowed' }, { allow: 'POST' });
    let claims;
    try {
      claims = await verifyAccessToken(bearerToken(req));
    } catch (err) {
      if (!(err instanceof AccessTokenError)) throw err;
      return sendJson(res, 401, { error: err.message }, { 'www-authenticate': 'Bearer error="invalid_token"' });
    }
    // The body, if any, carries nothing we use; it is read so the connection stays reusable.
    await readBody(req, 64 * 1024);
    const turn = turnServer({ urls: config.turnUrls, secret: config.turnSecret, ttlSeconds: config.turnTtlSeconds },
      claims.sub);
    return sendJson(res, 200, turn ? [...config.iceServers, turn] : config.iceServers);
  }

  async function handleTestHook(req, res) {
    if (!config.testHooks) return sendJson(res, 404, { error: 'not_found' });
    if (!isLoopback(req.socket.remoteAddress)) return sendJson(res, 403, { error: 'the token hook answers loopback only' });
    if (req.method !== 'POST') return sendJson(res, 405, { error: 'method not allowed' }, { allow: 'POST' });
    const text = await readBody(req, 16 * 1024);
    let options = {};
    if (text.trim()) {
      try {
        options = JSON.parse(text);
      } catch {
        throw new HttpError(400, 'the body must be a JSON object');
      }
      if (options === null || typeof options !== 'object' || Array.isArray(options)) throw new HttpError(400, 'the body must be a JSON object');
    }
    const user = options.username === undefined ? config.users[0] : config.users.find((u) => u.username === options.username);
    if (!user) throw new HttpError(400, `no such user: ${options.username}`);
    const tokens = await signIn({
      issuer,
      clientId: config.hostClientId,
      redirectUri: config.hostRedirectUri,
      username: user.username,
      password: user.password,
      audience: siteOrigin,
    });
    if (options.audience !== undefined || options.expiresIn !== undefined) {
      if (options.expiresIn !== undefined && !Number.isInteger(options.expiresIn)) throw new HttpError(400, 'expiresIn must be an integer');
      // A variant of the access token for negative tests: same claims, signed
      // with the same key, with another audience and/or lifetime.
      const claims = decodeJwt(tokens.access_token);
      delete claims.iat;
      delete claims.exp;
      if (options.audience !== undefined) claims.aud = options.audience;
      const expiresIn = options.expiresIn ?? config.accessTokenTtl;
      tokens.access_token = await signAccessToken(privateJwks, claims, { expiresIn });
      tokens.expires_in = expiresIn;
    }
    return sendJson(res, 200, tokens);
  }

  async function serveReader(res, name) {
    const type = name === 'reader.html' ? 'text/html; charset=utf-8' : kReaderAssets.get(name);
    const body = await readFile(new URL(name, kPublicDir));
    res.writeHead(200, { 'content-type': type, 'cache-control': 'no-cache', 'x-content-type-options': 'nosniff' });
    res.end(body);
  }

  const readerConfig = {
    issuer,
    clientId: config.readerClientId,
    audience: siteOrigin,
    redirectUri: `${siteOrigin}/reader`,
    signalingUrl,
    iceServersUrl: `${siteOrigin}/api/generate-ice-servers`,
    answerTimeoutMs: config.answerTimeoutMs,
  };

  async function route(req, res) {
    const url = new URL(req.url || '/', siteOrigin);
    const path = url.pathname;
    if (path.startsWith(config.issuerPath)) return idp.handle(req, res, url);
    if (path === '/api/generate-ice-servers') return handleIceServers(req, res);
    if (path === kTestHookPath) return handleTestHook(req, res);
    if (req.method === 'GET' || req.method === 'HEAD') {
      if (path === '/reader' || path === '/reader/') return serveReader(res, 'reader.html');
      if (path === '/reader/config.json') return sendJson(res, 200, readerConfig);
      if (path.startsWith('/reader/assets/') && kReaderAssets.has(path.slice('/reader/assets/'.length))) {
        return serveReader(res, path.slice('/reader/assets/'.length));
      }
      if (path === '/healthz') return sendText(res, 200, 'ok');
      // "/" is the signaling endpoint; a browser that opens it wants the Reader.
      if (path === '/') return sendText(res, 302, 'see /reader', { location: '/reader' });
    }
    return sendJson(res, 404, { error: 'not_found' });
  }

  app = (req, res) => {
    route(req, res).catch((err) => {
      const status = err.status || err.statusCode || 500;
      if (status >= 500) log(`error serving ${req.method} ${req.url}: ${err.stack || err}`);
      if (res.headersSent) {
        res.destroy();
        return;
      }
      const body = status >= 500
        ? { error: 'server_error' }
        : { error: err.error || 'bad_request', error_description: err.error_description || err.message };
      sendJson(res, status, body);
    });
  };

  log(`reference service listening on ${hosts.map((h) => `${h}:${port}`).join(', ')} as ${siteOrigin} (issuer ${issuer}, signaling ${signalingUrl})`);
  if (config.testHooks) log(`dev token hook enabled at POST ${siteOrigin}${kTestHookPath}`);

  let closing = null;
  return {
    port,
    siteOrigin,
    issuer,
    signalingUrl,
    publicJwks,
    privateJwks,
    signaling,
    close() {
      closing ??= new Promise((resolve) => {
        signaling.close();
        Promise.all(servers.map((server) => new Promise((done) => {
          server.close(() => done());
          server.closeAllConnections();
        }))).then(() => resolve());
      });
      return closing;
    },
  };
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
}

/**
 * Listens on every address on one port. With port 0 the first address picks
 * the port; should another program hold that port on a later address, the
 * whole set is tried again with a new one.
 */
async function listenAll(createServer, hosts, port) {
  for (let attempt = 0; ; attempt++) {
    const servers = [];
    try {
      for (const host of hosts) {
        const server = createServer();
        await listen(server, servers.length === 0 ? port : servers[0].address().port, host);
        servers.push(server);
      }
      return servers;
    } catch (err) {
      await Promise.all(servers.map((s) => new Promise((done) => s.close(() => done()))));
      if (port !== 0 || err.code !== 'EADDRINUSE' || attempt >= 9) throw err;
    }
  }
}

function timestamp() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${p(d.getMonth() + 1)}/${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
