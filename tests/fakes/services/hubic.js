'use strict';
// "hubic": hubiC's account interface in front of a real OpenStack object
// store with tempauth (see ../README.md): the OAuth 2 authorisation
// (GET /oauth/auth/, POST /oauth/token with the code or refresh-token
// grant), GET /1.0/account ({"status":"ok",..}) and GET
// /1.0/account/credentials, which answers the store's endpoint and a token
// of the tempauth user <account>:<user> with the key.
// Switches: --swift-auth URL (tempauth's /auth/v1.0), --swift-account,
// --swift-user, --swift-key, --client-id, --client-secret.
// Control: POST /_control/refused-tokens {"count": N}: the next N
// credentials (-1: all) carry a token the store refuses.

const { tempauth } = require('../swiftauth');
const crypto = require('crypto');

function create(core, opts) {
  const HttpError = core.HttpError;
  const authUrl = opts.swiftAuth;
  if (!authUrl) throw new Error('--swift-auth is required');
  const account = opts.swiftAccount || 'test';
  const user = opts.swiftUser || 'tester';
  const key = opts.swiftKey || 'testing';
  const clientId = opts.clientId || 'qv-hubic';
  const clientSecret = opts.clientSecret || 'qv-hubic-secret';
  let refused = 0;

  core.addOAuthRoutes('/oauth', clientId, clientSecret);
  // hubiC's own path of the authorisation page.
  const authorize = core.routes.find((r) => r.method === 'GET' && r.re.test('/oauth/authorize'));
  core.route('GET', '/oauth/auth/', (ctx) => authorize.handler(ctx));

  core.route('GET', '/1.0/account', (ctx) => {
    core.requireToken(ctx);
    core.json(ctx, 200, { status: 'ok', email: 'tester@example.invalid', offer: '25g' });
  });
  core.route('GET', '/1.0/account/credentials', async (ctx) => {
    core.requireToken(ctx);
    let got;
    try {
      got = await tempauth(authUrl, account + ':' + user, key);
      if (!got) throw new Error('tempauth refused the user');
    } catch (e) {
      throw new HttpError(503, 'unavailable', String(e.message));
    }
    let token = got.token;
    if (refused !== 0) {
      if (refused > 0) refused--;
      token = 'AUTH_tk' + crypto.randomBytes(16).toString('hex');
    }
    core.json(ctx, 200, {
      token,
      endpoint: got.url,
      expires: new Date(Date.now() + 86400000).toISOString(),
    });
  });
  core.route('POST', '/_control/refused-tokens', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    refused = Number(b.count || 0);
    core.json(ctx, 200, { count: refused });
  });
  return { routes: core.routes };
}

module.exports = { create };
