// gPodder, a desktop podcast player, subscribes to a published podcast from
// its command line (gpo), downloads the episodes and checks for new ones.
// gpo exits 0 even when a download fails or a feed does not parse, so every
// verdict here comes from the files on disk and from what gpo lists.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readdir, readFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { fetchFeed } from './lib/feed_checks.mjs';
import { makeMp3 } from './lib/media.mjs';
import { Podcaster, publish, samplePodcast } from './lib/podcaster.mjs';
import { startServer } from './lib/server.mjs';

const run = promisify(execFile);

// A gPodder of its own in a temporary folder: settings, database and downloads.
class Gpo {
  static async create() {
    const gpo = new Gpo();
    gpo.root = await mkdtemp(path.join(os.tmpdir(), 'echomill-gpodder-'));
    gpo.downloads = path.join(gpo.root, 'downloads');
    const env = { ...process.env };
    delete env.DISPLAY;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    gpo.env = {
      ...env,
      HOME: gpo.root,
      GPODDER_HOME: path.join(gpo.root, 'home'),
      GPODDER_DOWNLOAD_DIR: gpo.downloads,
    };
    return gpo;
  }

  async run(...args) {
    try {
      const running = run('gpo', args, { env: this.env, timeout: 90000 });
      running.child.stdin.end(); // CI has no terminal; gpo must never wait for one
      const { stdout, stderr } = await running;
      return `${stdout}\n${stderr}`;
    } catch (error) {
      assert.fail(`gpo ${args.join(' ')} failed: ${error.message}\n${error.stdout}\n${error.stderr}`);
    }
  }

  // The episodes gpo knows of a feed, as [guid, title] pairs in its order.
  async episodes(feedUrl) {
    const output = await this.run('episodes', '--guid', feedUrl);
    return output
      .split('\n')
      .map((line) => line.match(/^\s*\d+\.\s+(\S+)\s+\S\s+(.*?)\s*$/))
      .filter(Boolean)
      .map(([, guid, title]) => [guid, title]);
  }

  // Every downloaded file, as the bytes in it.
  async downloadedFiles() {
    const files = [];
    const walk = async (dir) => {
      for (const entry of await readdir(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) await walk(full);
        else files.push({ name: full, bytes: await readFile(full) });
      }
    };
    await walk(this.downloads).catch((error) => {
      if (error.code !== 'ENOENT') throw error;
    });
    return files;
  }

  async remove() {
    await rm(this.root, { recursive: true, force: true });
  }
}

function assertSameFiles(files, uploads, log) {
  const sizes = (list) => list.map((bytes) => `${bytes.length} bytes`).join(', ');
  const remaining = [...uploads];
  for (const file of files) {
    const index = remaining.findIndex((bytes) => bytes.equals(file.bytes));
    assert.notEqual(index, -1, `${file.name} (${file.bytes.length} bytes) matches no upload\n${log}`);
    remaining.splice(index, 1);
  }
  assert.equal(remaining.length, 0, `not downloaded: ${sizes(remaining)}\n${log}`);
}

