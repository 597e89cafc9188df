// The host against the reference service over TLS, with a CA made for the run
// (openssl in a temporary folder) and a certificate for localhost. The host
// trusts that CA the way any program on the machine would, through
// SSL_CERT_FILE; without it, it refuses the service.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { readFile, writeFile } from 'node:fs/promises';
import { request } from 'node:https';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { binary, kRepo, startProcess, startService, tempDir, within } from './harness.js';

// The service's own WebSocket library plays the viewer.
const { WebSocket } = createRequire(join(kRepo, 'service', 'package.json'))('ws');

const run = promisify(execFile);
const kStep = 20_000;

/** A CA and a localhost certificate it issued, as PEM files in `dir`. */
async function makeCertificates(dir) {
  const file = (name) => join(dir, name);
  const openssl = (...args) => run('openssl', args, { cwd: dir });
  const ecKey = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-noenc'];
  await openssl('req', '-x509', ...ecKey, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '1',
    '-subj', '/CN=Quorinth E2E CA', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  await openssl('req', ...ecKey, '-keyout', file('server.key'), '-out', file('server.csr'), '-subj', '/CN=localhost');
  await writeFile(file('server.ext'),
    'subjectAltName=DNS:localhost\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n');
  await openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-set_serial', `0x${Date.now().toString(16)}`, '-days', '1', '-extfile', file('server.ext'), '-out', file('server.pem'));
  return { ca: file('ca.pem'), cert: file('server.pem'), key: file('server.key') };
}

/** The service on https://localhost:<free port>, trusting its own certificate for the dev token hook. */
async function startTlsService(t, certs, env = {}) {
  const service = await startService(t, {
    bindHost: 'localhost',
    env: {
      QUORINTH_SERVICE_TLS_CERT: certs.cert,
      QUORINTH_SERVICE_TLS_KEY: certs.key,
      NODE_EXTRA_CA_CERTS: certs.ca,
      ...env,
    },
  });
  assert.equal(service.origin, `https://localhost:${service.port}`);
  return service;
}

/** quorinth-devhost against the service's https origin; `env` entries set to undefined are removed. */
async function startTlsHost(t, service, env) {
  const configHome = await tempDir(t, 'e2e-config-');
  const hostEnv = { ...process.env, ...env, XDG_CONFIG_HOME: configHome, XDG_CONFIG_DIRS: configHome };
  for (const [name, value] of Object.entries(hostEnv)) if (value === undefined) delete hostEnv[name];
  // Loopback candidates let the host reach the test's STUN server on 127.0.0.1.
  return startProcess(t, 'host', binary('src/devhost/quorinth-devhost'),
    ['--service', service.origin, '--gather-loopback'], { env: hostEnv });
}

async function devToken(service, ca) {
  const body = await new Promise((resolve, reject) => {
    const req = request(`${service.origin}/dev/tokens`, { method: 'POST', ca }, (res) => {
      let text = '';
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => (res.statusCode === 200 ? resolve(text) : reject(new Error(`dev token hook: ${res.statusCode} ${text}`))));
    });
    req.on('error', reject);
    req.end('{}');
  });
  return JSON.parse(body).access_token;
}

