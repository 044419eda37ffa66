#!/usr/bin/env node
'use strict';
// The official Node client (dropbox) uploading files to the Dropbox test
// server, as many at once as asked:
//   node dropbox_uploads.js <origin> <token> <folder path> <file list> <parallel> <node_modules>
// The file list has one local path a line; each file goes as one upload
// request under its own name. Prints the seconds taken; a failed upload
// ends it with status 1.
const fs = require('fs');
const path = require('path');

const [origin, token, folder, list, parallelText, modules] = process.argv.slice(2);
const Dbx = require(path.join(path.resolve(modules), 'dropbox'));
// The service's hosts all stand for the test server.
const fetchToServer = (url, opts) => fetch(String(url).replace(/^https:\/\/[^/]+/, origin), opts);
const dbx = new Dbx.Dropbox({ accessToken: token, fetch: fetchToServer });
const files = fs.readFileSync(list, 'utf8').split('\n').filter((l) => l);
const parallel = Math.max(1, Number(parallelText));

(async () => {
  let next = 0;
  const t0 = process.hrtime.bigint();
  const worker = async () => {
    for (let k = next++; k < files.length; k = next++) {
      const f = files[k];
      const r = await dbx.filesUpload({
        path: folder + '/' + path.basename(f), contents: fs.readFileSync(f),
        mode: { '.tag': 'overwrite' }, client_modified: '2024-01-01T00:00:00Z',
      });
      if (r.status !== 200) throw new Error(f + ': status ' + r.status);
    }
  };
  await Promise.all(Array.from({ length: parallel }, worker));
  console.log(String(Number(process.hrtime.bigint() - t0) / 1e9));
})().catch((e) => {
  console.error(e.message || String(e));
  process.exit(1);
});
