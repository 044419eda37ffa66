#!/usr/bin/env node
'use strict';
// The Dropbox test server against the official Node client (dropbox from
// build/npm):
//   node dropbox-client.js <scratch folder> <node_modules folder>
// Starts the server itself (--port 0); the client's fetch is given the
// server's origin for the service's hosts. Authorises with a code, lists with
// cursors and goes on as a change feed, uploads in one request (add,
// overwrite, update, autorename; names without regard to case) and through
// upload sessions (one broken half way and resumed from the offset the
// server names, one whose reply was lost), checks content_hash against a
// computation of its own, downloads whole and in a range, moves, copies,
// deletes, and recovers from an expired token and a 429.
// Prints "all ok" at the end; a failed check ends it with status 1.

const path = require('path');
const crypto = require('crypto');
const { start, raw, makeCheck } = require('./clienttools');

const [scratch, modules] = process.argv.slice(2);
if (!scratch || !modules) {
  console.error('usage: dropbox-client.js <scratch folder> <node_modules folder>');
  process.exit(2);
}
let Dbx;
try {
  Dbx = require(path.join(path.resolve(modules), 'dropbox'));
} catch (e) {
  console.log('FAIL: the npm package dropbox is not installed in ' + modules +
    ' (' + e.message.split('\n')[0] + '): run scripts/install-deps.sh (npm ci of package-lock.json into build/npm)');
  process.exit(1);
}

const { check, failures } = makeCheck();
// content_hash computed here on its own: the SHA-256 of the SHA-256s of
// 4 MiB blocks. (The client's CommonJS hasher cannot be used: its build
// reads crypto's missing default export.)
function ownHash(b) {
  const outer = crypto.createHash('sha256');
  for (let at = 0; at < b.length; at += 4194304) outer.update(crypto.createHash('sha256').update(b.subarray(at, at + 4194304)).digest());
  return outer.digest('hex');
}
const bytes = (n, seed) => {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = (i * 13 + seed * 5 + (i >> 9)) & 0xff;
  return b;
};
async function expectError(p, status, summaryStart, what) {
  try {
    await p;
    check(false, what + ': no error');
  } catch (e) {
    const summary = e.error && e.error.error_summary;
    check(e.status === status && typeof summary === 'string' && summary.startsWith(summaryStart), what, { status: e.status, error: e.error });
    return e;
  }
  return null;
}

