// The provider's signing key. A key file keeps tokens valid across restarts;
// without one a fresh key is made per start, which is what tests want.
import { readFileSync } from 'node:fs';
import { calculateJwkThumbprint, exportJWK, generateKeyPair } from 'jose';

const kPrivateMembers = ['d', 'p', 'q', 'dp', 'dq', 'qi', 'k'];

/** Returns { privateJwks, publicJwks } with one RS256 signing key. */
export async function loadSigningKeys(signingKeyFile) {
  let privateJwk;
  if (signingKeyFile) {
    const parsed = JSON.parse(readFileSync(signingKeyFile, 'utf8'));
    privateJwk = Array.isArray(parsed.keys) ? parsed.keys[0] : parsed;
    if (!privateJwk || privateJwk.kty !== 'RSA' || !privateJwk.d) {
      throw new Error(`${signingKeyFile}: expected a private RSA JWK (or a JWKS holding one)`);
    }
  } else {
    const { privateKey } = await generateKeyPair('RS256', { extractable: true, modulusLength: 2048 });
    privateJwk = await exportJWK(privateKey);
  }
  // A key without an id is named by its thumbprint, so the same key file gives
  // the same id at every start and tokens signed before a restart still verify.
  const kid = privateJwk.kid || await calculateJwkThumbprint(privateJwk);
  privateJwk = { ...privateJwk, kid, use: 'sig', alg: 'RS256' };
  const publicJwk = Object.fromEntries(Object.entries(privateJwk).filter(([k]) => !kPrivateMembers.includes(k)));
  return { privateJwks: { keys: [privateJwk] }, publicJwks: { keys: [publicJwk] } };
}