/** A viewer on the signaling server: `next(predicate)` resolves with the first matching packet. */
async function connectViewer(t, service, ca) {
  const ws = new WebSocket(service.signaling, { ca });
  const received = [];
  const waiters = [];
  ws.on('message', (data) => {
    const packet = JSON.parse(data.toString());
    received.push(packet);
    for (const w of [...waiters]) {
      if (w.predicate(packet)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(packet);
      }
    }
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  t.after(() => ws.terminate());
  return {
    send: (packet) => ws.send(JSON.stringify(packet)),
    next(predicate) {
      const seen = received.find(predicate);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => waiters.push({ predicate, resolve }));
    },
  };
}

/** Resolves with the first datagram that reaches `socket`. */
function firstDatagram(socket) {
  return new Promise((resolve) => socket.once('message', (message) => resolve(message)));
}

// An offer in the shape a browser viewer sends: receive-only H.264 video and Opus audio.
const kOffer = [
  'v=0', 'o=- 4611731400430051336 2 IN IP4 127.0.0.1', 's=-', 't=0 0', 'a=group:BUNDLE 0 1', 'a=msid-semantic: WMS',
  'm=video 9 UDP/TLS/RTP/SAVPF 108', 'c=IN IP4 0.0.0.0', 'a=rtcp:9 IN IP4 0.0.0.0',
  'a=ice-ufrag:Xq3b', 'a=ice-pwd:9r0rbWb2W7bQ2aDvo1aRkhFc', 'a=ice-options:trickle',
  'a=fingerprint:sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:D6:BC',
  'a=setup:actpass', 'a=mid:0', 'a=recvonly', 'a=rtcp-mux', 'a=rtpmap:108 H264/90000',
  'a=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f',
  'm=audio 9 UDP/TLS/RTP/SAVPF 111', 'c=IN IP4 0.0.0.0', 'a=rtcp:9 IN IP4 0.0.0.0',
  'a=ice-ufrag:Xq3b', 'a=ice-pwd:9r0rbWb2W7bQ2aDvo1aRkhFc', 'a=ice-options:trickle',
  'a=fingerprint:sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:D6:BC',
  'a=setup:actpass', 'a=mid:1', 'a=recvonly', 'a=rtcp-mux', 'a=rtpmap:111 opus/48000/2',
  'a=fmtp:111 minptime=10;useinbandfec=1', '',
].join('\r\n');

test('with the CA trusted the host signs in, registers over wss and takes its ICE servers over https', async (t) => {
  const certs = await makeCertificates(await tempDir(t, 'e2e-tls-'));
  const ca = await readFile(certs.ca);
  // The ICE-server API names a STUN server of ours: a binding request arriving
  // there shows the list the host fetched over https is the one it uses.
  const stun = createSocket('udp4');
  t.after(() => stun.close());
  await new Promise((resolve) => stun.bind(0, '127.0.0.1', resolve));
  const stunRequest = firstDatagram(stun);
  const service = await startTlsService(t, certs, {
    QUORINTH_SERVICE_ICE_SERVERS: JSON.stringify([{ urls: [`stun:127.0.0.1:${stun.address().port}`] }]),
  });

  // The token comes from the dev token hook: the host's first https call.
  const host = await startTlsHost(t, service, { SSL_CERT_FILE: certs.ca });
  await within(kStep, 'the host to connect over wss', host.waitForLine(/Bridge status: Peerless/), host);

  const viewer = await connectViewer(t, service, ca);
  viewer.send({ packetType: 'request', correlationId: '1', type: 'register-viewer', data: null, accessToken: await devToken(service, ca) });
  const registered = await within(kStep, 'the viewer\'s registration', viewer.next((p) => p.packetType === 'response'));
  assert.equal(registered.data.ok, true, JSON.stringify(registered));
  if (!registered.data.data.hostConnected) {
    await within(kStep, 'the host to register', viewer.next((p) => p.packetType === 'server-message' && p.type === 'host-connected'), host);
  }
  await within(kStep, 'the host to hear of the viewer', host.waitForLine(/Bridge status: AwaitingOffer/), host);

  // The host asks the API for ICE servers before it answers an offer.
  viewer.send({ packetType: 'relay', type: 'rtc-offer', data: { type: 'offer', sdp: kOffer } });
  const answer = await within(kStep, 'the host\'s answer', viewer.next((p) => p.packetType === 'relay' && p.type === 'rtc-answer'), host);
  assert.equal(answer.data.type, 'answer');
  assert.match(answer.data.sdp, /^m=video /m);
  assert.equal(host.count(/Failed to get ICE servers/), 0);
  const binding = await within(kStep, 'a STUN request to the server the API named', stunRequest, host);
  assert.equal(binding.readUInt16BE(0), 0x0001, 'a STUN Binding Request');
  assert.equal(binding.readUInt16BE(2), binding.length - 20, 'STUN header length');
});

test('without the CA the host refuses the service, on https and on wss', async (t) => {
  const certs = await makeCertificates(await tempDir(t, 'e2e-tls-'));
  const service = await startTlsService(t, certs);
  const token = await devToken(service, await readFile(certs.ca));
  // The service sends its CA along with its certificate (Node completes the
  // chain from the CAs it trusts), so the refusal names a self-signed root.
  const cases = [
    { name: 'dev token hook over https', env: { QUORINTH_ACCESS_TOKEN: undefined }, want: /could not get a token from the dev token hook: .*SSL certificate problem: self-signed certificate in certificate chain/ },
    { name: 'signaling over wss', env: { QUORINTH_ACCESS_TOKEN: token }, want: /Could not connect to wss:\/\/localhost:\d+\/: TLS handshake: certificate verify failed.*: self-signed certificate in certificate chain/ },
  ];
  for (const c of cases) {
    const host = await startTlsHost(t, service, { SSL_CERT_FILE: undefined, SSL_CERT_DIR: undefined, ...c.env });
    await within(kStep, `${c.name}: the refusal`, host.waitForLine(c.want), host);
    assert.equal(host.count(/Bridge status: Peerless/), 0, c.name);
  }
});
