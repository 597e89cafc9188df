// Settings of the reference service: built-in dev defaults, then an optional
// JSON config file, then environment variables (each layer overrides the last).
import { readFileSync } from 'node:fs';

export const kDefaults = Object.freeze({
  // One address, or several separated by commas, all served on the same port
  // (a viewer in a network namespace reaches us on its link's address while the
  // host stays on loopback). The first one names the derived site origin.
  bindHost: '127.0.0.1',
  port: 8600,
  // Empty means "derive from the scheme, bind host and the port actually bound",
  // so that port 0 still yields a usable origin.
  siteOrigin: '',
  issuerPath: '/oidc/',
  hostClientId: '2HZI0wnm8ng5ErDr4ykIcXb8vFQleEVq',
  hostRedirectUri: 'quorinth://auth/callback',
  readerClientId: 'quorinth-reader',
  users: [{ username: 'dev', password: 'dev', name: 'Dev User', email: 'dev@example.test' }],
  iceServers: [],
  // A TURN server that checks time-limited credentials against a secret it
  // shares with us: its URLs, the secret, and how long a credential lasts.
  // Empty URLs or secret: none is handed out.
  turnUrls: [],
  turnSecret: '',
  turnTtlSeconds: 3600,
  tlsCertFile: '',
  tlsKeyFile: '',
  signingKeyFile: '',
  accessTokenTtl: 3600,
  idTokenTtl: 3600,
  refreshTokenTtl: 14 * 24 * 3600,
  // Packets above this are answered with an error and dropped; a message four
  // times larger is refused by the WebSocket layer itself (close code 1009).
  maxPacketBytes: 1024 * 1024,
  pingIntervalMs: 30000,
  // How long the Reader waits from its offer to a connected peer before it gives up.
  answerTimeoutMs: 20000,
  testHooks: false,
  quiet: false,
});

// Environment variable → setting, with how to read its text.
const kEnv = {
  QUORINTH_SERVICE_HOST: ['bindHost', String],
  QUORINTH_SERVICE_PORT: ['port', toPort],
  QUORINTH_SERVICE_ORIGIN: ['siteOrigin', String],
  QUORINTH_SERVICE_ISSUER_PATH: ['issuerPath', String],
  QUORINTH_SERVICE_HOST_CLIENT_ID: ['hostClientId', String],
  QUORINTH_SERVICE_HOST_REDIRECT_URI: ['hostRedirectUri', String],
  QUORINTH_SERVICE_READER_CLIENT_ID: ['readerClientId', String],
  QUORINTH_SERVICE_ICE_SERVERS: ['iceServers', toJsonArray],
  QUORINTH_SERVICE_TURN_URLS: ['turnUrls', toJsonArray],
  QUORINTH_SERVICE_TURN_SECRET: ['turnSecret', String],
  QUORINTH_SERVICE_TURN_TTL: ['turnTtlSeconds', toPositiveInt],
  QUORINTH_SERVICE_TLS_CERT: ['tlsCertFile', String],
  QUORINTH_SERVICE_TLS_KEY: ['tlsKeyFile', String],
  QUORINTH_SERVICE_SIGNING_KEY: ['signingKeyFile', String],
  QUORINTH_SERVICE_ACCESS_TOKEN_TTL: ['accessTokenTtl', toPositiveInt],
  QUORINTH_SERVICE_ID_TOKEN_TTL: ['idTokenTtl', toPositiveInt],
  QUORINTH_SERVICE_REFRESH_TOKEN_TTL: ['refreshTokenTtl', toPositiveInt],
  QUORINTH_SERVICE_MAX_PACKET_BYTES: ['maxPacketBytes', toPositiveInt],
  QUORINTH_SERVICE_PING_INTERVAL_MS: ['pingIntervalMs', toNonNegativeInt],
  QUORINTH_SERVICE_ANSWER_TIMEOUT_MS: ['answerTimeoutMs', toPositiveInt],
  QUORINTH_SERVICE_TEST_HOOKS: ['testHooks', toBool],
  QUORINTH_SERVICE_QUIET: ['quiet', toBool],
};

