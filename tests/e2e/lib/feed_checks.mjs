// What every feed reader must find in the feed of the sample podcast: the
// same checks for each parser, so their answers can be compared side by side.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Stored names start with the nanoseconds of the upload; the cover's middle
// part differs per user, so only its start and extension are fixed.
export function coverPattern(base) {
  return new RegExp(`^${escapeRegExp(base)}/uploads/images/podcast[^/]*\\.png$`);
}

export function uploadPattern(base, category, suffix) {
  return new RegExp(`^${escapeRegExp(base)}/uploads/${category}/\\d{16,}${escapeRegExp(suffix)}$`);
}

// The sample podcast's episodes as a feed lists them: newest first.
export function newestFirst(podcast) {
  return [...podcast.episodes].sort((a, b) => b.pubDateEpoch - a.pubDateEpoch);
}

// `feed` is a parser's answer in the common shape: { title, author, image,
// episodes: [{ title, enclosure_url, enclosure_type, published (Unix
// seconds), guid, image }] }. Fields a parser does not report are skipped
// by passing their names in `unsupported`.
export function assertFeedMatches(feed, podcast, base, label, unsupported = []) {
  const where = (field) => `${label}: ${field}`;
  assert.equal(feed.title, podcast.title, where('podcast title'));
  assert.equal(feed.author, podcast.author, where('author'));
  assert.match(feed.image ?? '', coverPattern(base), where('podcast image'));
  const expected = newestFirst(podcast);
  assert.deepEqual(
    feed.episodes.map((episode) => episode.title),
    expected.map((episode) => episode.title),
    where('episode titles, newest first'),
  );
  expected.forEach((episode, index) => {
    const got = feed.episodes[index];
    const which = (field) => where(`episode "${episode.title}" ${field}`);
    assert.match(got.enclosure_url ?? '', uploadPattern(base, 'audio', episode.storedAudioSuffix), which('enclosure url'));
    assert.equal(got.enclosure_type, 'audio/mpeg', which('enclosure type'));
    assert.equal(got.published, episode.pubDateEpoch, which('publication date'));
    assert.equal(got.guid, got.enclosure_url, which('guid'));
    if (!unsupported.includes('episode image')) {
      const image = episode.image
        ? uploadPattern(base, 'images', episode.storedImageSuffix)
        : new RegExp(`^${escapeRegExp(feed.image)}$`); // the cover stands in
      assert.match(got.image ?? '', image, which('image'));
    }
  });
}

// Fails with xmllint's own complaint when `xml` is not well-formed.
export async function assertWellFormed(xml, label) {
  const child = run('xmllint', ['--noout', '-'], { timeout: 20000 });
  child.child.stdin.end(xml);
  try {
    await child;
  } catch (error) {
    assert.fail(`${label} is not well-formed XML (xmllint):\n${error.stderr || error.message}`);
  }
}

// Fetches a feed as a player would and checks it with xmllint; returns the text.
export async function fetchFeed(url, headers = {}) {
  const response = await fetch(url, { headers });
  const body = await response.text();
  assert.equal(response.status, 200, `GET ${url}: ${response.status}\n${body.slice(0, 500)}`);
  assert.equal(response.headers.get('content-type'), 'application/rss+xml; charset=utf-8');
  await assertWellFormed(body, `the feed at ${url}`);
  return body;
}
