'use strict';
// Child processes of the browser tests: where the programs are, waiting for a
// start-up sign, stopping with a signal (then SIGKILL if it lingers), and what
// a test process must not leave behind even when its run is cut short.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

// ctest passes the build's program folder; by hand the dev build is the default.
const BIN_DIR = path.resolve(process.env.ORVANTA_BIN_DIR || path.join(__dirname, '../../build/dev/bin'));

function binary(name) {
  return path.join(BIN_DIR, name);
}

function missingBinaries(names) {
  return names.filter((n) => !fs.existsSync(binary(n)));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Undo steps for whatever is still open when the process ends (a failed hook,
// ctest's timeout signal, Ctrl-C), run last-registered first. They must be
// synchronous: an 'exit' handler cannot wait. The test runner forwards SIGTERM
// to each file's process, and a signal would otherwise end it without 'exit'.
const undoAtExit = new Set();
process.on('exit', () => {
  for (const undo of [...undoAtExit].reverse()) {
    try {
      undo();
    } catch {
      // the rest still has to go
    }
  }
});
for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143]]) process.on(signal, () => process.exit(code));

// Registers `undo` for the exit; returns the function that drops it again.
function atExit(undo) {
  undoAtExit.add(undo);
  return () => undoAtExit.delete(undo);
}

// A temporary folder named after this process, so that run.sh can tell the
// folders of runs that were killed outright (SIGKILL runs no handler).
function tempDir(kind) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `orvanta-ui-${process.pid}-${kind}-`));
  const remove = () => fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
  const forget = atExit(remove);
  return {
    path: dir,
    remove() {
      forget();
      remove();
    },
  };
}

// spawn, with the child killed at exit unless it has ended by then.
function spawnChild(command, args, options) {
  const child = spawn(command, args, options);
  const forget = atExit(() => child.kill('SIGKILL'));
  child.once('exit', forget);
  return child;
}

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

function tail(file, lines = 20) {
  if (!fs.existsSync(file)) return '';
  return fs.readFileSync(file, 'utf8').trimEnd().split('\n').slice(-lines).join('\n');
}

// waitFor for a program started in a folder of its own: when the sign does not
// come, the program is killed and the folder removed, and the error carries
// the end of the program's log (read before the folder goes).
async function waitForStart(what, child, check, folder, log) {
  try {
    return await waitFor(what, child, check);
  } catch (e) {
    await stopProcess(child, 'SIGKILL');
    const last = tail(log);
    folder.remove();
    if (last) e.message += `\nlast lines of ${path.basename(log)}:\n${last}`;
    throw e;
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

// Closes each of `items` (the last first) even when one of them fails; the
// failures are thrown after the last close.
async function closeAll(items) {
  const errors = [];
  for (const item of [...items].reverse()) {
    try {
      await item?.close();
    } catch (e) {
      errors.push(e);
    }
  }
  if (errors.length === 1) throw errors[0];
  if (errors.length) throw new AggregateError(errors, `${errors.length} closes failed`);
}

module.exports = {
  BIN_DIR, binary, missingBinaries, sleep, atExit, tempDir, spawnChild, waitFor, waitForStart, stopProcess, closeAll,
};