describe('gPodder subscribes, downloads and updates', () => {
  const podcast = samplePodcast();
  let server;
  let gpo;
  let podcaster;
  let feedUrl;

  before(async () => {
    server = await startServer();
    podcaster = new Podcaster(server.base);
    await podcaster.signUp('gpodder-host@example.test', 'a long password');
    await podcaster.saveSettings(podcast);
    for (const episode of podcast.episodes) await podcaster.createEpisode(episode);
    feedUrl = `${server.base}/rss/${podcast.slug}`;
    await fetchFeed(feedUrl);
    gpo = await Gpo.create();
  });
  after(async () => {
    await gpo?.remove();
    await server?.stop();
  });

  test('the downloads are byte for byte the uploaded audio', async () => {
    let log = await gpo.run('subscribe', feedUrl);
    assert.match(log, /Successfully added/, log);
    log += await gpo.run('-v', 'download');
    assertSameFiles(
      await gpo.downloadedFiles(),
      podcast.episodes.map((episode) => episode.audio.bytes),
      log,
    );
  });

  test('an update sees exactly the published episodes', async () => {
    const log = await gpo.run('-v', 'update', feedUrl);
    assert.match(log, /0 new episodes/, log);
    const episodes = await gpo.episodes(feedUrl);
    assert.deepEqual(
      episodes.map(([, title]) => title).sort(),
      podcast.episodes.map((episode) => episode.title).sort(),
      log,
    );
    for (const [guid] of episodes) assert.match(guid, /^http:\/\/127\.0\.0\.1:\d+\/uploads\/audio\//);
  });

  test('a new episode shows up at the next update and downloads', async () => {
    const bonus = {
      title: 'Bonus: the mill at night',
      description: 'Recorded after hours.',
      publishedAt: '2026-07-20T22:00',
      audio: { name: 'bonus.mp3', bytes: makeMp3('Bonus', 60), type: 'audio/mpeg' },
    };
    await podcaster.createEpisode(bonus);
    await fetchFeed(feedUrl);
    let log = await gpo.run('-v', 'update', feedUrl);
    assert.match(log, /1 new episode/, log);
    log += await gpo.run('-v', 'download');
    assertSameFiles(
      await gpo.downloadedFiles(),
      [...podcast.episodes, bonus].map((episode) => episode.audio.bytes),
      log,
    );
  });

  // A podcaster who fixes an episode's audio must not make every listener
  // download it again as a new episode.
  test('new audio for an episode is the same episode at the next update', async () => {
    const before = await gpo.episodes(feedUrl);
    const [newest] = await podcaster.episodeIDs(); // the bonus, newest first
    await podcaster.editEpisode(newest, {
      title: 'Bonus: the mill at night',
      description: 'Recorded after hours, now with the right audio.',
      publishedAt: '2026-07-20T22:00',
      audio: { name: 'bonus-fixed.mp3', bytes: makeMp3('Bonus fixed', 70), type: 'audio/mpeg' },
    });
    const xml = await fetchFeed(feedUrl);
    assert.ok(xml.includes('_bonus-fixed.mp3'), 'the feed carries the new audio');
    const log = await gpo.run('-v', 'update', feedUrl);
    assert.match(log, /0 new episodes/, log);
    assert.deepEqual(
      (await gpo.episodes(feedUrl)).map(([guid]) => guid).sort(),
      before.map(([guid]) => guid).sort(),
      log,
    );
  });

  test("the podcaster's statistics count each download once, under gPodder", async () => {
    const signedIn = { headers: { cookie: podcaster.cookie } };
    const today = new Date().toISOString().slice(0, 10);
    // The last answer reaches the counter a moment after gPodder has it.
    let lines = [];
    for (let attempt = 0; attempt < 50; attempt += 1) {
      const csv = await (await fetch(`${server.base}/stats.csv`, signedIn)).text();
      lines = csv.split('\r\n').filter((line) => line !== '');
      if (lines.length === 4) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(lines[0], 'date,episode_id,episode_title,downloads');
    assert.equal(lines.length, 4, lines.join('\n'));
    for (const line of lines.slice(1)) {
      assert.ok(line.startsWith(`${today},`), line);
      assert.ok(line.endsWith(',1'), `one download per episode: ${line}`);
    }
    const page = await (await fetch(`${server.base}/stats`, signedIn)).text();
    assert.match(page, /<th scope="row">gPodder<\/th><td>3<\/td>/);
  });
});

// A listener subscribed on the old host keeps listening after the show moves:
// gPodder follows the old feed's 301 and keeps the new address from then on.
describe('gPodder follows a show that moved to another host', () => {
  const podcast = samplePodcast();
  let oldHost;
  let newHost;
  let gpo;

  before(async () => {
    [oldHost, newHost] = await Promise.all([startServer(), startServer()]);
    gpo = await Gpo.create();
  });
  after(async () => {
    await gpo?.remove();
    await Promise.all([oldHost?.stop(), newHost?.stop()]);
  });

  test('the subscription moves to the new feed and its episodes arrive', async () => {
    const podcaster = new Podcaster(oldHost.base);
    await podcaster.signUp('leaving@example.test', 'a long password');
    await podcaster.saveSettings(podcast);
    for (const episode of podcast.episodes) await podcaster.createEpisode(episode);
    const oldFeed = `${oldHost.base}/rss/${podcast.slug}`;
    let log = await gpo.run('subscribe', oldFeed);
    assert.match(log, /Successfully added/, log);

    // The new host carries the show and one episode more.
    const moved = { ...podcast, episodes: [...podcast.episodes] };
    moved.episodes.push({
      title: 'First from the new host',
      description: 'Recorded after the move.',
      publishedAt: '2026-08-01T08:00',
      audio: { name: 'new-host.mp3', bytes: makeMp3('New host', 45), type: 'audio/mpeg' },
    });
    const newFeed = await publish(newHost.base, moved);
    await podcaster.moveShow(newFeed);

    log += await gpo.run('-v', 'update');
    log += await gpo.run('list');
    assert.ok(log.includes(newFeed), `gPodder lists the new feed address\n${log}`);
    const titles = (await gpo.episodes(newFeed)).map(([, title]) => title);
    assert.ok(titles.includes('First from the new host'), `${titles.join('\n')}\n${log}`);
  });
});
