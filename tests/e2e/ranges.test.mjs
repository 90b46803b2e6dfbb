// A listener's player fetches an episode in pieces, as players do when they
// seek or resume: curl asks for three byte ranges of the enclosure, and the
// pieces joined must be the uploaded file.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { fetchFeed } from './lib/feed_checks.mjs';
import { makeMp3 } from './lib/media.mjs';
import { Podcaster } from './lib/podcaster.mjs';
import { startServer } from './lib/server.mjs';

const run = promisify(execFile);

describe('a player fetches an episode in byte ranges', () => {
  const audio = makeMp3('Ranges', 200); // about 83 kB
  let server;
  let work;
  let enclosure;

  before(async () => {
    server = await startServer();
    work = await mkdtemp(path.join(os.tmpdir(), 'echomill-ranges-'));
    const podcaster = new Podcaster(server.base);
    await podcaster.signUp('ranges@example.test', 'password for ranges');
    await podcaster.saveSettings({ title: 'Seek Test', slug: 'seek-test', author: 'Tester' });
    await podcaster.createEpisode({
      title: 'Long one',
      description: '',
      publishedAt: '2026-07-08T09:30',
      audio: { name: 'long.mp3', bytes: audio, type: 'audio/mpeg' },
    });
    const xml = await fetchFeed(`${server.base}/rss/seek-test`);
    enclosure = xml.match(/<enclosure url="([^"]+)"/)?.[1];
    assert.ok(enclosure, `no enclosure in the feed:\n${xml}`);
  });
  after(async () => {
    if (work) await rm(work, { recursive: true, force: true });
    await server?.stop();
  });

  // Runs curl with `options` on the enclosure; returns the status, the
  // response head as sent and the body bytes.
  async function curl(options, index) {
    const body = path.join(work, `body${index}`);
    const headers = path.join(work, `headers${index}`);
    const running = run(
      'curl',
      ['--silent', '--show-error', ...options, '--dump-header', headers, '--output', body,
        '--write-out', '%{http_code}', enclosure],
      { timeout: 30000 },
    );
    running.child.stdin.end();
    const { stdout } = await running;
    return {
      status: Number(stdout),
      headers: await readFile(headers, 'latin1'),
      // curl writes no file for an answer without a body.
      bytes: await readFile(body).catch((error) => {
        if (error.code === 'ENOENT') return Buffer.alloc(0);
        throw error;
      }),
    };
  }

  test('three ranges joined are the uploaded file', async () => {
    const size = audio.length;
    const ranges = ['0-999', `1000-${size - 20001}`, `${size - 20000}-`];
    const parts = [];
    for (const [index, range] of ranges.entries()) {
      const part = await curl(['--range', range], index);
      assert.equal(part.status, 206, `range ${range}: status ${part.status}\n${part.headers}`);
      const [first, last] = range.split('-');
      const end = last === '' ? size - 1 : Number(last);
      assert.ok(
        part.headers.toLowerCase().includes(`content-range: bytes ${first}-${end}/${size}`),
        `range ${range}:\n${part.headers}`,
      );
      parts.push(part.bytes);
    }
    const joined = Buffer.concat(parts);
    assert.equal(joined.length, size);
    assert.ok(joined.equals(audio), 'the joined ranges differ from the uploaded file');
  });

  test('a range past the end is refused with 416', async () => {
    const part = await curl(['--range', `${audio.length + 10}-`], 9);
    assert.equal(part.status, 416, part.headers);
  });

  test('a player re-checking an unchanged episode gets 304', async () => {
    const first = await curl([], 10);
    assert.equal(first.status, 200);
    const modified = first.headers.match(/^last-modified: (.+?)\r?$/im)?.[1];
    assert.ok(modified, `no Last-Modified:\n${first.headers}`);
    const again = await curl(['--header', `If-Modified-Since: ${modified}`], 11);
    assert.equal(again.status, 304, again.headers);
    assert.equal(again.bytes.length, 0);
  });
});
