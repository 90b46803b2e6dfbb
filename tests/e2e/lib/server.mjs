// Starts the real echomill binary on a free loopback port in a temporary
// directory of its own (database and upload tree), and stops it again.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repoRoot = path.resolve(here, '..', '..', '..');

// ctest names the binary it built; run by hand, the suite uses `make`'s build.
export function binaryPath() {
  return process.env.ECHOMILL_BINARY || path.join(repoRoot, 'build', 'echomill');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Servers still running when this process ends (a failed hook, a signal
// from ctest's time-out) are killed with it rather than left behind.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => process.exit(128 + os.constants.signals[signal]));
}

// The listening line is logged before the socket is bound, so after it the
// port is polled until it accepts, or the process gives up (port taken).
async function waitUntilServing(child, port, log, deadline) {
  while (!log.text.includes('Echomill listening on')) {
    if (child.exitCode !== null) return false;
    if (Date.now() > deadline) throw new Error(`no listening line; log:\n${log.text}`);
    await sleep(20);
  }
  while (!(await canConnect(port))) {
    if (child.exitCode !== null) return false;
    if (Date.now() > deadline) throw new Error(`port ${port} never accepted; log:\n${log.text}`);
    await sleep(20);
  }
  return true;
}

async function startOnce(dir, extraEnv) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (name.startsWith('ECHOMILL_') || name === 'PORT') delete env[name];
  }
  Object.assign(env, {
    // Spooled uploads stay in the story's own directory, beside the upload
    // tree as the README advises, out of reach of whatever else uses /tmp.
    TMPDIR: dir,
    ECHOMILL_DB: path.join(dir, 'echomill.db'),
    ECHOMILL_UPLOAD_DIR: path.join(dir, 'uploads'),
    ECHOMILL_LINK: base,
    PORT: String(port),
    ...extraEnv,
  });
  const child = spawn(binaryPath(), [], { cwd: dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
  const log = { text: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    log.text += chunk;
  });
  const spawned = new Promise((resolve, reject) => {
    child.once('spawn', resolve);
    child.once('error', reject);
  });
  await spawned;
  running.add(child);
  child.once('exit', () => running.delete(child));
  const serving = await waitUntilServing(child, port, log, Date.now() + 15000);
  return { child, port, base, log, serving };
}

// A running server: `base` is its address (also its ECHOMILL_LINK unless
// `env` sets another), `dir` holds "echomill.db" and "uploads/", `pid` is the
// process. `stop()` kills it and removes `dir`.
export async function startServer({ env = {} } = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'echomill-e2e-'));
  for (let attempt = 0; attempt < 5; attempt++) {
    const started = await startOnce(dir, env);
    if (!started.serving) continue; // another process took the port meanwhile
    const { child, port, base, log } = started;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    return {
      base,
      port,
      pid: child.pid,
      dir,
      uploadDir: path.join(dir, 'uploads'),
      log: () => log.text,
      async stop() {
        if (child.exitCode === null && child.signalCode === null) {
          child.kill('SIGKILL');
          await exited;
        }
        await rm(dir, { recursive: true, force: true });
      },
    };
  }
  await rm(dir, { recursive: true, force: true });
  throw new Error('echomill did not start on any free port');
}
