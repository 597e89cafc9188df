import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { exportJWK, generateKeyPair } from 'jose';
import { loadSigningKeys } from '../src/keys.js';

test('a key file without a key id gives the same id at every start, and one with an id keeps it', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'service-keys-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const { privateKey } = await generateKeyPair('RS256', { extractable: true, modulusLength: 2048 });
  const jwk = await exportJWK(privateKey);
  const file = join(dir, 'key.json');
  writeFileSync(file, JSON.stringify(jwk));
  const first = await loadSigningKeys(file);
  const second = await loadSigningKeys(file);
  assert.ok(first.publicJwks.keys[0].kid);
  assert.equal(second.publicJwks.keys[0].kid, first.publicJwks.keys[0].kid);
  assert.equal(first.publicJwks.keys[0].d, undefined);

  writeFileSync(file, JSON.stringify({ keys: [{ ...jwk, kid: 'named' }] }));
  assert.equal((await loadSigningKeys(file)).privateJwks.keys[0].kid, 'named');
});
