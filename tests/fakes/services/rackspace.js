'use strict';
// "rackspace": Rackspace's identity service, authentication 1.1, in front
// of a real OpenStack object store with tempauth (see ../README.md).
// POST /v1.1/auth takes the account's credentials as XML
// (<credentials username=".." key=".."/>) or JSON ({"credentials":
// {"username":..,"key":..}}), asks the store's tempauth for a token of
// the user <account>:<username> with the key, and answers as the service
// does: the token and the service catalogue whose "cloudFiles" entry holds
// the storage URL. Switches: --swift-auth URL (tempauth's /auth/v1.0),
// --swift-account NAME.
// Control: POST /_control/refused-tokens {"count": N} hands out, for the
// next N authentications (-1: all), a token the store refuses.

const { tempauth } = require('../swiftauth');
const crypto = require('crypto');

const NS = 'http://docs.rackspacecloud.com/auth/api/v1.1';

function unescapeXml(s) {
  return s.replace(/&(amp|lt|gt|quot|apos|#x[0-9a-fA-F]+|#[0-9]+);/g, (_, e) => {
    if (e === 'amp') return '&';
    if (e === 'lt') return '<';
    if (e === 'gt') return '>';
    if (e === 'quot') return '"';
    if (e === 'apos') return "'";
    if (e[1] === 'x') return String.fromCodePoint(parseInt(e.slice(2), 16));
    return String.fromCodePoint(parseInt(e.slice(1), 10));
  });
}

function escapeXml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&apos;');
}

// The credentials of a 1.1 request body; null when it holds none.
function credentialsOf(text, contentType) {
  if (/json/i.test(contentType || '')) {
    try {
      const c = JSON.parse(text).credentials;
      if (c && typeof c.username === 'string' && typeof c.key === 'string')
        return { username: c.username, key: c.key };
    } catch {
      return null;
    }
    return null;
  }
  const m = /<credentials\b([^>]*)\/?>/.exec(text);
  if (!m) return null;
  const attrs = {};
  const re = /([A-Za-z_:][\w:.-]*)\s*=\s*("([^"]*)"|'([^']*)')/g;
  let a;
  while ((a = re.exec(m[1])) !== null) attrs[a[1]] = unescapeXml(a[3] !== undefined ? a[3] : a[4]);
  if (attrs.xmlns !== NS || attrs.username === undefined || attrs.key === undefined) return null;
  return { username: attrs.username, key: attrs.key };
}

function create(core, opts) {
  const HttpError = core.HttpError;
  const authUrl = opts.swiftAuth;
  const account = opts.swiftAccount || 'test';
  if (!authUrl) throw new Error('--swift-auth is required');
  let refused = 0;

  core.route('POST', '/v1.1/auth', async (ctx) => {
    const text = (await core.readBody(ctx.req, 65536)).toString('utf8');
    const c = credentialsOf(text, ctx.req.headers['content-type']);
    if (!c) {
      core.send(ctx, 400, { 'Content-Type': 'application/xml' },
        '<?xml version="1.0" encoding="UTF-8"?><badRequest xmlns="' + NS + '" code="400">' +
        '<message>Invalid credentials document</message></badRequest>');
      return;
    }
    let got;
    try {
      got = await tempauth(authUrl, account + ':' + c.username, c.key);
    } catch (e) {
      throw new HttpError(503, 'unavailable', String(e.message));
    }
    if (!got) {
      core.send(ctx, 401, { 'Content-Type': 'application/xml' },
        '<?xml version="1.0" encoding="UTF-8"?><unauthorized xmlns="' + NS + '" code="401">' +
        '<message>Username or api key is invalid</message></unauthorized>');
      return;
    }
    let token = got.token;
    if (refused !== 0) {
      if (refused > 0) refused--;
      token = 'AUTH_tk' + crypto.randomBytes(16).toString('hex');
    }
    const expires = new Date(Date.now() + 86400000).toISOString();
    const body =
      '<?xml version="1.0" encoding="UTF-8"?>\n<auth xmlns="' + NS + '">\n' +
      '  <token id="' + escapeXml(token) + '" expires="' + expires + '"/>\n' +
      '  <serviceCatalog>\n' +
      '    <service name="cloudFilesCDN">\n' +
      '      <endpoint region="DFW" v1Default="true" publicURL="https://cdn.invalid/v1/none"/>\n' +
      '    </service>\n' +
      '    <service name="cloudFiles">\n' +
      '      <endpoint region="DFW" v1Default="true" publicURL="' + escapeXml(got.url) +
      '" internalURL="' + escapeXml(got.url) + '"/>\n' +
      '    </service>\n' +
      '  </serviceCatalog>\n</auth>\n';
    core.send(ctx, 200, { 'Content-Type': 'application/xml' }, body);
  });

  core.route('POST', '/_control/refused-tokens', async (ctx) => {
    const b = await core.readJSON(ctx.req);
    refused = Number(b.count || 0);
    core.json(ctx, 200, { count: refused });
  });

  return { routes: core.routes };
}

module.exports = { create };
