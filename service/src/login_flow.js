// A browser-less OpenID Connect client for the authorization code flow with
// PKCE: follows the provider's redirects, fills in its login form and stops
// at the client's redirect URI. The dev token hook uses it against this very
// service, and the tests use it to drive the provider over HTTP.
import { createHash, randomBytes } from 'node:crypto';

export function createPkcePair() {
  const verifier = randomBytes(32).toString('base64url');
  const challenge = createHash('sha256').update(verifier).digest('base64url');
  return { verifier, challenge };
}

export async function discover(issuer) {
  const base = issuer.endsWith('/') ? issuer.slice(0, -1) : issuer;
  const res = await fetch(`${base}/.well-known/openid-configuration`);
  if (res.status !== 200) throw new Error(`discovery failed with status ${res.status}`);
  return res.json();
}

/** Minimal cookie jar: one origin, names and values only. */
class CookieJar {
  #cookies = new Map();

  store(res) {
    for (const line of res.headers.getSetCookie()) {
      const [pair, ...attributes] = line.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      const expired = attributes.some((a) => {
        const [k, v = ''] = a.trim().split('=');
        return (k.toLowerCase() === 'max-age' && Number(v) <= 0)
          || (k.toLowerCase() === 'expires' && Date.parse(v) < Date.now());
      });
      if (expired || value === '') this.#cookies.delete(name);
      else this.#cookies.set(name, value);
    }
  }

  header() {
    return [...this.#cookies].map(([k, v]) => `${k}=${v}`).join('; ');
  }
}

/**
 * Runs the authorization request and the login form; resolves to the query
 * parameters the provider sent to `redirectUri` (code and state, or error).
 */
export async function authorize({
  discovery, clientId, redirectUri, username, password, codeChallenge, state,
  scope = 'openid profile email offline_access', audience, extraParams = {},
}) {
  const url = new URL(discovery.authorization_endpoint);
  const params = {
    client_id: clientId,
    redirect_uri: redirectUri,
    response_type: 'code',
    scope,
    state,
    code_challenge: codeChallenge,
    code_challenge_method: 'S256',
    ...(audience ? { audience } : {}),
    ...extraParams,
  };
  for (const [k, v] of Object.entries(params)) if (v !== undefined) url.searchParams.set(k, v);
  const location = await followLogin(url.href, { redirectUri, username, password });
  return Object.fromEntries(new URL(location).searchParams);
}

const kMaxHops = 20;

/**
 * Plays the browser from a login URL on: follows the provider's redirects
 * with a cookie jar, submits the login form once, and resolves to the URL the
 * provider sends the browser to at `redirectUri` (or any URL that is not
 * http(s), which a browser would hand to the operating system).
 */
export async function followLogin(loginUrl, { redirectUri, username, password, timeoutMs = 30_000 }) {
  const jar = new CookieJar();
  let request = { url: loginUrl, method: 'GET' };
  for (let hop = 0; hop < kMaxHops; hop++) {
    const res = await fetch(request.url, {
      method: request.method,
      redirect: 'manual',
      headers: { cookie: jar.header(), ...(request.body ? { 'content-type': 'application/x-www-form-urlencoded' } : {}) },
      body: request.body,
      signal: AbortSignal.timeout(timeoutMs),
    });
    jar.store(res);
    const location = res.headers.get('location');
    if (res.status >= 300 && res.status < 400 && location) {
      const next = new URL(location, request.url);
      if ((redirectUri && next.href.startsWith(redirectUri)) || !['http:', 'https:'].includes(next.protocol)) {
        return next.href;
      }
      request = { url: next.href, method: 'GET' };
      continue;
    }
    const html = await res.text();
    const action = /<form[^>]*id="login-form"[^>]*action="([^"]+)"/.exec(html);
    if (!action) {
      const error = /id="login-error"[^>]*>([^<]*)</.exec(html);
      throw new Error(`sign-in stopped at ${request.url} with status ${res.status}${error ? `: ${error[1]}` : ''}`);
    }
    if (request.body) throw new Error('the login form refused the credentials');
    request = {
      url: new URL(action[1].replaceAll('&#47;', '/').replaceAll('&amp;', '&'), request.url).href,
      method: 'POST',
      body: new URLSearchParams({ username, password }).toString(),
    };
  }
  throw new Error(`more than ${kMaxHops} hops during sign-in`);
}

/** Posts a form to the token endpoint; resolves to { status, body }. */
export async function tokenRequest(discovery, form) {
  const res = await fetch(discovery.token_endpoint, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded', accept: 'application/json' },
    body: new URLSearchParams(form).toString(),
  });
  return { status: res.status, body: await res.json() };
}

/** The whole flow: resolves to the token endpoint's answer (access, refresh, ID token). */
export async function signIn({ issuer, clientId, redirectUri, username, password, scope, audience }) {
  const discovery = await discover(issuer);
  const pkce = createPkcePair();
  const state = randomBytes(16).toString('base64url');
  const result = await authorize({
    discovery, clientId, redirectUri, username, password, scope, audience, codeChallenge: pkce.challenge, state,
  });
  if (result.error) throw new Error(`sign-in refused: ${result.error}: ${result.error_description || ''}`);
  if (result.state !== state) throw new Error('sign-in returned a different state');
  const { status, body } = await tokenRequest(discovery, {
    grant_type: 'authorization_code',
    code: result.code,
    redirect_uri: redirectUri,
    client_id: clientId,
    code_verifier: pkce.verifier,
  });
  if (status !== 200) throw new Error(`code exchange failed: ${status} ${body.error || ''} ${body.error_description || ''}`);
  return body;
}
