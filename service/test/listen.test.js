// The service on several addresses at once: one port, one origin, the same
// state behind every address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadConfig } from '../src/config.js';
import { connect, hostSignIn, startTestService } from './helpers.js';

test('a list of bind addresses is served on one port, the first naming the origin', async (t) => {
  const service = await startTestService(t, { bindHost: '127.0.0.2, 127.0.0.1' });
  assert.equal(service.siteOrigin, `http://127.0.0.2:${service.port}`);
  for (const address of ['127.0.0.1', '127.0.0.2']) {
    const res = await fetch(`http://${address}:${service.port}/reader/config.json`);
    assert.equal(res.status, 200);
    assert.equal((await res.json()).signalingUrl, `ws://127.0.0.2:${service.port}/`);
  }
  // A token issued for the origin registers a host that came in on the other address.
  const { access_token: token } = await hostSignIn(service);
  const ws = await connect(t, `ws://127.0.0.1:${service.port}/`);
  assert.deepEqual(await ws.request('register-host', token), { ok: true });

  await service.close();
  await assert.rejects(fetch(`http://127.0.0.1:${service.port}/healthz`));
  await assert.rejects(fetch(`http://127.0.0.2:${service.port}/healthz`));
});

test('settings refuse an empty address list and a zero answer time limit', () => {
  assert.throws(() => loadConfig({ QUORINTH_SERVICE_HOST: ' , ' }), /bindHost names no address/);
  assert.throws(() => loadConfig({ QUORINTH_SERVICE_ANSWER_TIMEOUT_MS: '0' }), /must be above 0/);
  assert.equal(loadConfig({ QUORINTH_SERVICE_ANSWER_TIMEOUT_MS: '2500' }).answerTimeoutMs, 2500);
});
