#!/usr/bin/env node
'use strict';
// node tests/fakes/serve.js <service> --port 0 --data <dir> [switches]
// [--tls-cert cert.pem --tls-key key.pem: the port takes https as well]
// Prints the port on the first line, then serves on 127.0.0.1 until
// SIGTERM or SIGINT.

const path = require('path');
const fs = require('fs');
const { Core, parseRuleSwitch } = require('./core');

function fail(msg) {
  process.stderr.write('serve.js: ' + msg + '\n');
  process.exit(2);
}

const argv = process.argv.slice(2);
const service = argv.shift();
if (!service || !/^[a-z0-9_-]+$/.test(service)) fail('usage: serve.js <service> --port N --data DIR');
const file = path.join(__dirname, 'services', service + '.js');
if (!fs.existsSync(file)) fail('no service "' + service + '" (no ' + file + ')');

// --name value pairs; --fault may repeat.
const opts = { faults: [] };
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  if (!a.startsWith('--') || i + 1 >= argv.length) fail('switch "' + a + '" needs a value');
  const key = a.slice(2).replace(/-([a-z])/g, (_, c) => c.toUpperCase());
  const v = argv[++i];
  if (key === 'fault') opts.faults.push(v);
  else opts[key] = v;
}
if (opts.port === undefined || opts.data === undefined) fail('--port and --data are required');
const port = Number(opts.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) fail('--port: not a port: ' + opts.port);

const { create } = require(file);
(async () => {
  let core;
  try {
    core = new Core({ data: opts.data, tokenLifetime: Number(opts.tokenLifetime || 3600) });
    core.contentHostOn = opts.downloadRedirect === '1' || opts.downloadRedirect === 'true';
    core.addControlRoutes();
    create(core, opts);
    core.faults.add(opts.faults.map(parseRuleSwitch));
  } catch (e) {
    fail(e.message);
  }
  let bound;
  try {
    const tls = opts.tlsCert ? { cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey || opts.tlsCert) } : undefined;
    bound = await core.listen(port, tls);
  } catch (e) {
    fail('cannot listen on 127.0.0.1:' + port + ': ' + e.message);
  }
  process.stdout.write(bound + '\n');
  const stop = () => {
    core.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
})();
