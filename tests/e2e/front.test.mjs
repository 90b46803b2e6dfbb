// A self-hoster's production set-up on loopback: the shipped nginx config
// terminating TLS in front of the server (which listens on 127.0.0.1 only and
// links to the front). A podcaster uploads a long episode through it; podcast
// apps read the feed and players fetch ranges through its cache.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, createWriteStream } from 'node:fs';
import { mkdir, mkdtemp, open, readFile, readdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { makeCertificate, startCountingProxy, startFront } from './lib/front.mjs';
import { freePort, startServer } from './lib/server.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const kUploadBytes = 190 * 1024 * 1024; // far beyond what the server holds in memory
const kSlice = 1024 * 1024; // the slice size in deploy/nginx.conf
// How long the front keeps a feed before it asks the origin again (nginx.conf),
// plus a second: nginx counts cache lifetimes in whole seconds.
const kFeedStaleAfterMs = 2000 + 1000 + 300;
// The server spools uploads to disk; its memory may move by buffers, not by the file.
const kRssGrowthLimit = 64 * 1024 * 1024;

// Deterministic bytes written straight to disk; returns their SHA-256.
const kFrameHeader = Buffer.from([0xff, 0xfb, 0x90, 0x00]);

async function writeLargeFile(file, size) {
  const hash = createHash('sha256');
  const out = createWriteStream(file);
  let seed = randomBytes(0);
  for (let written = 0; written < size; written += kSlice) {
    seed = createHash('sha512').update(seed).update(String(written)).digest();
    const block = Buffer.alloc(Math.min(kSlice, size - written));
    for (let i = 0; i < block.length; i += seed.length) seed.copy(block, i);
    block.writeUInt32BE(written / kSlice, 0); // no two slices alike
    // An MPEG audio frame header every 417 bytes (128 kbit/s): audio to the
    // server, which takes only what it can read as audio.
    for (let at = (417 - (written % 417)) % 417; at < block.length; at += 417) {
      kFrameHeader.copy(block, at);
    }
    hash.update(block);
    if (!out.write(block)) await new Promise((resolve) => out.once('drain', resolve));
  }
  await new Promise((resolve, reject) => out.end((error) => (error ? reject(error) : resolve())));
  return hash.digest('hex');
}

async function sha256Of(file) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  return hash.digest('hex');
}

async function rssBytes(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(status.match(/VmRSS:\s+(\d+) kB/)[1]) * 1024;
}

