'use strict';
// The stand-in vendor backend (tools/devbackend) as a child process of the
// tests: started in a temporary state folder, steered through its admin API.

const fs = require('node:fs');
const path = require('node:path');
const { binary, tempDir, spawnChild, waitForStart, stopProcess } = require('./processes');

async function startBackend(args = []) {
  const folder = tempDir('backend');
  const dir = folder.path;
  const ready = path.join(dir, 'ready');
  const logFile = path.join(dir, 'devbackend.log');
  const log = fs.openSync(logFile, 'w');
  const child = spawnChild(binary('devbackend'), ['--state', path.join(dir, 'state'), '--port', '0', '--admin-port', '0',
    '--ready-file', ready, ...args], { stdio: ['ignore', 'ignore', log] });
  fs.closeSync(log);
  // "devbackend listening URL admin URL ca FILE bases LIST"
  const line = await waitForStart('devbackend', child,
    () => fs.existsSync(ready) && fs.readFileSync(ready, 'utf8').trim(), folder, logFile);
  const [, , url, , adminUrl, , ca, , bases] = line.split(/\s+/);

  async function admin(method, route, body) {
    const res = await fetch(adminUrl + route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`devbackend ${method} ${route}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  return {
    url,
    ca,
    bases,
    admin,
    // The variables that point a dev build of the app at this backend.
    appEnv() {
      return {
        ORVANTA_DEV_API_BASES: bases,
        ORVANTA_DEV_CA_FILE: ca,
        ORVANTA_DEV_DOWNLOAD_PREFIX: url + '/download/',
      };
    },
    // Backend requests since `since` (a sequence number), optionally of one path.
    async requests(since = 0, pathPrefix = '') {
      const { requests } = await admin('GET', '/admin/requests?since=' + since);
      return requests.filter((r) => r.path.startsWith(pathPrefix));
    },
    reset: () => admin('POST', '/admin/reset'),
    async close() {
      await stopProcess(child, 'SIGTERM');
      folder.remove();
    },
  };
}

module.exports = { startBackend };
