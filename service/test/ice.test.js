import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { loadConfig } from '../src/config.js';
import { signAccessToken } from '../src/tokens.js';
import { hostSignIn, startTestService } from './helpers.js';

const kIceServers = [
  { urls: ['stun:stun.example.test:3478'] },
  { urls: ['turn:turn.example.test:3478?transport=udp'], username: 'u', credential: 'p' },
];

test('ICE-server API: the configured list for a valid bearer token, 401 otherwise', async (t) => {
  const service = await startTestService(t, { iceServers: kIceServers });
  const empty = await startTestService(t);
  const { access_token: token } = await hostSignIn(service);
  const { access_token: emptyToken } = await hostSignIn(empty);
  const wrongAudience = await signAccessToken(service.privateJwks, { sub: 'user-dev', iss: service.issuer, aud: 'https://x.test' }, { expiresIn: 60 });

  const post = (svc, headers, method = 'POST') => fetch(`${svc.siteOrigin}/api/generate-ice-servers`, { method, headers });
  const cases = [
    { name: 'valid token', svc: service, headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' }, status: 200, body: kIceServers },
    { name: 'nothing configured', svc: empty, headers: { authorization: `Bearer ${emptyToken}` }, status: 200, body: [] },
    { name: 'no header', svc: service, headers: {}, status: 401, body: { error: 'accessToken is required' } },
    { name: 'empty bearer', svc: service, headers: { authorization: 'Bearer ' }, status: 401, body: { error: 'accessToken is required' } },
    { name: 'garbage', svc: service, headers: { authorization: 'Bearer nope' }, status: 401, body: { error: 'invalid access token' } },
    { name: 'wrong audience', svc: service, headers: { authorization: `Bearer ${wrongAudience}` }, status: 401, body: { error: 'unexpected "aud" claim value' } },
    // A token of another service instance is signed with another key.
    { name: 'foreign token', svc: service, headers: { authorization: `Bearer ${emptyToken}` }, status: 401 },
  ];
  for (const c of cases) {
    const res = await post(c.svc, c.headers);
    assert.equal(res.status, c.status, c.name);
    assert.match(res.headers.get('content-type'), /^application\/json/, c.name);
    const body = await res.json();
    if (c.body) assert.deepEqual(body, c.body, c.name);
  }
  assert.equal((await post(service, { authorization: `Bearer ${token}` }, 'GET')).status, 405);
});

test('ICE-server API: a time-limited TURN credential from the shared secret', async (t) => {
  const turnUrls = ['turn:127.0.0.1:3478?transport=udp'];
  const service = await startTestService(t, { iceServers: kIceServers, turnUrls, turnSecret: 's3cret', turnTtlSeconds: 600 });
  const { access_token: token } = await hostSignIn(service);
  const before = Math.floor(Date.now() / 1000);
  const res = await fetch(`${service.siteOrigin}/api/generate-ice-servers`, { method: 'POST', headers: { authorization: `Bearer ${token}` } });
  assert.equal(res.status, 200);
  const body = await res.json();
  assert.deepEqual(body.slice(0, -1), kIceServers);
  const turn = body.at(-1);
  assert.deepEqual(turn.urls, turnUrls);
  // What the TURN server checks: the expiry in the user name, and the
  // password as the HMAC of the user name under the secret.
  const [expiry, user] = turn.username.split(':');
  assert.ok(Number(expiry) >= before + 600 && Number(expiry) <= Math.floor(Date.now() / 1000) + 600, turn.username);
  assert.ok(user.length > 0);
  assert.equal(turn.credential, createHmac('sha1', 's3cret').update(turn.username).digest('base64'));
  assert.ok(!JSON.stringify(body).includes('s3cret'));
});

test('TURN settings: URLs need the secret, and only turn: URLs are taken', () => {
  for (const [overrides, message] of [
    [{ turnUrls: ['turn:127.0.0.1:3478'] }, /turnUrls need turnSecret/],
    [{ turnUrls: ['stun:127.0.0.1:3478'], turnSecret: 'x' }, /turn: or turns: URLs/],
    [{ turnUrls: 'turn:127.0.0.1', turnSecret: 'x' }, /turn: or turns: URLs/],
    [{ turnTtlSeconds: 0 }, /turnTtlSeconds/],
  ]) {
    assert.throws(() => loadConfig({}, overrides), message, JSON.stringify(overrides));
  }
  assert.doesNotThrow(() => loadConfig({}, { turnUrls: ['turns:turn.example.test:5349'], turnSecret: 'x' }));
});
