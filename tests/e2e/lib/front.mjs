// The shipped nginx front (deploy/nginx.conf) on loopback: the file as a
// self-hoster installs it, with only its ports, paths and certificate moved
// into a temporary directory, and a counting proxy between nginx and the
// server so a test sees every request that reaches the origin.
import { execFile, spawn } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { canConnect, freePort } from './server.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const shippedConfig = path.resolve(here, '..', '..', '..', 'deploy', 'nginx.conf');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A front still running when this process ends is stopped with it.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

// Debian's nginx-light and nginx carry the slice module built in; a build
// without it cannot run the shipped config.
export async function nginxWithSlices() {
  const { stderr } = await run('nginx', ['-V']);
  if (!stderr.includes('--with-http_slice_module')) {
    throw new Error('this nginx lacks the slice module: install nginx-light or nginx');
  }
  return 'nginx';
}

// A certificate for 127.0.0.1 made for this run, which the clients trust.
export async function makeCertificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  await run('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert,
  ]);
  return { cert, key };
}

// Every request the origin receives, with its answer's status.
export async function startCountingProxy(originPort) {
  const seen = [];
  const agent = new http.Agent({ keepAlive: true });
  const proxy = http.createServer((request, response) => {
    const entry = {
      method: request.method,
      url: request.url,
      range: request.headers.range ?? '',
      ifNoneMatch: request.headers['if-none-match'] ?? '',
      status: 0,
    };
    seen.push(entry);
    const upstream = http.request(
      {
        host: '127.0.0.1', port: originPort, method: request.method, path: request.url,
        headers: request.headers, agent,
      },
      (answer) => {
        entry.status = answer.statusCode;
        response.writeHead(answer.statusCode, answer.rawHeaders);
        answer.pipe(response);
      },
    );
    upstream.on('error', () => response.destroy());
    request.pipe(upstream);
  });
  proxy.keepAliveTimeout = 60000;
  const port = await freePort();
  await new Promise((resolve) => proxy.listen(port, '127.0.0.1', resolve));
  return {
    port,
    seen,
    close: () => new Promise((resolve) => { agent.destroy(); proxy.closeAllConnections(); proxy.close(resolve); }),
  };
}

// The shipped config with this run's ports, paths and certificate: nothing
// else is changed, so the test exercises what is deployed.
export function templated(config, { tlsPort, httpPort, originPort, dir, cert, key }) {
  const replaced = config
    .split('\n')
    .filter((line) => !line.includes('listen [::]'))
    .join('\n')
    .replaceAll('listen 443 ssl', `listen 127.0.0.1:${tlsPort} ssl`)
    .replaceAll('listen 80;', `listen 127.0.0.1:${httpPort};`)
    .replaceAll('server 127.0.0.1:8080;', `server 127.0.0.1:${originPort};`)
    .replaceAll('/var/cache/nginx/', `${dir}/cache/`)
    .replaceAll('/etc/letsencrypt/live/pods.example.org/fullchain.pem', cert)
    .replaceAll('/etc/letsencrypt/live/pods.example.org/privkey.pem', key)
    .replaceAll('/var/www/html', `${dir}/www`);
  const directives = replaced.split('\n').filter((line) => !line.trim().startsWith('#')).join('\n');
  for (const original of ['8080', '/var/cache/', '/etc/letsencrypt', 'listen 443', 'listen 80']) {
    if (directives.includes(original)) throw new Error(`the config changed: "${original}" is left`);
  }
  return replaced;
}

// nginx in the foreground with the templated config inside a minimal main
// config of its own (logs, temporary files and pid in `dir`).
export async function startFront({ dir, tlsPort, originPort, cert, key }) {
  const binary = await nginxWithSlices();
  const httpPort = await freePort();
  await mkdir(path.join(dir, 'cache'), { recursive: true });
  await mkdir(path.join(dir, 'www'), { recursive: true });
  const site = templated(await readFile(shippedConfig, 'utf8'),
    { tlsPort, httpPort, originPort, dir, cert, key });
  await writeFile(path.join(dir, 'echomill.conf'), site);
  const main = [
    // As root the workers would otherwise be "nobody", who can't write here.
    process.getuid() === 0 ? 'user root;' : '',
    'daemon off;',
    'worker_processes 2;',
    `pid ${dir}/nginx.pid;`,
    `error_log ${dir}/error.log warn;`,
    'events { worker_connections 1024; }',
    'http {',
    `  access_log ${dir}/access.log;`,
    `  client_body_temp_path ${dir}/body;`,
    `  proxy_temp_path ${dir}/proxy;`,
    `  fastcgi_temp_path ${dir}/fastcgi;`,
    `  uwsgi_temp_path ${dir}/uwsgi;`,
    `  scgi_temp_path ${dir}/scgi;`,
    `  include ${dir}/echomill.conf;`,
    '}',
  ].join('\n');
  const mainPath = path.join(dir, 'nginx.conf');
  await writeFile(mainPath, main);
  await run(binary, ['-t', '-q', '-p', dir, '-c', mainPath]);

  const child = spawn(binary, ['-p', dir, '-c', mainPath], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => { log += chunk; });
  running.add(child);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.once('exit', () => running.delete(child));
  const deadline = Date.now() + 15000;
  while (!(await canConnect(tlsPort))) {
    if (child.exitCode !== null || Date.now() > deadline) {
      const errors = await readFile(path.join(dir, 'error.log'), 'utf8').catch(() => '');
      throw new Error(`nginx did not start:\n${log}\n${errors}`);
    }
    await sleep(20);
  }
  return {
    base: `https://127.0.0.1:${tlsPort}`,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}
