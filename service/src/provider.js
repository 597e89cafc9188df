// OpenID Connect provider: oidc-provider configured for the host (a native
// public client) and the Reader page (a web public client), both with PKCE,
// JWT access tokens for the site origin, and our own login form.
import { randomBytes } from 'node:crypto';
import Provider, { errors as oidcErrors } from 'oidc-provider';
import { AccessTokenError } from './tokens.js';
import { escapeHtml, readBody, sendJson } from './http_util.js';

const kScopes = ['openid', 'profile', 'email', 'offline_access'];

export function accountIdOf(user) {
  return user.sub || `user-${user.username}`;
}

function claimsOf(user) {
  const [given, ...rest] = (user.name || user.username).split(' ');
  return {
    sub: accountIdOf(user),
    name: user.name || user.username,
    nickname: user.username,
    given_name: given,
    family_name: rest.join(' '),
    picture: user.picture || '',
    updated_at: 0,
    email: user.email || '',
    email_verified: Boolean(user.email),
  };
}

const kClaimsByScope = {
  openid: ['sub'],
  profile: ['name', 'nickname', 'given_name', 'family_name', 'picture', 'updated_at'],
  email: ['email', 'email_verified'],
};

/**
 * Creates the provider and the request handler for everything under the
 * issuer path. `verifyAccessToken` checks our JWT access tokens (for user info).
 */