describe('behind the shipped nginx front', () => {
  let work;
  let server;
  let proxy;
  let front;
  let certificate;
  let cookie = '';
  let bigFile;
  let bigSha;
  let enclosure;

  // curl against the front, trusting only this run's certificate; returns
  // status, lower-cased headers and the body bytes.
  async function curl(url, options = [], index = 'x') {
    const body = path.join(work, `body-${index}`);
    const headers = path.join(work, `headers-${index}`);
    await rm(body, { force: true });
    const { stdout } = await run('curl', [
      '--silent', '--show-error', '--cacert', certificate.cert, '--dump-header', headers,
      '--output', body, '--write-out', '%{http_code}', ...(cookie ? ['--cookie', cookie] : []),
      ...options, url,
    ], { timeout: 120000, maxBuffer: 1 << 20 });
    return {
      status: Number(stdout),
      headers: (await readFile(headers, 'latin1')).toLowerCase(),
      bytes: await readFile(body).catch(() => Buffer.alloc(0)),
    };
  }

  // The status line, headers and the start of the body, for a failure's message.
  const shown = (answer) => `${answer.headers}\n${answer.bytes.subarray(0, 4000).toString('utf8')}`;

  const header = (answer, name) =>
    answer.headers.match(new RegExp(`^${name}: *(.*?)\\r?$`, 'm'))?.[1] ?? '';

  before(async () => {
    work = await mkdtemp(path.join(os.tmpdir(), 'echomill-front-'));
    certificate = await makeCertificate(work);
    const tlsPort = await freePort();
    // Spooled uploads stay in this run's own directory, as the README
    // advises: beside the uploads, and out of reach of whatever cleans /tmp.
    const spool = path.join(work, 'spool');
    await mkdir(spool);
    server = await startServer({
      env: {
        ECHOMILL_LINK: `https://127.0.0.1:${tlsPort}`, ECHOMILL_HOST: '127.0.0.1', TMPDIR: spool,
      },
    });
    proxy = await startCountingProxy(server.port);
    front = await startFront({ dir: work, tlsPort, originPort: proxy.port, ...certificate });

    const signUp = await curl(`${front.base}/signup`,
      ['--data-urlencode', 'email=front@example.test', '--data-urlencode', 'password=through the front'],
      'signup');
    assert.equal(signUp.status, 303, shown(signUp));
    cookie = header(signUp, 'set-cookie').split(';')[0];
    assert.match(cookie, /^session=/);
    const settings = await curl(`${front.base}/settings`,
      ['-F', 'podcast_title=Front Row', '-F', 'podcast_slug=front-row', '-F', 'podcast_author=Tester'],
      'settings');
    assert.equal(settings.status, 303, shown(settings));

    bigFile = path.join(work, 'long-episode.mp3');
    bigSha = await writeLargeFile(bigFile, kUploadBytes);
  });

  after(async () => {
    await front?.stop();
    await proxy?.close();
    await server?.stop();
    if (work) await rm(work, { recursive: true, force: true });
  });

  test('a 190 MB upload streams through to the server, whose memory stays flat', async (t) => {
    const baseline = await rssBytes(server.pid);
    let peak = baseline;
    let uploading = true;
    const sampling = (async () => {
      while (uploading) {
        peak = Math.max(peak, await rssBytes(server.pid));
        await sleep(25);
      }
    })();
    const upload = await curl(`${front.base}/episodes/new`, [
      '-F', 'title=The long one', '-F', 'description=', '-F', 'published_at=2026-07-08T09:30',
      '-F', `audio_file=@${bigFile};type=audio/mpeg`,
    ], 'upload').finally(() => { uploading = false; });
    await sampling;
    assert.equal(upload.status, 303, shown(upload));
    assert.equal(header(upload, 'location'), '/?success=episode+created');
    t.diagnostic(`server RSS ${(baseline / 2 ** 20).toFixed(1)} MiB before, ` +
      `${(peak / 2 ** 20).toFixed(1)} MiB at most during the upload`);
    assert.ok(peak - baseline < kRssGrowthLimit,
      `server RSS grew by ${((peak - baseline) / 2 ** 20).toFixed(1)} MiB during the upload`);

    const stored = await readdir(path.join(server.uploadDir, 'audio'));
    assert.equal(stored.length, 1, stored.join(', '));
    const storedPath = path.join(server.uploadDir, 'audio', stored[0]);
    const handle = await open(storedPath);
    assert.equal((await handle.stat()).size, kUploadBytes);
    await handle.close();
    assert.equal(await sha256Of(storedPath), bigSha);
  });

  test('the feed links to the front over https, and the front caches and revalidates it', async () => {
    const feedUrl = `${front.base}/rss/front-row`;
    const originFeeds = () => proxy.seen.filter((entry) => entry.url === '/rss/front-row');

    const first = await curl(feedUrl, [], 'feed1');
    assert.equal(first.status, 200, first.headers);
    const xml = first.bytes.toString('utf8');
    enclosure = xml.match(/<enclosure url="([^"]+)"/)?.[1];
    assert.ok(enclosure?.startsWith(`${front.base}/uploads/audio/`), `enclosure ${enclosure}`);
    assert.equal(xml.match(/<link>([^<]+)<\/link>/)?.[1], front.base);
    for (const [link] of xml.matchAll(/https?:\/\/127\.0\.0\.1[^"<\s]*/g)) {
      assert.ok(link.startsWith(`${front.base}/`) || link === front.base, `not through the front: ${link}`);
    }
    assert.ok(header(first, 'etag'), 'the feed carries an ETag');

    const second = await curl(feedUrl, [], 'feed2');
    assert.equal(header(second, 'x-cache-status'), 'hit');
    assert.deepEqual(second.bytes, first.bytes);
    assert.equal(originFeeds().length, 1, 'the origin saw the feed once');

    // Unchanged data: once stale, the front asks with the ETag and gets a 304.
    await sleep(kFeedStaleAfterMs);
    const unchanged = await curl(feedUrl, [], 'feed3');
    assert.equal(header(unchanged, 'x-cache-status'), 'revalidated');
    assert.deepEqual(unchanged.bytes, first.bytes);
    const asked = originFeeds().at(-1);
    assert.equal(asked.ifNoneMatch, header(first, 'etag'));
    assert.equal(asked.status, 304);

    // New data: the same question gets the new feed, which the front then serves.
    const tiny = path.join(work, 'short.mp3');
    await writeLargeFile(tiny, 4096);
    const published = await curl(`${front.base}/episodes/new`, [
      '-F', 'title=A short one', '-F', 'description=', '-F', 'published_at=2026-07-09T09:30',
      '-F', `audio_file=@${tiny};type=audio/mpeg`,
    ], 'upload2');
    assert.equal(published.status, 303, shown(published));
    await sleep(kFeedStaleAfterMs);
    const changed = await curl(feedUrl, [], 'feed4');
    assert.equal(changed.status, 200);
    assert.equal(header(changed, 'x-cache-status'), 'expired');
    assert.ok(changed.bytes.toString('utf8').includes('A short one'));
    assert.equal(originFeeds().at(-1).status, 200);
    assert.notEqual(header(changed, 'etag'), header(first, 'etag'));
    const again = await curl(feedUrl, [], 'feed5');
    assert.equal(header(again, 'x-cache-status'), 'hit');
    assert.deepEqual(again.bytes, changed.bytes);
  });

  test('ranges through the front equal the origin\'s, and each slice reaches the origin once', async () => {
    assert.ok(enclosure, 'the feed test found the enclosure');
    const originUrl = enclosure.replace(front.base, server.base);
    const mediaPath = new URL(enclosure).pathname;
    const span = `${5 * kSlice + 123}-${8 * kSlice + 4567}`;
    const viaFront = await curl(enclosure, ['--range', span], 'range-front');
    const fromOrigin = await curl(originUrl, ['--range', span], 'range-origin');
    assert.equal(viaFront.status, 206, viaFront.headers);
    assert.equal(fromOrigin.status, 206, fromOrigin.headers);
    assert.equal(header(viaFront, 'content-range'), header(fromOrigin, 'content-range'));
    assert.ok(viaFront.bytes.equals(fromOrigin.bytes), 'the same bytes');

    // A hundred players seeking around the first 40 MiB, ten at a time.
    const source = await open(bigFile);
    let state = 12345;
    const next = () => { state = (state * 1103515245 + 12345) % 2 ** 31; return state; };
    const ranges = Array.from({ length: 100 }, () => {
      const first = next() % (40 * kSlice);
      return [first, first + (next() % (3 * kSlice))];
    });
    for (let start = 0; start < ranges.length; start += 10) {
      await Promise.all(ranges.slice(start, start + 10).map(async ([first, last], offset) => {
        const answer = await curl(enclosure, ['--range', `${first}-${last}`], `r${start + offset}`);
        assert.equal(answer.status, 206, answer.headers);
        const expected = Buffer.alloc(last - first + 1);
        await source.read(expected, 0, expected.length, first);
        assert.ok(answer.bytes.equals(expected), `range ${first}-${last}`);
      }));
    }
    await source.close();

    const toOrigin = proxy.seen.filter((entry) => entry.url === mediaPath);
    const perSlice = new Map();
    for (const entry of toOrigin) {
      const [, first, last] = entry.range.match(/^bytes=(\d+)-(\d+)$/) ?? [];
      assert.ok(first !== undefined && Number(first) % kSlice === 0 &&
        Number(last) === Number(first) + kSlice - 1, `not a slice: "${entry.range}"`);
      perSlice.set(entry.range, (perSlice.get(entry.range) ?? 0) + 1);
    }
    for (const [range, count] of perSlice) {
      assert.equal(count, 1, `slice ${range} reached the origin ${count} times`);
    }
    assert.ok(perSlice.size <= 43, `${perSlice.size} slices for ranges within 43 MiB`);
  });
});
