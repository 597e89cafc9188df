import { test } from 'node:test';
import assert from 'node:assert/strict';
import { exportJWK, generateKeyPair } from 'jose';
import { signAccessToken } from '../src/tokens.js';
import { connect, hostSignIn, serverMessage, startTestService } from './helpers.js';

const kUsers = [{ username: 'dev', password: 'dev' }, { username: 'alice', password: 'pw' }];

/** A service, a host token and a viewer token of the dev user. */
async function setUp(t, overrides = {}) {
  const service = await startTestService(t, { users: kUsers, ...overrides });
  const tokens = await hostSignIn(service);
  return { service, token: tokens.access_token };
}

async function registeredHost(t, service, token) {
  const host = await connect(t, service.signalingUrl);
  assert.deepEqual(await host.request('register-host', token), { ok: true });
  return host;
}

async function registeredViewer(t, service, token) {
  const viewer = await connect(t, service.signalingUrl);
  const result = await viewer.request('register-viewer', token);
  assert.equal(result.ok, true);
  return viewer;
}

test('register-host answers by the access token', async (t) => {
  const { service, token } = await setUp(t);
  const claims = { sub: 'user-dev', iss: service.issuer, aud: service.siteOrigin, scope: 'openid', client_id: 'x' };
  const { privateKey } = await generateKeyPair('RS256', { extractable: true });
  const foreignKey = { keys: [{ ...(await exportJWK(privateKey)), kid: service.privateJwks.keys[0].kid }] };
  const cases = [
    { name: 'valid', token, want: { ok: true } },
    { name: 'missing', token: undefined, want: { ok: false, error: 'accessToken is required' } },
    { name: 'empty', token: '', want: { ok: false, error: 'accessToken is required' } },
    { name: 'expired', token: await signAccessToken(service.privateJwks, claims, { expiresIn: -120 }), want: { ok: false, error: '"exp" claim timestamp check failed' } },
    { name: 'wrong audience', token: await signAccessToken(service.privateJwks, { ...claims, aud: 'https://other.test' }, { expiresIn: 600 }), want: { ok: false, error: 'unexpected "aud" claim value' } },
    { name: 'no audience', token: await signAccessToken(service.privateJwks, { ...claims, aud: undefined }, { expiresIn: 600 }), want: { ok: false, error: 'unexpected "aud" claim value' } },
    { name: 'wrong issuer', token: await signAccessToken(service.privateJwks, { ...claims, iss: 'https://idp.test/' }, { expiresIn: 600 }), want: { ok: false, error: 'unexpected "iss" claim value' } },
    { name: 'foreign signature', token: await signAccessToken(foreignKey, claims, { expiresIn: 600 }), want: { ok: false, error: 'signature verification failed' } },
    { name: 'not a JWT', token: 'abc.def', want: { ok: false, error: 'invalid access token' } },
  ];
  for (const c of cases) {
    const client = await connect(t, service.signalingUrl);
    assert.deepEqual(await client.request('register-host', c.token), c.want, c.name);
    client.ws.close();
  }
});

