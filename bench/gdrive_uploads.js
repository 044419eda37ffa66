#!/usr/bin/env node
'use strict';
// The official Node client (@googleapis/drive) uploading files to the
// Google Drive test server, as many at once as asked:
//   node gdrive_uploads.js <origin> <token> <folder id> <file list> <parallel> <node_modules>
// The file list has one local path a line; each file goes as one multipart
// upload under its own name. Prints the seconds taken; a failed upload
// ends it with status 1.
const fs = require('fs');
const path = require('path');

const [origin, token, folder, list, parallelText, modules] = process.argv.slice(2);
const drivePkg = require(path.join(path.resolve(modules), '@googleapis', 'drive'));
const auth = new drivePkg.auth.OAuth2({ clientId: 'bench', clientSecret: 'bench' });
auth.setCredentials({ access_token: token, expiry_date: Date.now() + 3600 * 1000 });
const drive = drivePkg.drive({ version: 'v3', auth, rootUrl: origin + '/' });
const files = fs.readFileSync(list, 'utf8').split('\n').filter((l) => l);
const parallel = Math.max(1, Number(parallelText));

(async () => {
  let next = 0;
  const t0 = process.hrtime.bigint();
  const worker = async () => {
    for (let k = next++; k < files.length; k = next++) {
      const f = files[k];
      const r = await drive.files.create({
        requestBody: { name: path.basename(f), parents: [folder], modifiedTime: '2024-01-01T00:00:00.000Z' },
        media: { mimeType: 'application/octet-stream', body: fs.createReadStream(f) },
        fields: 'id,size,md5Checksum',
      }, { rootUrl: origin + '/' });
      if (r.status !== 200) throw new Error(f + ': status ' + r.status);
    }
  };
  await Promise.all(Array.from({ length: parallel }, worker));
  console.log(String(Number(process.hrtime.bigint() - t0) / 1e9));
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
