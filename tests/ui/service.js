'use strict';
// The real service (`service debug`) in a network namespace of the test's own,
// so its TUN adapter and routes never touch the host, with a control socket in
// a temporary folder (a Unix socket path is seen from both sides). Latency
// probes go from inside the namespace, so the 204 server that answers them
// runs in there too. Needs root; `serviceUnavailable` says why not.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { binary, atExit, tempDir, spawnChild, waitFor, stopProcess } = require('./processes');

let serial = 0;

function serviceUnavailable() {
  if (process.getuid() !== 0) return 'needs root (a network namespace and a TUN adapter for the service)';
  try {
    execFileSync('ip', ['-V'], { stdio: 'ignore' });
  } catch {
    return 'needs the ip command (iproute2)';
  }
  return '';
}

// On the namespace's loopback: an HTTP server answering 204 to everything, and a
// TCP server that accepts and never says a word (a node behind it stalls until
// the probe gives up). Prints both ports on one line.
const PROBE_SERVER = `
const s = require('node:http').createServer((q, r) => { r.writeHead(204); r.end(); });
const silent = require('node:net').createServer(() => {});
s.listen(0, '127.0.0.1', () => silent.listen(0, '127.0.0.1',
  () => console.log(s.address().port + ' ' + silent.address().port)));
`;

function connects(socketPath) {
  return new Promise((resolve) => {
    const s = net.connect(socketPath, () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

async function startService(backend) {
  const folder = tempDir('service');
  const dir = folder.path;
  fs.chmodSync(dir, 0o755);
  // run.sh deletes the namespaces of killed runs by the pid in the name.
  const netns = `orvanta-ui-${process.pid}-${++serial}`;
  const deleteNetns = () => execFileSync('ip', ['netns', 'delete', netns], { stdio: 'ignore' });
  const forgetNetns = atExit(deleteNetns);
  const children = [];
  const close = async () => {
    for (const c of children.reverse()) await stopProcess(c, 'SIGINT');
    try {
      deleteNetns();
    } catch {
      // never made
    }
    forgetNetns();
    folder.remove();
  };
  try {
    execFileSync('ip', ['netns', 'add', netns]);
    execFileSync('ip', ['-n', netns, 'link', 'set', 'lo', 'up']);

    const probe = spawnChild('ip', ['netns', 'exec', netns, process.execPath, '-e', PROBE_SERVER],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    children.push(probe);
    let out = '';
    probe.stdout.on('data', (d) => (out += d));
    const [port, silentPort] = (await waitFor('the probe server', probe, () => /^\d+ \d+\n/.test(out) && out))
      .trim().split(' ').map(Number);

    // Its own copy of the program: the service keeps its logs beside it.
    const exe = path.join(dir, 'service');
    fs.copyFileSync(binary('service'), exe);
    fs.chmodSync(exe, 0o755);
    const pipe = path.join(dir, 'control.sock');
    const log = fs.openSync(path.join(dir, 'service.out'), 'w');
    const env = { ...process.env, ORVANTA_PIPE: pipe, ORVANTA_DEV_CA_FILE: backend.ca };
    delete env.NOTIFY_SOCKET; // a readiness report is for systemd's own units only
    const service = spawnChild('ip', ['netns', 'exec', netns, exe, 'debug'], { stdio: ['ignore', log, log], env });
    fs.closeSync(log);
    children.push(service);
    // The socket file appears at bind, before the service listens on it.
    await waitFor('the service', service, () => connects(pipe));
    return {
      pipe,
      probeUrl: `http://127.0.0.1:${port}/generate_204`,
      silentPort,
      output: () => fs.readFileSync(path.join(dir, 'service.out'), 'utf8'),
      close,
    };
  } catch (e) {
    await close();
    throw e;
  }
}

module.exports = { startService, serviceUnavailable };
