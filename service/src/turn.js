// Time-limited TURN credentials in the shared-secret scheme TURN servers such
// as coturn check without a call back to us (its "use-auth-secret"): the user
// name is the expiry time (Unix seconds) and the user, the password the
// base64 HMAC-SHA1 of the user name under the secret both sides hold. A
// credential handed to a viewer or a host is thus good for `ttlSeconds` only,
// and the secret itself never leaves the service.
import { createHmac } from 'node:crypto';

/** The ICE-server entry for `subject` at `nowSeconds`, or null without TURN. */
export function turnServer({ urls, secret, ttlSeconds }, subject, nowSeconds = Math.floor(Date.now() / 1000)) {
  if (!secret || !Array.isArray(urls) || urls.length === 0) return null;
  // A colon in the subject would read as the end of the expiry.
  const username = `${nowSeconds + ttlSeconds}:${String(subject).replaceAll(':', '_')}`;
  const credential = createHmac('sha1', secret).update(username).digest('base64');
  return { urls: [...urls], username, credential };
}
