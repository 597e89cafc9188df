#!/usr/bin/env node
// Plays the browser in an OpenID Connect sign-in: opens a login URL made by the
// host, follows the provider's redirects with a cookie jar, fills in and
// submits the reference service's login form, and stops where the provider
// sends the browser to the client's redirect URI. That URL (with "code" and
// "state", or "error") is printed on standard output.
//
//   node tests/support/drive_login.mjs <loginURL> [user] [password]
//
// Exits 0 with the URL, or non-zero with a message on standard error when the
// sign-in does not reach the redirect URI (wrong password, provider error page,
// too many hops). Needs nothing but Node 20.

const kMaxHops = 20;
const kRequestTimeoutMs = 30_000;

function fail(message) {
  process.stderr.write(`drive_login: ${message}\n`);
  process.exit(1);
}

/** Minimal cookie jar: names and values, enough for one provider origin. */
class CookieJar {
  #cookies = new Map();

  store(res) {
    for (const line of res.headers.getSetCookie()) {
      const [pair, ...attributes] = line.split(';');
      const eq = pair.indexOf('=');
      if (eq < 0) continue;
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

function isWebUrl(url) {
  return url.protocol === 'http:' || url.protocol === 'https:';
}

/** Resolves to the redirect URI the provider sent the browser to. */
async function driveLogin(loginUrl, username, password) {
  const start = new URL(loginUrl);
  const redirectUri = start.searchParams.get('redirect_uri');
  const jar = new CookieJar();
  let request = { url: start.href, method: 'GET' };
  let submitted = false;
  for (let hop = 0; hop < kMaxHops; hop++) {
    const res = await fetch(request.url, {
      method: request.method,
      redirect: 'manual',
      headers: {
        cookie: jar.header(),
        ...(request.body ? { 'content-type': 'application/x-www-form-urlencoded' } : {}),
      },
      body: request.body,
      signal: AbortSignal.timeout(kRequestTimeoutMs),
    });
    jar.store(res);
    const location = res.headers.get('location');
    if (res.status >= 300 && res.status < 400 && location) {
      const next = new URL(location, request.url);
      // The client's redirect URI (a custom scheme the host registers): the
      // browser would hand it to the operating system here.
      if ((redirectUri && location.startsWith(redirectUri)) || !isWebUrl(next)) return location;
      request = { url: next.href, method: 'GET' };
      continue;
    }
    const html = await res.text();
    const action = /<form[^>]*id="login-form"[^>]*action="([^"]+)"/.exec(html);
    if (!action) {
      const error = /id="login-error"[^>]*>([^<]*)</.exec(html);
      throw new Error(`sign-in stopped at ${request.url} with status ${res.status}${error ? `: ${error[1]}` : ''}`);
    }
    if (submitted) throw new Error('the login form refused the credentials');
    submitted = true;
    request = {
      url: new URL(action[1].replaceAll('&#47;', '/').replaceAll('&amp;', '&'), request.url).href,
      method: 'POST',
      body: new URLSearchParams({ username, password }).toString(),
    };
  }
  throw new Error(`more than ${kMaxHops} hops during sign-in`);
}

const [loginUrl, username = 'dev', password = 'dev'] = process.argv.slice(2);
if (!loginUrl) fail('usage: node drive_login.mjs <loginURL> [user] [password]');
try {
  process.stdout.write(`${await driveLogin(loginUrl, username, password)}\n`);
} catch (err) {
  fail(err.message);
}