export function createIdentityProvider({ config, issuer, siteOrigin, privateJwks, verifyAccessToken, log }) {
  const usersByName = new Map(config.users.map((u) => [u.username, u]));
  const usersById = new Map(config.users.map((u) => [accountIdOf(u), u]));
  const issuerPath = new URL(issuer).pathname;

  const publicClient = {
    token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
  };

  const provider = new Provider(issuer, {
    clients: [
      { ...publicClient, client_id: config.hostClientId, client_name: 'Quorinth Host', application_type: 'native', redirect_uris: [config.hostRedirectUri] },
      { ...publicClient, client_id: config.readerClientId, client_name: 'Quorinth Reader', application_type: 'web', redirect_uris: [`${siteOrigin}/reader`] },
    ],
    jwks: privateJwks,
    cookies: { keys: [randomBytes(32).toString('base64url')] },
    pkce: { required: () => true },
    scopes: kScopes,
    claims: kClaimsByScope,
    async findAccount(_ctx, id) {
      const user = usersById.get(id);
      if (!user) return undefined;
      return { accountId: id, claims: async () => claimsOf(user) };
    },
    // Only our own pages call the provider from a browser (the Reader's code
    // exchange and user info).
    clientBasedCORS: (_ctx, origin) => origin === siteOrigin,
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      userinfo: { enabled: true },
      resourceIndicators: {
        enabled: true,
        // Tokens without an explicit resource are still for the site: the
        // signaling server and the ICE API only accept that audience.
        defaultResource: async (_ctx, _client, oneOf) => oneOf ?? siteOrigin,
        useGrantedResource: async () => true,
        async getResourceServerInfo(_ctx, indicator) {
          if (indicator !== siteOrigin) throw new oidcErrors.InvalidTarget();
          return {
            scope: kScopes.join(' '),
            audience: siteOrigin,
            accessTokenTTL: config.accessTokenTtl,
            accessTokenFormat: 'jwt',
            jwt: { sign: { alg: 'RS256' } },
          };
        },
      },
    },
    interactions: { url: (_ctx, interaction) => `${issuerPath}interaction/${interaction.uid}` },
    // Both clients are public apps that keep users signed in; the host's login
    // URL asks for offline_access without prompt=consent.
    async issueRefreshToken(_ctx, client, code) {
      return client.grantTypeAllowed('refresh_token') && code.scopes.has('offline_access');
    },
    rotateRefreshToken: () => true,
    ttl: {
      AccessToken: config.accessTokenTtl,
      IdToken: config.idTokenTtl,
      RefreshToken: config.refreshTokenTtl,
      AuthorizationCode: 120,
      Interaction: 3600,
      Session: config.refreshTokenTtl,
      Grant: config.refreshTokenTtl,
    },
  });
  // Without this a provider error is printed with its stack by Koa.
  provider.on('server_error', (_ctx, err) => log(`provider error: ${err.message}`));

  const providerCallback = provider.callback();

  async function finishConsent(req, res, details) {
    // Both clients are our own apps, so what they ask for is granted without
    // a consent screen.
    const { prompt, params, session } = details;
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
    if (prompt.details.missingOIDCScope) grant.addOIDCScope(prompt.details.missingOIDCScope.join(' '));
    if (prompt.details.missingOIDCClaims) grant.addOIDCClaims(prompt.details.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(prompt.details.missingResourceScopes || {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    const grantId = await grant.save();
    const consent = details.grantId ? {} : { grantId };
    await provider.interactionFinished(req, res, { consent }, { mergeWithLastSubmission: true });
  }

  async function handleInteraction(req, res, rest) {
    const [uid, action] = rest.split('/');
    if (!uid) return notFound(res);
    const details = await provider.interactionDetails(req, res);
    if (details.uid !== uid) return notFound(res);
    if (req.method === 'GET' && !action) {
      if (details.prompt.name === 'login') return sendLoginPage(res, details, '');
      if (details.prompt.name === 'consent') return finishConsent(req, res, details);
      return notFound(res);
    }
    if (req.method === 'POST' && action === 'login') {
      const form = new URLSearchParams(await readBody(req, 16 * 1024));
      const user = usersByName.get(form.get('username') || '');
      if (!user || user.password !== form.get('password')) {
        return sendLoginPage(res, details, 'Invalid username or password.', 401);
      }
      return provider.interactionFinished(req, res, { login: { accountId: accountIdOf(user) } }, { mergeWithLastSubmission: false });
    }
    if (req.method === 'GET' && action === 'abort') {
      return provider.interactionFinished(
        req, res,
        { error: 'access_denied', error_description: 'the user cancelled the sign-in' },
        { mergeWithLastSubmission: false },
      );
    }
    return notFound(res);
  }

  function sendLoginPage(res, details, error, status = 200) {
    const client = details.params.client_id === config.readerClientId ? 'Quorinth Reader' : 'Quorinth Host';
    const action = `${issuerPath}interaction/${details.uid}`;
    res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
    res.end(`<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font-family:system-ui,sans-serif;max-width:22rem;margin:4rem auto;padding:0 1rem}
label{display:block;margin:.8rem 0 .2rem}input{width:100%;padding:.4rem;box-sizing:border-box}
button{margin-top:1rem;padding:.5rem 1rem}.error{color:#b00020}</style></head>
<body>
<h1>Sign in</h1>
<p>to continue to <strong>${escapeHtml(client)}</strong></p>
${error ? `<p class="error" id="login-error" data-testid="login-error">${escapeHtml(error)}</p>` : ''}
<form id="login-form" data-testid="login-form" method="post" action="${escapeHtml(action)}/login" autocomplete="off">
<label for="username">Username</label>
<input id="username" data-testid="login-username" name="username" required autofocus>
<label for="password">Password</label>
<input id="password" data-testid="login-password" name="password" type="password">
<button id="login-submit" data-testid="login-submit" type="submit">Sign in</button>
</form>
<p><a id="login-abort" href="${escapeHtml(action)}/abort">Cancel</a></p>
</body></html>`);
  }

  // oidc-provider's own user-info endpoint refuses tokens that carry an
  // audience, but every access token here is for the site origin. So bearer
  // JWTs we signed are answered here, from the same account claims.
  async function handleUserInfo(req, res) {
    const match = /^Bearer\s+(\S+)$/i.exec(req.headers.authorization || '');
    if (!match || match[1].split('.').length !== 3) return false;
    let claims;
    try {
      claims = await verifyAccessToken(match[1]);
    } catch (err) {
      if (!(err instanceof AccessTokenError)) throw err;
      res.setHeader('www-authenticate', `Bearer error="invalid_token", error_description="${err.message.replaceAll('"', "'")}"`);
      sendJson(res, 401, { error: 'invalid_token', error_description: err.message });
      return true;
    }
    const user = usersById.get(claims.sub);
    const scopes = new Set(String(claims.scope || '').split(' '));
    if (!user || !scopes.has('openid')) {
      sendJson(res, 403, { error: 'insufficient_scope', error_description: 'access token missing openid scope' });
      return true;
    }
    const all = claimsOf(user);
    const out = {};
    for (const [scope, names] of Object.entries(kClaimsByScope)) {
      if (!scopes.has(scope)) continue;
      for (const name of names) out[name] = all[name];
    }
    sendJson(res, 200, out);
    return true;
  }

  /** Serves one request whose path starts with the issuer path. */
  async function handle(req, res, url) {
    const rest = url.pathname.slice(issuerPath.length);
    if (rest.startsWith('interaction/')) return handleInteraction(req, res, rest.slice('interaction/'.length));
    if (rest === 'me' && (req.method === 'GET' || req.method === 'POST') && (await handleUserInfo(req, res))) return undefined;
    if (rest === 'auth' && req.method === 'GET') {
      const q = url.searchParams;
      if (q.has('audience') && !q.has('resource')) {
        // The host names the API it wants tokens for with "audience"; the
        // provider knows that as a resource indicator (RFC 8707).
        q.set('resource', q.get('audience'));
        q.delete('audience');
      }
      if (!q.has('prompt') && (q.get('scope') || '').split(' ').includes('offline_access')) {
        // oidc-provider drops offline_access unless consent is prompted for.
        // Our consent step approves our own clients without a screen, so
        // asking for it costs the user nothing and keeps the refresh token.
        q.set('prompt', 'consent');
      }
    }
    // Mount under the issuer path: oidc-provider derives its mount point from
    // originalUrl minus url.
    req.originalUrl = `${url.pathname}${url.search}`;
    req.url = `/${rest}${url.search}`;
    return providerCallback(req, res);
  }

  return { provider, handle };
}

function notFound(res) {
  sendJson(res, 404, { error: 'not_found' });
}
