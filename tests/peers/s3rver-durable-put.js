// Loaded into the S3 test server before it starts (node --require). Its
// file store answers a PUT once the body has passed through, before the
// object's file is written and closed, so a GET right after could read an
// empty object; S3 itself reads its own writes. This store answers only
// once the file is closed.
'use strict';
const Module = require('module');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

async function putObject(object) {
  const objectPath = this.getResourcePath(object.bucket, object.key, 'object');
  await fs.promises.mkdir(path.dirname(objectPath), { recursive: true });
  const [size, md5] = await new Promise((resolve, reject) => {
    const out = fs.createWriteStream(objectPath);
    const hash = crypto.createHash('md5');
    let total = 0;
    out.on('error', reject);
    out.on('close', () => resolve([total, hash.digest('hex')]));
    if (Buffer.isBuffer(object.content)) {
      hash.update(object.content);
      total = object.content.length;
      out.end(object.content);
    } else {
      object.content.on('error', reject);
      object.content.on('data', (chunk) => {
        hash.update(chunk);
        total += chunk.length;
      });
      object.content.pipe(out);
    }
  });
  await this.putMetadata(object.bucket, object.key, object.metadata, md5);
  return { size, md5 };
}

let patched = false;
const load = Module._load;
Module._load = function (request, parent, isMain) {
  const exported = load.apply(this, arguments);
  const file = parent && request.endsWith('filesystem') ? Module._resolveFilename(request, parent) : '';
  if (file.endsWith(path.join('s3rver', 'lib', 'stores', 'filesystem.js')) && exported &&
      exported.prototype && typeof exported.prototype.putObject === 'function' &&
      exported.prototype.putObject !== putObject) {
    exported.prototype.putObject = putObject;
    patched = true;
  }
  return exported;
};

// The server loads its store as it starts, before the event loop runs: a
// store not found here is a server this file does not know.
setImmediate(() => {
  if (!patched) {
    console.error('s3rver-durable-put.js: the server\'s file store was not found');
    process.exit(70);
  }
});
