#!/usr/bin/env node
'use strict';
// The official Graph client (@microsoft/microsoft-graph-client) uploading
// files to the OneDrive test server, as many at once as asked:
//   node onedrive_uploads.js <origin> <token> <folder id> <file list> <parallel> <node_modules>
// Each file goes as one PUT of its bytes under its own name. Prints the
// seconds taken; a failed upload ends it with status 1.
const fs = require('fs');
const path = require('path');

const [origin, token, folder, list, parallelText, modules] = process.argv.slice(2);
const Graph = require(path.join(path.resolve(modules), '@microsoft', 'microsoft-graph-client'));
// The client speaks to an https host; its fetch (the global one) is
// pointed at the server for that host, as the server's own client test does.
const PUBLIC = 'https://graph.test';
const realFetch = globalThis.fetch;
globalThis.fetch = (url, opts) =>
  realFetch(String(url).startsWith(PUBLIC) ? origin + String(url).slice(PUBLIC.length) : url, opts);
const client = Graph.Client.initWithMiddleware({
  authProvider: { getAccessToken: async () => token },
  baseUrl: PUBLIC + '/',
  customHosts: new Set(['graph.test']),
});
const files = fs.readFileSync(list, 'utf8').split('\n').filter((l) => l);
const parallel = Math.max(1, Number(parallelText));

(async () => {
  let next = 0;
  const t0 = process.hrtime.bigint();
  const worker = async () => {
    for (let k = next++; k < files.length; k = next++) {
      const f = files[k];
      const it = await client
        .api('/me/drive/items/' + folder + ':/' + encodeURIComponent(path.basename(f)) + ':/content')
        .put(fs.readFileSync(f));
      if (!it || !it.id) throw new Error(f + ': no item in the reply');
    }
  };
  await Promise.all(Array.from({ length: parallel }, worker));
  console.log(String(Number(process.hrtime.bigint() - t0) / 1e9));
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