(async () => {
  const srv = await start('dropbox', path.join(scratch, 'dropbox-client'), ['--page-size', '4']);
  const port = srv.port;
  const origin = 'http://127.0.0.1:' + port;
  // The service's hosts (api., content., www.) all stand for this server.
  const fetchToServer = (url, opts) => fetch(String(url).replace(/^https:\/\/[^/]+/, origin), opts);
  try {
    const auth = new Dbx.DropboxAuth({ clientId: 'qv-dropbox', clientSecret: 'qv-dropbox-secret', fetch: fetchToServer });
    const redirect = 'http://127.0.0.1:9/cb';
    const authUrl = new URL(await auth.getAuthenticationUrl(redirect, 'st1', 'code', 'offline'));
    const r = await raw(port, 'GET', '/oauth2/authorize' + authUrl.search);
    check(r.status === 302, 'authorize redirects', r.status);
    const loc = new URL(r.headers.location);
    check(loc.searchParams.get('state') === 'st1', 'authorize keeps the state');
    const tok = (await auth.getAccessTokenFromCode(redirect, loc.searchParams.get('code'))).result;
    check(tok.access_token && tok.refresh_token && tok.token_type === 'bearer', 'code exchange', tok);
    auth.setAccessToken(tok.access_token);
    auth.setRefreshToken(tok.refresh_token);
    auth.setAccessTokenExpiresAt(new Date(Date.now() + tok.expires_in * 1000));
    const dbx = new Dbx.Dropbox({ auth, fetch: fetchToServer });

    const acct = (await dbx.usersGetCurrentAccount()).result;
    check(acct.account_id && acct.email === 'test@example.com', 'current account', acct);
    const usage = (await dbx.usersGetSpaceUsage()).result;
    check(usage.allocation['.tag'] === 'individual' && usage.allocation.allocated > 0, 'space usage', usage);

    const made = (await dbx.filesCreateFolderV2({ path: '/Docs' })).result.metadata;
    check(made.path_display === '/Docs' && made.path_lower === '/docs', 'folder made', made);
    await expectError(dbx.filesCreateFolderV2({ path: '/DOCS' }), 409, 'path/conflict/folder', 'a folder taken in another case');
    const feedStart = (await dbx.filesListFolderGetLatestCursor({ path: '/Docs', recursive: true })).result.cursor;

    // One-request uploads; content_hash as computed here.
    const files = {};
    for (let i = 0; i < 6; i++) {
      const data = bytes(500 + i * 101, i);
      const p = '/Docs/f' + i + '.bin';
      const m = (await dbx.filesUpload({ path: p, contents: data, mode: { '.tag': 'add' }, client_modified: '2020-01-02T03:04:0' + i + 'Z' })).result;
      check(m.size === data.length && m.content_hash === ownHash(data) && m.client_modified === '2020-01-02T03:04:0' + i + 'Z',
        'upload ' + p, m);
      files[p] = { data, meta: m };
    }
    const f0 = files['/Docs/f0.bin'];
    await expectError(dbx.filesUpload({ path: '/docs/F0.BIN', contents: Buffer.from('other'), mode: { '.tag': 'add' } }), 409,
      'path/conflict/file', 'add onto a name taken in another case');
    const same = (await dbx.filesUpload({ path: '/docs/F0.BIN', contents: f0.data, mode: { '.tag': 'add' } })).result;
    check(same.id === f0.meta.id && same.rev === f0.meta.rev && same.path_display === '/Docs/f0.bin',
      'the same content under another case is the same file, unchanged', same);
    const ren = (await dbx.filesUpload({ path: '/Docs/f0.bin', contents: Buffer.from('other'), mode: { '.tag': 'add' }, autorename: true })).result;
    check(ren.path_display === '/Docs/f0 (1).bin', 'autorename', ren);
    await expectError(dbx.filesUpload({ path: '/Docs/f1.bin', contents: Buffer.from('v2'), mode: { '.tag': 'update', update: '0123456789abcdef' } }),
      409, 'path/conflict/file', 'update with another rev');
    const f1 = files['/Docs/f1.bin'];
    const upd = (await dbx.filesUpload({ path: '/Docs/f1.bin', contents: Buffer.from('v2'), mode: { '.tag': 'update', update: f1.meta.rev } })).result;
    check(upd.size === 2 && upd.id === f1.meta.id && upd.rev !== f1.meta.rev, 'update with the current rev', upd);
    const ow = (await dbx.filesUpload({ path: '/Docs/f2.bin', contents: Buffer.from('over'), mode: { '.tag': 'overwrite' } })).result;
    check(ow.size === 4 && ow.id === files['/Docs/f2.bin'].meta.id, 'overwrite keeps the id', ow);

    // Listing pages with cursors (the server's page size is 4).
    const seen = [];
    let page = (await dbx.filesListFolder({ path: '/Docs' })).result;
    let pages = 1;
    for (;;) {
      for (const e of page.entries) seen.push(e.path_display);
      if (!page.has_more || pages > 10) break;
      page = (await dbx.filesListFolderContinue({ cursor: page.cursor })).result;
      pages++;
    }
    check(pages === 2 && seen.length === 7 && new Set(seen).size === 7, 'listing pages, each item once', { pages, seen });
    const listCursor = page.cursor;

    // An upload session broken half way: the reply of one append is lost,
    // one append is dropped; the client learns where to go on from the
    // server's incorrect_offset and finishes.
    const CH = 65536;
    const big = bytes(CH * 5 + 321, 7);
    const sid = (await dbx.filesUploadSessionStart({ contents: big.subarray(0, CH) })).result.session_id;
    await dbx.filesUploadSessionAppendV2({ cursor: { session_id: sid, offset: CH }, contents: big.subarray(CH, 2 * CH) });
    await raw(port, 'POST', '/_control/faults', { rules: [{ path: '/2/files/upload_session/append_v2', fault: 'lost' },
      { path: '/2/files/upload_session/append_v2', fault: 'drop' }] });
    let off = 2 * CH;
    let lostSeen = 0;
    for (let tries = 0; off < big.length && tries < 20; tries++) {
      try {
        await dbx.filesUploadSessionAppendV2({ cursor: { session_id: sid, offset: off }, contents: big.subarray(off, Math.min(off + CH, big.length)) });
        off = Math.min(off + CH, big.length);
      } catch (e) {
        if (e.status === 409 && e.error.error['.tag'] === 'incorrect_offset') {
          off = e.error.error.correct_offset;
        } else {
          // No answer: the same chunk again; when the lost one was kept, the
          // server names the offset to go on from.
          lostSeen++;
        }
      }
    }
    check(lostSeen === 2, 'a lost and a dropped append failed at the client', lostSeen);
    const wrongFinish = dbx.filesUploadSessionFinish({ cursor: { session_id: sid, offset: big.length - 1 },
      commit: { path: '/Docs/big.bin', mode: { '.tag': 'add' } } });
    const wf = await expectError(wrongFinish, 409, 'lookup_failed/incorrect_offset', 'finish at a wrong offset');
    check(wf && wf.error.error.lookup_failed.correct_offset === big.length, 'the correct offset is named', wf && wf.error);
    const bm = (await dbx.filesUploadSessionFinish({ cursor: { session_id: sid, offset: big.length },
      commit: { path: '/Docs/big.bin', mode: { '.tag': 'add' }, client_modified: '2021-06-07T08:09:10Z' } })).result;
    check(bm.size === big.length && bm.content_hash === ownHash(big) && bm.client_modified === '2021-06-07T08:09:10Z',
      'session finished', bm);

    // Downloads.
    const dl = (await dbx.filesDownload({ path: '/docs/BIG.bin' })).result;
    check(Buffer.from(dl.fileBinary).equals(big) && dl.path_display === '/Docs/big.bin', 'download by a path in another case');
    const part = (await dbx.filesDownload({ path: '/Docs/f3.bin' }, { extraHeaders: { Range: 'bytes=5-14' } })).result;
    check(Buffer.from(part.fileBinary).equals(files['/Docs/f3.bin'].data.subarray(5, 15)), 'ranged download', part.fileBinary.length);

    // Move, a case-only rename, copy, delete.
    const mv = (await dbx.filesMoveV2({ from_path: '/Docs/f3.bin', to_path: '/Docs/Sub/g3.bin' })).result.metadata;
    check(mv.path_display === '/Docs/Sub/g3.bin' && mv.id === files['/Docs/f3.bin'].meta.id, 'move into a new folder', mv);
    const moved = (await dbx.filesDownload({ path: '/Docs/Sub/g3.bin' })).result;
    check(Buffer.from(moved.fileBinary).equals(files['/Docs/f3.bin'].data), 'a moved file keeps its content');
    const cs = (await dbx.filesMoveV2({ from_path: '/Docs/Sub/g3.bin', to_path: '/Docs/Sub/G3.BIN' })).result.metadata;
    check(cs.path_display === '/Docs/Sub/G3.BIN' && cs.name === 'G3.BIN', 'a rename of the case only', cs);
    await expectError(dbx.filesMoveV2({ from_path: '/Docs/f4.bin', to_path: '/Docs/F5.bin' }), 409, 'to/conflict/file',
      'a move onto a name taken in another case');
    const cp = (await dbx.filesCopyV2({ from_path: '/Docs/f4.bin', to_path: '/Copy/f4.bin' })).result.metadata;
    const mvDir = (await dbx.filesMoveV2({ from_path: '/Copy', to_path: '/Moved/Copy' })).result.metadata;
    const inDir = (await dbx.filesDownload({ path: '/Moved/Copy/f4.bin' })).result;
    check(mvDir.path_display === '/Moved/Copy' && Buffer.from(inDir.fileBinary).equals(files['/Docs/f4.bin'].data),
      'a moved folder keeps its files and their content');

    check(cp.content_hash === files['/Docs/f4.bin'].meta.content_hash && cp.id !== files['/Docs/f4.bin'].meta.id, 'copy', cp);
    await dbx.filesDeleteV2({ path: '/Docs/f5.bin' });
    await expectError(dbx.filesGetMetadata({ path: '/Docs/f5.bin' }), 409, 'path/not_found', 'a deleted file');

    // The change feed from the cursor taken before the uploads, and from the
    // listing's cursor.
    const feed = async (cursor) => {
      const out = [];
      let c = cursor;
      for (let n = 0; n < 20; n++) {
        const pg = (await dbx.filesListFolderContinue({ cursor: c })).result;
        out.push(...pg.entries);
        c = pg.cursor;
        if (!pg.has_more) break;
      }
      return { entries: out, cursor: c };
    };
    const ch = await feed(listCursor);
    const byPath = new Map(ch.entries.map((e) => [e.path_lower, e]));
    check(byPath.get('/docs/f3.bin') && byPath.get('/docs/f3.bin')['.tag'] === 'deleted', 'a moved file is deleted at its old path', ch.entries);
    check(byPath.get('/docs/sub') && byPath.get('/docs/sub')['.tag'] === 'folder' && !byPath.has('/docs/sub/g3.bin'),
      'a listing of one level reports the new folder, not what lies in it', ch.entries);
    check(byPath.get('/docs/f5.bin') && byPath.get('/docs/f5.bin')['.tag'] === 'deleted' &&
      byPath.get('/docs/f5.bin').path_display === '/Docs/f5.bin' && byPath.get('/docs/f5.bin').name === 'f5.bin',
      'a deleted file in the feed, spelled as it was', byPath.get('/docs/f5.bin'));
    check(byPath.get('/docs/big.bin') && byPath.get('/docs/big.bin')['.tag'] === 'file', 'the session file in the feed');
    check(!byPath.has('/copy/f4.bin') && !byPath.has('/moved/copy/f4.bin'), 'the feed keeps to its folder');
    const all = await feed(feedStart);
    const allPaths = all.entries.map((e) => e.path_lower);
    check(all.entries.filter((e) => e['.tag'] === 'file').length === 7 && new Set(allPaths).size === allPaths.length &&
      all.entries.some((e) => e.path_display === '/Docs/Sub/G3.BIN'), 'the recursive feed since the start, each path once',
      all.entries.map((e) => e.path_display));
    const quiet = (await dbx.filesListFolderContinue({ cursor: ch.cursor })).result;
    check(quiet.entries.length === 0 && !quiet.has_more, 'nothing after the end', quiet);

    // An expired token: 401 expired_access_token, then the client's refresh.
    await raw(port, 'POST', '/_control/expire-tokens');
    await expectError(dbx.usersGetCurrentAccount(), 401, 'expired_access_token', 'a request with an expired token');
    await auth.refreshAccessToken();
    check((await dbx.usersGetCurrentAccount()).result.account_id === acct.account_id, 'a request after the refresh');
    // And a refresh the client makes by itself before its token runs out.
    await raw(port, 'DELETE', '/_control/requests');
    auth.setAccessTokenExpiresAt(new Date(Date.now() - 1000));
    await dbx.usersGetSpaceUsage();
    const log = (await raw(port, 'GET', '/_control/requests')).json.lines;
    check(log[0] === 'POST /oauth2/token 200' && log[1] === 'POST /2/users/get_space_usage 200', 'the client refreshes first', log);

    // 429 with Retry-After and retry_after.
    await raw(port, 'POST', '/_control/faults', { rules: [{ path: '/2/users/get_current_account', fault: '429', retryAfter: 2 }] });
    const e429 = await expectError(dbx.usersGetCurrentAccount(), 429, 'too_many_requests', 'a 429');
    check(e429 && e429.error.error.retry_after === 2 && e429.headers.get('retry-after') === '2', 'retry_after and Retry-After', e429 && e429.error);
    check((await dbx.usersGetCurrentAccount()).result.account_id === acct.account_id, 'the request asked again');
  } catch (e) {
    check(false, 'unexpected exception', String(e && e.stack ? e.stack : e).slice(0, 2000) + (e && e.error ? ' ' + JSON.stringify(e.error) : ''));
  } finally {
    srv.proc.kill('SIGTERM');
  }
  if (failures() === 0) console.log('all ok');
  process.exit(failures() === 0 ? 0 : 1);
})();
