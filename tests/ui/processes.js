'use strict';
// Child processes of the browser tests: where the programs are, waiting for a
// start-up sign, and stopping with a signal (then SIGKILL if it lingers).

const fs = require('node:fs');
const path = require('node:path');

// ctest passes the build's program folder; by hand the dev build is the default.
const BIN_DIR = path.resolve(process.env.ORVANTA_BIN_DIR || path.join(__dirname, '../../build/dev/bin'));

function binary(name) {
  return path.join(BIN_DIR, name);
}

function missingBinaries(names) {
  return names.filter((n) => !fs.existsSync(binary(n)));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Polls `check` until it gives a truthy value; fails early when `child` ends.
async function waitFor(what, child, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (child && exited(child)) throw new Error(`${what} ended at start-up (status ${child.exitCode ?? child.signalCode})`);
    if (Date.now() > end) throw new Error(`${what} did not come up within ${ms} ms`);
    await sleep(25);
  }
}

async function stopProcess(child, signal = 'SIGTERM', graceMs = 5000) {
  if (!child || exited(child)) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  const t = setTimeout(() => child.kill('SIGKILL'), graceMs);
  await gone;
  clearTimeout(t);
}

module.exports = { BIN_DIR, binary, missingBinaries, sleep, waitFor, stopProcess };
