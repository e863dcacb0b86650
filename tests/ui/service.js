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
  if (!fs.existsSync(V2RAY)) return `needs ${V2RAY} as the nodes (the service measures only a node's proxy outbound)`;
  return '';
}

// The nodes: one VLESS server (v2ray) on the namespace's loopback, a user per
// node; the service measures and tunnels only through proxy outbounds.
const V2RAY = '/usr/bin/v2ray';
const NODE_PORT = 18443;
const NODE_USERS = ['5783a3e7-e373-51cd-8642-c83782b807c5', '9a1f0f3e-1b7c-4c55-9a43-3a3f7c3b2d11',
  '2c1d7e8a-3b4f-4a6e-8d9c-0e1f2a3b4c5d'];
// `server`: which node server (0, or 1 when the service was started with two).
const nodeOutbound = (i, server = 0) => ({
  protocol: 'vless',
  tag: 'proxy',
  settings: { vnext: [{ address: '127.0.0.1', port: NODE_PORT + server, users: [{ id: NODE_USERS[i % NODE_USERS.length], encryption: 'none' }] }] },
});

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

// `nodeServers`: how many v2ray servers, each a port of its own (NODE_PORT + n),
// so that a test can end one (`endNodeServer`) while the other runs on.
async function startService(backend, { nodeServers = 1 } = {}) {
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

    const servers = [];
    for (let n = 0; n < nodeServers; n++) {
      const port = NODE_PORT + n;
      const nodeConfig = path.join(dir, `node${n}.json`);
      fs.writeFileSync(nodeConfig, JSON.stringify({
        log: { loglevel: 'none' },
        inbounds: [{ listen: '127.0.0.1', port, protocol: 'vless',
          settings: { clients: NODE_USERS.map((id) => ({ id })), decryption: 'none' } }],
        outbounds: [{ protocol: 'freedom' }],
      }));
      const node = spawnChild('ip', ['netns', 'exec', netns, V2RAY, '-config', nodeConfig], { stdio: 'ignore' });
      children.push(node);
      servers.push(node);
      await waitFor('the node (v2ray)', node, () => {
        try {
          execFileSync('ip', ['netns', 'exec', netns, 'bash', '-c', `exec 3<>/dev/tcp/127.0.0.1/${port}`],
            { stdio: 'ignore' });
          return true;
        } catch {
          return false;
        }
      });
    }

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
      nodeOutbound,
      // Ends node server `n` (its v2ray process), as a node that goes down.
      endNodeServer: (n) => stopProcess(servers[n], 'SIGKILL'),
      output: () => fs.readFileSync(path.join(dir, 'service.out'), 'utf8'),
      close,
    };
  } catch (e) {
    await close();
    throw e;
  }
}

module.exports = { startService, serviceUnavailable };
