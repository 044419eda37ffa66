'use strict';
// What the scripts that check a test server share: starting it with
// serve.js, plain requests of their own, and the check counter.

const http = require('http');
const path = require('path');
const { spawn } = require('child_process');

// The server on a free port with its data in dataDir; resolves to
// {proc, port, err()} once the port is printed.
function start(service, dataDir, extra = []) {
  return new Promise((resolve, reject) => {
    const p = spawn(process.execPath, [path.join(__dirname, 'serve.js'), service, '--port', '0', '--data', dataDir, ...extra],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('no port in 10 s: ' + err)), 10000);
    p.stderr.on('data', (d) => (err += d));
    p.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve({ proc: p, port: Number(out.split('\n')[0]), err: () => err });
      }
    });
    p.on('exit', (code) => reject(new Error('server ended (' + code + '): ' + err)));
  });
}

// A request of the script's own: body a Buffer (sent as is) or an object
// (sent as JSON); resolves to {status, headers, body, text, json}.
function raw(port, method, p, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body));
    const h = Object.assign({}, headers);
    if (data) {
      if (!Object.keys(h).some((k) => k.toLowerCase() === 'content-type')) h['Content-Type'] = 'application/json';
      h['Content-Length'] = data.length;
    }
    const r = http.request({ host: '127.0.0.1', port, method, path: p, agent: false, headers: h }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => {
        const b = Buffer.concat(parts);
        const text = b.toString('utf8');
        let json;
        try {
          json = JSON.parse(text);
        } catch {}
        resolve({ status: res.statusCode, headers: res.headers, body: b, text, json });
      });
      res.on('error', reject);
    });
    r.on('error', reject);
    r.setTimeout(10000, () => r.destroy(new Error('timeout')));
    r.end(data);
  });
}

function makeCheck() {
  let failures = 0;
  const check = (cond, what, detail) => {
    if (!cond) {
      failures++;
      console.log('FAIL: ' + what + (detail === undefined ? '' : ' -- ' + JSON.stringify(detail)));
    }
    return cond;
  };
  return { check, failures: () => failures };
}

module.exports = { start, raw, makeCheck };