test('viewer and host meet in either order, relay in order both ways, and hear of each other leaving', async (t) => {
  const { service, token } = await setUp(t);

  // Viewer first: it learns there is no host yet, and the host hears of it
  // right after its own registration answer.
  const viewer = await connect(t, service.signalingUrl);
  assert.deepEqual(await viewer.request('register-viewer', token), { ok: true, data: { hostConnected: false } });
  const host = await registeredHost(t, service, token);
  assert.deepEqual(await host.next(), serverMessage('viewer-connected'));
  assert.deepEqual(await viewer.next(), serverMessage('host-connected'));

  const fromViewer = [
    { packetType: 'relay', type: 'request-window-list', data: {} },
    { packetType: 'relay', type: 'select-window', data: { exePath: '/usr/bin/xterm', title: 'Ünïcode <&>', pid: 42, hwnd: 123456 } },
    { packetType: 'relay', type: 'request-stream-readiness', data: {} },
    { packetType: 'relay', type: 'rtc-offer', data: { type: 'offer', sdp: 'v=0\r\n' } },
    ...Array.from({ length: 20 }, (_, i) => ({ packetType: 'relay', type: 'ice-candidate', data: { candidate: `candidate:${i}`, sdpMid: '0', sdpMLineIndex: 0, usernameFragment: null } })),
  ];
  // Odd spacing shows the text is passed on as sent, not re-encoded.
  const texts = fromViewer.map((p) => JSON.stringify(p, null, 1));
  for (const text of texts) viewer.send(text);
  for (const text of texts) assert.equal((await host.nextRaw()).text, text);

  const fromHost = [
    { packetType: 'relay', type: 'window-list', data: null },
    { packetType: 'relay', type: 'stream-readiness', data: { ready: false, reason: 'elevation-mismatch' } },
    { packetType: 'relay', type: 'rtc-answer', data: { type: 'answer', sdp: 'v=0\r\n' } },
    ...Array.from({ length: 20 }, (_, i) => ({ packetType: 'relay', type: 'ice-candidate', data: { candidate: `candidate:${i}`, sdpMid: '', sdpMLineIndex: 0, usernameFragment: null } })),
  ];
  for (const p of fromHost) host.send(p);
  for (const p of fromHost) assert.deepEqual(await viewer.next(), p);

  viewer.ws.close();
  assert.deepEqual(await host.next(), serverMessage('viewer-disconnected'));

  // Host first this time: the viewer's arrival is announced before any of its packets.
  const second = await connect(t, service.signalingUrl);
  second.send({ packetType: 'request', correlationId: '9', type: 'register-viewer', data: null, accessToken: token });
  second.send(fromViewer[0]);
  assert.deepEqual(await host.next(), serverMessage('viewer-connected'));
  assert.deepEqual(await host.next(), fromViewer[0]);
  assert.deepEqual(await second.next(), { packetType: 'response', correlationId: '9', data: { ok: true, data: { hostConnected: true } } });
  assert.deepEqual(await second.next(), serverMessage('host-connected'));

  host.ws.close();
  assert.deepEqual(await second.next(), serverMessage('host-disconnected'));
});

test('confirm-webrtc-connection is answered, then confirmed, and the host may close', async (t) => {
  const { service, token } = await setUp(t);
  const host = await registeredHost(t, service, token);
  const viewer = await registeredViewer(t, service, token);
  assert.deepEqual(await host.next(), serverMessage('viewer-connected'));
  assert.deepEqual(await viewer.next(), serverMessage('host-connected'));

  assert.deepEqual(await host.request('confirm-webrtc-connection'), { ok: true });
  assert.deepEqual(await host.next(), serverMessage('webrtc-connection-confirmed'));
  assert.deepEqual(await viewer.next(), serverMessage('webrtc-connection-confirmed'));
  host.ws.close(1000);
  assert.deepEqual(await viewer.next(), serverMessage('host-disconnected'));

  // The host comes back for the next session and finds the viewer still there.
  const again = await registeredHost(t, service, token);
  assert.deepEqual(await again.next(), serverMessage('viewer-connected'));
  assert.deepEqual(await viewer.next(), serverMessage('host-connected'));

  const stranger = await connect(t, service.signalingUrl);
  assert.deepEqual(await stranger.request('confirm-webrtc-connection'), {
    ok: false, error: 'only a registered host can confirm a WebRTC connection',
  });
});

