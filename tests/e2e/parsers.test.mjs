// Real feed parsers read a podcast that was published through the site's
// forms: Debian's feedparser and podcastparser (each fetching the feed
// itself) and podcast-partytime, the strict parser of the Podcast Index.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { parseFeed } from 'podcast-partytime';

import { assertFeedMatches, fetchFeed, newestFirst } from './lib/feed_checks.mjs';
import { publish, samplePodcast } from './lib/podcaster.mjs';
import { startServer } from './lib/server.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
// Debian's parsers import only under Debian's interpreter, whatever python3
// comes first on PATH.
const kDebianPython = '/usr/bin/python3';

describe('feed parsers read the published podcast', () => {
  const podcast = samplePodcast();
  let server;
  let feedUrl;
  let xml;

  before(async () => {
    server = await startServer();
    feedUrl = await publish(server.base, podcast);
    xml = await fetchFeed(feedUrl);
  });
  after(async () => {
    await server?.stop();
  });

  test('feedparser and podcastparser find the uploaded podcast, without a bozo error', async () => {
    const { stdout } = await run(kDebianPython, [path.join(here, 'parse_feed.py'), feedUrl], {
      timeout: 60000,
    });
    const parsed = JSON.parse(stdout);

    const viaFeedparser = parsed.feedparser;
    assert.equal(viaFeedparser.error, undefined, `feedparser raised ${viaFeedparser.error}`);
    assert.equal(viaFeedparser.status, 200);
    assert.equal(viaFeedparser.bozo, false, `feedparser bozo: ${viaFeedparser.bozo_exception}`);
    assert.equal(viaFeedparser.version, 'rss20');
    assert.equal(viaFeedparser.link, server.base);
    assert.equal(viaFeedparser.language, 'en-us');
    assertFeedMatches(viaFeedparser, podcast, server.base, 'feedparser');
    // Line breaks in a description survive the escaping as real line breaks.
    const pilot = viaFeedparser.episodes.find((episode) => episode.title.startsWith('Pilot'));
    assert.equal(pilot.description, podcast.episodes[0].description);

    const viaPodcastparser = parsed.podcastparser;
    assert.equal(viaPodcastparser.error, undefined, `podcastparser raised ${viaPodcastparser.error}`);
    assertFeedMatches(viaPodcastparser, podcast, server.base, 'podcastparser');
  });

  test('podcast-partytime keeps every item and reads the same fields', () => {
    const feed = parseFeed(xml);
    assert.ok(feed, 'partytime returned nothing: it found the XML malformed');
    assert.equal(feed.link, server.base);
    assert.equal(feed.language, 'en-us');
    assert.equal(feed.image?.url, feed.itunesImage, 'channel image and itunes:image agree');
    assertFeedMatches(
      {
        title: feed.title,
        author: feed.author,
        image: feed.itunesImage,
        episodes: (feed.items ?? []).map((item) => ({
          title: item.title,
          enclosure_url: item.enclosure?.url,
          enclosure_type: item.enclosure?.type,
          published: item.pubDate ? item.pubDate.getTime() / 1000 : undefined,
          guid: item.guid,
          image: item.itunesImage ?? item.image,
        })),
      },
      podcast,
      server.base,
      'partytime',
    );
  });

  test('the raw feed carries the dates as RFC 1123 with a numeric zone', () => {
    for (const episode of newestFirst(podcast)) {
      assert.ok(xml.includes(`<pubDate>${episode.pubDate}</pubDate>`), `pubDate of "${episode.title}"`);
    }
  });

  test('every address in the feed serves the uploaded bytes', async () => {
    const feed = parseFeed(xml);
    const expected = newestFirst(podcast);
    const wanted = [[feed.itunesImage, podcast.cover.bytes]];
    feed.items.forEach((item, index) => {
      wanted.push([item.enclosure.url, expected[index].audio.bytes]);
      if (expected[index].image) wanted.push([item.itunesImage, expected[index].image.bytes]);
    });
    for (const [url, bytes] of wanted) {
      const response = await fetch(url);
      assert.equal(response.status, 200, `GET ${url}`);
      const body = Buffer.from(await response.arrayBuffer());
      assert.ok(body.equals(bytes), `GET ${url}: ${body.length} bytes differ from the ${bytes.length} uploaded`);
    }
  });

  // The feed carries no validators, so players (gPodder among them) send no
  // conditional headers; one that sends remembered ones anyway must still
  // get the whole document, never a bare 304.
  test('a feed request with conditional headers gets the full document', async () => {
    const again = await fetchFeed(feedUrl, {
      'If-None-Match': '"remembered"',
      'If-Modified-Since': new Date().toUTCString(),
    });
    assert.equal(again, xml);
  });

  test('the feed of a podcast without episodes or cover is well-formed and parses', async () => {
    const { Podcaster } = await import('./lib/podcaster.mjs');
    const newcomer = new Podcaster(server.base);
    await newcomer.signUp('newcomer@example.test', 'another password');
    await newcomer.saveSettings({ title: 'Empty Room', slug: 'empty-room', author: '' });
    const bare = await fetchFeed(`${server.base}/rss/empty-room`);
    const feed = parseFeed(bare);
    assert.ok(feed, 'partytime returned nothing for the empty feed');
    assert.equal(feed.title, 'Empty Room');
    assert.equal((feed.items ?? []).length, 0);
  });
});
