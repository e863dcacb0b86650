'use strict';
// The stand-in vendor backend (tools/devbackend) as a child process of the
// tests: started in a temporary state folder, steered through its admin API.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { binary, waitFor, stopProcess } = require('./processes');

async function startBackend(args = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-ui-backend-'));
  const ready = path.join(dir, 'ready');
  const log = fs.openSync(path.join(dir, 'devbackend.log'), 'w');
  const child = spawn(binary('devbackend'), ['--state', path.join(dir, 'state'), '--port', '0', '--admin-port', '0',
    '--ready-file', ready, ...args], { stdio: ['ignore', 'ignore', log] });
  fs.closeSync(log);
  // "devbackend listening URL admin URL ca FILE bases LIST"
  const line = await waitFor('devbackend', child, () => fs.existsSync(ready) && fs.readFileSync(ready, 'utf8').trim());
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
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { startBackend };
