import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRemoteJWKSet, decodeJwt, jwtVerify } from 'jose';
import { authorize, createPkcePair, discover, tokenRequest } from '../src/login_flow.js';
import { hostSignIn, kHostClientId, kHostRedirect, startTestService } from './helpers.js';

async function hostCode(service, discovery, pkce, overrides = {}) {
  return authorize({
    discovery,
    clientId: kHostClientId,
    redirectUri: kHostRedirect,
    username: 'dev',
    password: 'dev',
    codeChallenge: pkce.challenge,
    state: 'state-1',
    audience: service.siteOrigin,
    ...overrides,
  });
}

test('discovery document names the issuer exactly, trailing slash included', async (t) => {
  const service = await startTestService(t);
  assert.match(service.issuer, /\/oidc\/$/);
  const res = await fetch(`${service.issuer.slice(0, -1)}/.well-known/openid-configuration`);
  assert.equal(res.status, 200);
  const doc = await res.json();
  assert.equal(doc.issuer, service.issuer);
  for (const key of ['authorization_endpoint', 'token_endpoint', 'userinfo_endpoint', 'jwks_uri']) {
    assert.ok(doc[key].startsWith(service.issuer), `${key} = ${doc[key]}`);
  }
  assert.deepEqual(doc.code_challenge_methods_supported, ['S256']);
  for (const scope of ['openid', 'profile', 'email', 'offline_access']) assert.ok(doc.scopes_supported.includes(scope), scope);
});

test('the host client signs in with code and PKCE, refreshes with rotation, and reads user info', async (t) => {
  const service = await startTestService(t);
  const discovery = await discover(service.issuer);
  const jwks = createRemoteJWKSet(new URL(discovery.jwks_uri));
  const pkce = createPkcePair();

  const redirect = await hostCode(service, discovery, pkce);
  assert.equal(redirect.state, 'state-1');
  assert.ok(redirect.code);
  const exchange = await tokenRequest(discovery, {
    grant_type: 'authorization_code',
    code: redirect.code,
    redirect_uri: kHostRedirect,
    client_id: kHostClientId,
    code_verifier: pkce.verifier,
  });
  assert.equal(exchange.status, 200, JSON.stringify(exchange.body));
  const tokens = exchange.body;
  assert.ok(tokens.refresh_token, 'refresh token issued');

  const { payload: access } = await jwtVerify(tokens.access_token, jwks, {
    issuer: service.issuer, audience: service.siteOrigin, typ: 'at+jwt',
  });
  assert.equal(access.sub, 'user-dev');
  assert.equal(access.client_id, kHostClientId);
  const { payload: id } = await jwtVerify(tokens.id_token, jwks, { issuer: service.issuer, audience: kHostClientId });
  assert.equal(id.sub, 'user-dev');
  assert.equal(id.name, 'Dev User');

  const userInfo = await fetch(discovery.userinfo_endpoint, { headers: { authorization: `Bearer ${tokens.access_token}` } });
  assert.equal(userInfo.status, 200);
  const info = await userInfo.json();
  assert.equal(info.sub, 'user-dev');
  assert.equal(info.email, 'dev@example.test');

  const refreshForm = (refreshToken) => ({ grant_type: 'refresh_token', refresh_token: refreshToken, client_id: kHostClientId });
  const refreshed = await tokenRequest(discovery, refreshForm(tokens.refresh_token));
  assert.equal(refreshed.status, 200, JSON.stringify(refreshed.body));
  assert.ok(refreshed.body.refresh_token);
  assert.notEqual(refreshed.body.refresh_token, tokens.refresh_token, 'refresh token rotated');
  assert.equal(decodeJwt(refreshed.body.access_token).aud, service.siteOrigin);

  // Rotation means the used refresh token is spent.
  const reused = await tokenRequest(discovery, refreshForm(tokens.refresh_token));
  assert.equal(reused.status, 400);
  assert.equal(reused.body.error, 'invalid_grant');
});

test('the token endpoint refuses a wrong PKCE verifier', async (t) => {
  const service = await startTestService(t);
  const discovery = await discover(service.issuer);
  const pkce = createPkcePair();
  const { code } = await hostCode(service, discovery, pkce);
  const result = await tokenRequest(discovery, {
    grant_type: 'authorization_code',
    code,
    redirect_uri: kHostRedirect,
    client_id: kHostClientId,
    code_verifier: createPkcePair().verifier,
  });
  assert.equal(result.status, 400);
  assert.equal(result.body.error, 'invalid_grant');
});

test('authorization requests that must fail', async (t) => {
  const service = await startTestService(t);
  const discovery = await discover(service.issuer);
  const pkce = createPkcePair();
  const cases = [
    { name: 'no PKCE challenge', overrides: { codeChallenge: undefined }, error: 'invalid_request' },
    { name: 'an audience other than the site', overrides: { audience: 'http://elsewhere.test' }, error: 'invalid_target' },
  ];
  for (const c of cases) {
    const result = await hostCode(service, discovery, pkce, c.overrides);
    assert.equal(result.error, c.error, `${c.name}: ${JSON.stringify(result)}`);
  }
  await assert.rejects(hostCode(service, discovery, pkce, { password: 'wrong' }), /refused the credentials/);
});

test('dev token hook: off by default, and tokens plus variants when on', async (t) => {
  const off = await startTestService(t, { testHooks: false });
  assert.equal((await fetch(`${off.siteOrigin}/dev/tokens`, { method: 'POST' })).status, 404);

  const on = await startTestService(t);
  const post = (body) => fetch(`${on.siteOrigin}/dev/tokens`, { method: 'POST', body: body && JSON.stringify(body) });
  const plain = await post();
  assert.equal(plain.status, 200);
  const tokens = await plain.json();
  for (const key of ['access_token', 'refresh_token', 'id_token']) assert.ok(tokens[key], key);
  assert.equal(decodeJwt(tokens.access_token).aud, on.siteOrigin);

  const variant = await (await post({ audience: 'https://other.test', expiresIn: -30 })).json();
  const claims = decodeJwt(variant.access_token);
  assert.equal(claims.aud, 'https://other.test');
  assert.ok(claims.exp < Date.now() / 1000);

  assert.equal((await post({ username: 'nobody' })).status, 400);
});

test('a second user signs in as itself', async (t) => {
  const service = await startTestService(t, {
    users: [{ username: 'dev', password: 'dev' }, { username: 'alice', password: 'pw', name: 'Alice Liddell' }],
  });
  const tokens = await hostSignIn(service, { username: 'alice', password: 'pw' });
  assert.equal(decodeJwt(tokens.access_token).sub, 'user-alice');
  assert.equal(decodeJwt(tokens.id_token).given_name, 'Alice');
});
