'use strict';
// The tempauth log-in of a real OpenStack object store, as the identity
// services in front of it (services/rackspace.js, services/hubic.js) ask
// for it: { token, url } of the user with the key, null when tempauth
// refuses them (401).

const http = require('http');

function tempauth(authUrl, user, key) {
  return new Promise((resolve, reject) => {
    const req = http.get(authUrl, { headers: { 'X-Auth-User': user, 'X-Auth-Key': key } }, (res) => {
      res.resume();
      res.on('end', () => {
        if (res.statusCode === 401) resolve(null);
        else if (res.statusCode !== 200) reject(new Error('tempauth answered ' + res.statusCode));
        else resolve({ token: res.headers['x-auth-token'], url: res.headers['x-storage-url'] });
      });
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error('tempauth did not answer')));
  });
}

module.exports = { tempauth };