test('one host per user, one active viewer, and users kept apart', async (t) => {
  const { service, token } = await setUp(t);
  const aliceToken = (await hostSignIn(service, { username: 'alice', password: 'pw' })).access_token;

  const first = await registeredHost(t, service, token);
  const second = await registeredHost(t, service, token);
  assert.equal((await first.next()).type, 'error');
  assert.deepEqual(await first.next(), serverMessage('host-disconnected'));
  assert.equal((await first.closed).code, 4001);

  const alice = await registeredHost(t, service, aliceToken);
  const viewer = await registeredViewer(t, service, token);
  assert.deepEqual(await second.next(), serverMessage('viewer-connected'));
  assert.deepEqual(await viewer.next(), serverMessage('host-connected'));

  // A newer Reader tab takes over; the older one is told and no longer relays.
  const newer = await registeredViewer(t, service, token);
  assert.equal((await viewer.next()).type, 'viewer-replaced');
  assert.deepEqual(await second.next(), serverMessage('viewer-disconnected'));
  assert.deepEqual(await second.next(), serverMessage('viewer-connected'));
  assert.deepEqual(await newer.next(), serverMessage('host-connected'));
  viewer.send({ packetType: 'relay', type: 'request-window-list', data: {} });
  assert.equal((await viewer.next()).type, 'error');

  newer.send({ packetType: 'relay', type: 'request-window-list', data: { n: 1 } });
  assert.deepEqual(await second.next(), { packetType: 'relay', type: 'request-window-list', data: { n: 1 } });
  // Alice's host heard nothing of the dev user's viewers.
  alice.send({ packetType: 'relay', type: 'window-list', data: [] });
  assert.deepEqual(await alice.next(), serverMessage('error', 'no viewer is connected (dropped relay window-list)'));
});

test('malformed packets are answered and the connection keeps working', async (t) => {
  const { service, token } = await setUp(t, { maxPacketBytes: 4096 });
  const viewer = await connect(t, service.signalingUrl);
  const errorOf = async (send) => {
    send();
    const reply = await viewer.next();
    assert.equal(reply.packetType, 'server-message', JSON.stringify(reply));
    assert.equal(reply.type, 'error');
    return reply.data.message;
  };
  const cases = [
    ['not JSON', '{"packetType":', /not JSON/],
    ['an array', '[1,2]', /not a JSON object/],
    ['null', 'null', /not a JSON object/],
    ['no packetType', '{}', /unsupported packetType: null/],
    ['unknown packetType', '{"packetType":"gossip"}', /unsupported packetType: gossip/],
    ['a response', '{"packetType":"response","correlationId":"1","data":{"ok":true}}', /unsupported packetType: response/],
    ['relay before registering', '{"packetType":"relay","type":"request-window-list","data":{}}', /register before relaying/],
    ['too large', JSON.stringify({ packetType: 'relay', type: 'rtc-offer', data: { sdp: 'x'.repeat(5000) } }), /packet too large/],
  ];
  for (const [name, text, want] of cases) assert.match(await errorOf(() => viewer.send(text)), want, name);
  assert.match(await errorOf(() => viewer.ws.send(Buffer.from('{}'), { binary: true })), /binary/);

  assert.deepEqual(await viewer.request('make-coffee', token), { ok: false, error: 'unknown request type: make-coffee' });
  viewer.send({ packetType: 'request', type: 'register-host', accessToken: token });
  assert.deepEqual(await viewer.next(), { packetType: 'response', correlationId: null, data: { ok: false, error: 'correlationId is required' } });

  assert.equal((await viewer.request('register-viewer', token)).ok, true);
  const relayErrors = [
    ['a host-only type', { packetType: 'relay', type: 'rtc-answer', data: {} }, /unexpected relay type from a viewer: rtc-answer/],
    ['no type', { packetType: 'relay', data: {} }, /unexpected relay type from a viewer: $/],
    ['no host yet', { packetType: 'relay', type: 'rtc-offer', data: {} }, /the host is not connected/],
  ];
  for (const [name, packet, want] of relayErrors) assert.match(await errorOf(() => viewer.send(packet)), want, name);
  assert.deepEqual(await viewer.request('register-host', token), { ok: false, error: 'this connection is already registered as viewer' });

  // Far beyond the limit the WebSocket layer closes the connection (1009);
  // the server itself keeps serving.
  viewer.send('x'.repeat(4096 * 4 + 1));
  assert.equal((await viewer.closed).code, 1009);
  const host = await registeredHost(t, service, token);
  host.send({ packetType: 'relay', type: 'window-list', data: [] });
  assert.equal((await host.next()).type, 'error');
});

test('only the signaling path upgrades', async (t) => {
  const { service } = await setUp(t);
  await assert.rejects(connect(t, `${service.signalingUrl}reader`), /404/);
});
