// A podcast with every directory field filled, published through the forms,
// as the real parsers directories and players use read it: feedparser and
// podcastparser (category, explicit, owner e-mail, duration, length, type),
// podcast-partytime (podcast:guid), xmllint; and every enclosure agrees with
// what the file server sends for it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { parseFeed } from 'podcast-partytime';

import { fetchFeed } from './lib/feed_checks.mjs';
import { makeM4a, makeMp3, makePng } from './lib/media.mjs';
import { Podcaster } from './lib/podcaster.mjs';
import { startServer } from './lib/server.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const kDebianPython = '/usr/bin/python3';

// 383 frames of 417 bytes at 128 kbit/s: ten seconds by the bit rate.
const kMp3Frames = 383;

const podcast = {
  title: 'Directory Ready',
  slug: 'directory-ready',
  author: 'Ada Lovelace',
  cover: { name: 'cover.png', bytes: makePng(1400), type: 'image/png' },
  directory: {
    podcast_description: '  Engines, looms & numbers.\nEvery week.  ',
    podcast_language: 'en-gb',
    podcast_category: 'Science/Mathematics',
    podcast_explicit: 'yes',
    podcast_owner_email: 'ada@example.test',
    podcast_type: 'episodic',
    podcast_copyright: '© 2026 Ada Lovelace',
  },
  episodes: [
    {
      title: 'Notes on the engine',
      description: 'An MP3.',
      publishedAt: '2026-07-08T09:30',
      audio: { name: 'notes.mp3', bytes: makeMp3('Notes', kMp3Frames), type: 'audio/mpeg' },
      details: { episode_number: '1', season_number: '1', episode_type: 'full', explicit: 'no' },
      duration: 10,
      type: 'audio/mpeg',
    },
    {
      title: 'Looms, in AAC',
      description: 'An M4A, uploaded under a name that says MP3.',
      publishedAt: '2026-07-15T09:30',
      audio: { name: 'looms.mp3', bytes: makeM4a(1805), type: 'audio/mpeg' },
      details: { episode_number: '2', season_number: '1', episode_type: 'bonus', explicit: 'inherit' },
      duration: 1805,
      type: 'audio/mp4',
    },
  ],
};
const newestFirst = [...podcast.episodes].reverse();

describe('directories read a podcast with every field filled', () => {
  let server;
  let feedUrl;
  let xml;
  let parsed;

  before(async () => {
    server = await startServer();
    const podcaster = new Podcaster(server.base);
    await podcaster.signUp('ada@example.test', 'analytical engine');
    await podcaster.saveSettings(podcast);
    for (const episode of podcast.episodes) await podcaster.createEpisode(episode);
    feedUrl = `${server.base}/rss/${podcast.slug}`;
    xml = await fetchFeed(feedUrl); // xmllint-clean, or this fails
    const { stdout } = await run(kDebianPython, [path.join(here, 'parse_feed.py'), feedUrl], {
      timeout: 60000,
    });
    parsed = JSON.parse(stdout);
  });
  after(async () => {
    await server?.stop();
  });

  test('feedparser reads category, owner e-mail, duration, length and type', () => {
    const feed = parsed.feedparser;
    assert.equal(feed.error, undefined, `feedparser raised ${feed.error}`);
    assert.equal(feed.bozo, false, `feedparser bozo: ${feed.bozo_exception}`);
    assert.equal(feed.description, 'Engines, looms & numbers.\nEvery week.');
    assert.equal(feed.language, 'en-gb');
    assert.deepEqual(feed.categories, ['Science', 'Mathematics']);
    // Debian's feedparser (6.0.10) maps only the older "yes" and "clean" to a
    // verdict; the "true" and "false" Apple asks for now read as unknown
    // there, so explicit is checked with the two parsers below.
    assert.equal(feed.explicit, null);
    assert.equal(feed.owner_email, 'ada@example.test');
    assert.equal(feed.copyright, '© 2026 Ada Lovelace');
    newestFirst.forEach((episode, index) => {
      const got = feed.episodes[index];
      assert.equal(got.title, episode.title);
      assert.equal(Number(got.duration), episode.duration, `${episode.title}: duration`);
      assert.equal(Number(got.enclosure_length), episode.audio.bytes.length, `${episode.title}: length`);
      assert.equal(got.enclosure_type, episode.type, `${episode.title}: type`);
      assert.equal(got.episode, episode.details.episode_number);
      assert.equal(got.season, episode.details.season_number);
      assert.equal(got.episode_type, episode.details.episode_type);
    });
  });

  test('podcastparser reads category, explicit, owner e-mail, duration, length and type', () => {
    const feed = parsed.podcastparser;
    assert.equal(feed.error, undefined, `podcastparser raised ${feed.error}`);
    assert.deepEqual(feed.categories, [['Science', 'Mathematics']]);
    assert.equal(feed.explicit, true);
    assert.equal(feed.owner_email, 'ada@example.test');
    assert.equal(feed.type, 'episodic');
    newestFirst.forEach((episode, index) => {
      const got = feed.episodes[index];
      assert.equal(got.title, episode.title);
      assert.equal(got.duration, episode.duration, `${episode.title}: duration`);
      assert.equal(got.enclosure_length, episode.audio.bytes.length, `${episode.title}: length`);
      assert.equal(got.enclosure_type, episode.type, `${episode.title}: type`);
    });
    assert.equal(feed.episodes[1].explicit, false, 'an episode marked "no" says so');
  });

  test('podcast-partytime reads the podcast:guid and the episode fields', () => {
    const feed = parseFeed(xml);
    assert.ok(feed, 'partytime returned nothing: it found the XML malformed');
    assert.match(feed.guid ?? '', /^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(feed.explicit, true);
    newestFirst.forEach((episode, index) => {
      const item = feed.items[index];
      assert.equal(item.duration, episode.duration, `${episode.title}: duration`);
      assert.equal(item.enclosure.length, episode.audio.bytes.length, `${episode.title}: length`);
      assert.equal(item.itunesEpisode, Number(episode.details.episode_number));
      assert.equal(item.itunesEpisodeType, episode.details.episode_type);
    });
  });

  test('each enclosure announces the bytes and the type the server sends', async () => {
    const feed = parseFeed(xml);
    for (const item of feed.items) {
      const whole = await fetch(item.enclosure.url);
      assert.equal(whole.status, 200, `GET ${item.enclosure.url}`);
      const body = Buffer.from(await whole.arrayBuffer());
      assert.equal(item.enclosure.length, body.length, `${item.title}: length vs a full GET`);
      assert.equal(item.enclosure.type, whole.headers.get('content-type'), `${item.title}: type`);
      const one = await fetch(item.enclosure.url, { headers: { Range: 'bytes=0-0' } });
      await one.arrayBuffer();
      assert.equal(one.status, 206);
      assert.equal(one.headers.get('content-range'), `bytes 0-0/${item.enclosure.length}`);
    }
  });
});
