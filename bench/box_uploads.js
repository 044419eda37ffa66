#!/usr/bin/env node
'use strict';
// The official Node client (box-node-sdk) uploading files to the Box test
// server, as many at once as asked:
//   node box_uploads.js <origin> <token> <folder id> <file list> <parallel> <node_modules>
// The file list has one local path a line; each file goes as one upload
// request under its own name, with its content time. Prints the seconds
// taken; a failed upload ends it with status 1.
const fs = require('fs');
const path = require('path');

const [origin, token, folder, list, parallelText, modules] = process.argv.slice(2);
const base = path.join(path.resolve(modules), 'box-node-sdk');
const sdk = require(base);
const nets = require(path.join(base, 'lib', 'networking', 'index.js'));
const utils = require(path.join(base, 'lib', 'internal', 'utils.js'));
const session = new nets.NetworkSession({
  baseUrls: new nets.BaseUrls({ baseUrl: origin, uploadUrl: origin + '/api', oauth2Url: origin + '/api/oauth2' }),
});
const client = new sdk.BoxClient({ auth: new sdk.BoxDeveloperTokenAuth({ token }), networkSession: session });
const files = fs.readFileSync(list, 'utf8').split('\n').filter((l) => l);
const parallel = Math.max(1, Number(parallelText));

(async () => {
  let next = 0;
  const t0 = process.hrtime.bigint();
  const worker = async () => {
    for (let k = next++; k < files.length; k = next++) {
      const f = files[k];
      const up = await client.uploads.uploadFile({
        attributes: { name: path.basename(f), parent: { id: folder },
          contentModifiedAt: utils.dateTimeFromString('2024-01-01T00:00:00Z') },
        file: fs.createReadStream(f),
      });
      if (!up.entries || !up.entries[0] || !up.entries[0].id) throw new Error(f + ': no file in the reply');
    }
  };
  await Promise.all(Array.from({ length: parallel }, worker));
  console.log(String(Number(process.hrtime.bigint() - t0) / 1e9));
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
