// Access-token checks shared by the signaling server and the HTTP API.
import { SignJWT, createLocalJWKSet, importJWK, jwtVerify, errors } from 'jose';

// Texts the host's control panel recognises; they must stay exactly as they are.
export const kTokenRequired = 'accessToken is required';
export const kWrongAudience = 'unexpected "aud" claim value';

export class AccessTokenError extends Error {}

/**
 * Makes a verifier for JWT access tokens: signature against our own published
 * key, issuer, audience (the site origin), expiry and the RFC 9068 type.
 * It resolves to the token's claims or rejects with an AccessTokenError whose
 * message is safe to send back to the client.
 */
export function createAccessTokenVerifier({ publicJwks, issuer, audience }) {
  const keySet = createLocalJWKSet(publicJwks);
  return async function verifyAccessToken(token) {
    if (typeof token !== 'string' || token === '') throw new AccessTokenError(kTokenRequired);
    let payload;
    try {
      ({ payload } = await jwtVerify(token, keySet, {
        issuer,
        audience,
        typ: 'at+jwt',
        requiredClaims: ['sub', 'exp'],
        algorithms: ['RS256'],
      }));
    } catch (err) {
      throw new AccessTokenError(describeJoseError(err));
    }
    if (typeof payload.sub !== 'string' || payload.sub === '') throw new AccessTokenError('access token has no subject');
    return payload;
  };
}

function describeJoseError(err) {
  if (err instanceof errors.JWTExpired) return '"exp" claim timestamp check failed';
  if (err instanceof errors.JWTClaimValidationFailed) {
    // A missing audience is as wrong as a foreign one.
    if (err.claim === 'aud') return kWrongAudience;
    if (err.claim === 'iss') return 'unexpected "iss" claim value';
    if (err.claim === 'typ') return 'unexpected token type';
    return `invalid "${err.claim}" claim`;
  }
  if (err instanceof errors.JWSSignatureVerificationFailed) return 'signature verification failed';
  if (err instanceof errors.JWKSNoMatchingKey) return 'token was not signed by this service';
  if (err instanceof errors.JOSEAlgNotAllowed) return 'unexpected token signing algorithm';
  return 'invalid access token';
}

/**
 * Signs an access token with the provider's key, shaped like the provider's
 * own. Used by the dev token hook for expired or foreign-audience variants.
 */
export async function signAccessToken(privateJwks, claims, { expiresIn }) {
  const jwk = privateJwks.keys[0];
  const key = await importJWK(jwk, 'RS256');
  const now = Math.floor(Date.now() / 1000);
  const exp = now + expiresIn;
  // An already expired token must still look issued before it expired.
  const iat = Math.min(now, exp - 60);
  return new SignJWT({ ...claims, iat, exp })
    .setProtectedHeader({ alg: 'RS256', typ: 'at+jwt', kid: jwk.kid })
    .sign(key);
}