function toPort(text) {
  const n = toNonNegativeInt(text);
  if (n > 65535) throw new Error(`not a port number: ${text}`);
  return n;
}
function toNonNegativeInt(text) {
  if (!/^\d+$/.test(String(text).trim())) throw new Error(`not a non-negative integer: ${text}`);
  return Number(text);
}
function toPositiveInt(text) {
  const n = toNonNegativeInt(text);
  if (n === 0) throw new Error(`must be above 0: ${text}`);
  return n;
}
function toBool(text) {
  return ['1', 'true', 'yes', 'on'].includes(String(text).trim().toLowerCase());
}
function toJsonArray(text) {
  const value = JSON.parse(text);
  if (!Array.isArray(value)) throw new Error('must be a JSON array');
  return value;
}

/**
 * Builds the settings. `env` is usually process.env; QUORINTH_SERVICE_CONFIG
 * names the optional JSON file whose keys are the setting names above.
 * `overrides` (for tests) win over everything.
 */
export function loadConfig(env = process.env, overrides = {}) {
  const config = structuredClone(kDefaults);
  if (env.QUORINTH_SERVICE_CONFIG) {
    let fromFile;
    try {
      fromFile = JSON.parse(readFileSync(env.QUORINTH_SERVICE_CONFIG, 'utf8'));
    } catch (err) {
      throw new Error(`could not read the configuration file ${env.QUORINTH_SERVICE_CONFIG}: ${err.message}`);
    }
    for (const [key, value] of Object.entries(fromFile)) {
      if (!(key in kDefaults)) throw new Error(`unknown setting in the configuration file: ${key}`);
      config[key] = value;
    }
  }
  for (const [name, [key, parse]] of Object.entries(kEnv)) {
    if (env[name] === undefined || env[name] === '') continue;
    try {
      config[key] = parse(env[name]);
    } catch (err) {
      throw new Error(`${name}: ${err.message}`);
    }
  }
  // The dev user can be changed from the environment without a config file.
  if (env.QUORINTH_SERVICE_DEV_USER || env.QUORINTH_SERVICE_DEV_PASSWORD) {
    const first = { ...config.users[0] };
    if (env.QUORINTH_SERVICE_DEV_USER) first.username = env.QUORINTH_SERVICE_DEV_USER;
    if (env.QUORINTH_SERVICE_DEV_PASSWORD) first.password = env.QUORINTH_SERVICE_DEV_PASSWORD;
    config.users = [first, ...config.users.slice(1)];
  }
  Object.assign(config, overrides);
  validate(config);
  return config;
}

/** The addresses to listen on, in the order given. */
export function bindHosts(config) {
  return String(config.bindHost).split(',').map((h) => h.trim()).filter(Boolean);
}

function validate(config) {
  if (bindHosts(config).length === 0) throw new Error('bindHost names no address');
  if (!Number.isInteger(config.answerTimeoutMs) || config.answerTimeoutMs <= 0) {
    throw new Error('answerTimeoutMs must be a positive integer');
  }
  if (!config.issuerPath.startsWith('/') || !config.issuerPath.endsWith('/') || config.issuerPath === '/') {
    throw new Error('issuerPath must start and end with "/" and not be "/" alone (the signaling server owns "/")');
  }
  if (!Array.isArray(config.users) || config.users.length === 0) throw new Error('at least one user is required');
  for (const user of config.users) {
    if (typeof user.username !== 'string' || !user.username || typeof user.password !== 'string') {
      throw new Error('every user needs a username and a password');
    }
  }
  if (!Array.isArray(config.iceServers)) throw new Error('iceServers must be an array');
  if (!Array.isArray(config.turnUrls) || !config.turnUrls.every((u) => typeof u === 'string' && /^turns?:/.test(u))) {
    throw new Error('turnUrls must be an array of turn: or turns: URLs');
  }
  if (config.turnUrls.length > 0 && !config.turnSecret) throw new Error('turnUrls need turnSecret');
  if (!Number.isInteger(config.turnTtlSeconds) || config.turnTtlSeconds <= 0) {
    throw new Error('turnTtlSeconds must be a positive integer');
  }
  if (Boolean(config.tlsCertFile) !== Boolean(config.tlsKeyFile)) {
    throw new Error('a TLS certificate needs its key, and the key its certificate');
  }
  if (config.siteOrigin && new URL(config.siteOrigin).origin !== config.siteOrigin) {
    throw new Error(`siteOrigin must be a bare origin without path or trailing "/": ${config.siteOrigin}`);
  }
}
