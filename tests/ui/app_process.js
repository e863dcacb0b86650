'use strict';
// The real app in headless mode, one per test: its own temporary home (data
// folder, key folder, runtime folder for the single-instance lock), pointed at
// the test's devbackend and, when given, at a service's control socket.

const fs = require('node:fs');
const path = require('node:path');
const { binary, tempDir, spawnChild, waitForStart, stopProcess } = require('./processes');

const READY_PREFIX = 'app listening ';

// `backend` from startBackend; `service` from startService (absent: the control
// socket path leads nowhere, so the app sees the service as missing).
async function startApp({ backend, service = null, env = {} }) {
  const folder = tempDir('app');
  const home = folder.path;
  for (const d of ['data', 'keys', 'runtime', 'config']) fs.mkdirSync(path.join(home, d), { mode: 0o700 });
  const urlFile = path.join(home, 'app.url');
  // Its standard error, for when it fails to start.
  const errFile = path.join(home, 'app.err');
  const err = fs.openSync(errFile, 'w');
  const child = spawnChild(binary('app'), ['--headless', '--url-file', urlFile], {
    stdio: ['ignore', 'ignore', err],
    env: {
      PATH: process.env.PATH,
      HOME: home,
      LOCALAPPDATA: path.join(home, 'data'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_RUNTIME_DIR: path.join(home, 'runtime'),
      ORVANTA_DEV_KEY_DIR: path.join(home, 'keys'),
      ORVANTA_PIPE: service ? service.pipe : path.join(home, 'no-service.sock'),
      ...(service ? { ORVANTA_DEV_PROBE_URL: service.probeUrl } : {}),
      ...backend.appEnv(),
      ...env,
    },
  });
  fs.closeSync(err);
  const line = await waitForStart('app', child, () => {
    const text = fs.existsSync(urlFile) ? fs.readFileSync(urlFile, 'utf8') : '';
    return text.startsWith(READY_PREFIX) && text.endsWith('\n') && text.trim();
  }, folder, errFile);
  const loginUrl = line.slice(READY_PREFIX.length);
  const logFile = path.join(home, 'data', 'Orvanta', 'app.log');
  return {
    loginUrl,
    base: new URL('/', loginUrl).href,
    // The app's own log: headless OpenURL writes the links it was asked to open there.
    log: () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8') : ''),
    async close() {
      // SIGTERM is the tray's quit: it asks the service to disconnect first.
      await stopProcess(child, 'SIGTERM', 20000);
      folder.remove();
    },
  };
}

module.exports = { startApp };
