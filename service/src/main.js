// Entry point: `npm start --prefix service`.
import { loadConfig } from './config.js';
import { startService } from './service.js';

let service;
try {
  service = await startService(loadConfig());
} catch (err) {
  console.error(`reference service: ${err.message}`);
  process.exit(1);
}
// One machine-readable line, so a script that started us with port 0 learns
// where we are.
console.log(`READY ${JSON.stringify({ port: service.port, origin: service.siteOrigin, issuer: service.issuer, signaling: service.signalingUrl })}`);

let stopping = false;
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    if (stopping) process.exit(1);
    stopping = true;
    service.close().then(() => process.exit(0));
  });
}
