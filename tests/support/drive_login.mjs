#!/usr/bin/env node
// Plays the browser in an OpenID Connect sign-in: opens a login URL made by the
// host, follows the provider's redirects with a cookie jar, fills in and
// submits the reference service's login form, and stops where the provider
// sends the browser to the client's redirect URI. That URL (with "code" and
// "state", or "error") is printed on standard output.
//
//   node tests/support/drive_login.mjs <loginURL> [user] [password]
//
// Exits 0 with the URL, or non-zero with a message on standard error when the
// sign-in does not reach the redirect URI (wrong password, provider error page,
// too many hops). Uses the reference service's own browser-less client.

import { followLogin } from '../../service/src/login_flow.js';

function fail(message) {
  process.stderr.write(`drive_login: ${message}\n`);
  process.exit(1);
}

const [loginUrl, username = 'dev', password = 'dev'] = process.argv.slice(2);
if (!loginUrl) fail('usage: node drive_login.mjs <loginURL> [user] [password]');
try {
  const redirectUri = new URL(loginUrl).searchParams.get('redirect_uri');
  process.stdout.write(`${await followLogin(loginUrl, { redirectUri, username, password })}\n`);
} catch (err) {
  fail(err.message);
}
