// What listeners' apps read beside the audio, published through the site's
// forms: show notes as content:encoded, chapters and a transcript, funding
// links and people, read back by podcast-partytime (the Podcast Index's own
// parser) from a feed xmllint finds well-formed, and each file fetched from
// the address the feed names.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { parseFeed } from 'podcast-partytime';

import { fetchFeed } from './lib/feed_checks.mjs';
import { makeMp3 } from './lib/media.mjs';
import { Podcaster } from './lib/podcaster.mjs';
import { startServer } from './lib/server.mjs';

const kVtt = 'WEBVTT\n\n00:00.000 --> 00:02.000\n<v Ada>Hello & welcome\n';

describe('apps read the notes, chapters, transcript and credits', () => {
  let server;
  let feed;

  before(async () => {
    server = await startServer();
    const podcaster = new Podcaster(server.base);
    await podcaster.signUp('ada@example.test', 'analytical engine');
    await podcaster.saveSettings({
      title: 'Engines',
      slug: 'engines',
      author: 'Ada',
      directory: {
        credits_form: '1',
        funding_url_1: 'https://example.test/support',
        funding_text_1: 'Support the show',
        person_name_1: 'Ada Lovelace',
        person_role_1: 'host',
        person_href_1: 'https://example.test/ada',
        person_name_2: 'Charles',
        person_role_2: 'audio editor',
      },
    });
    const form = Podcaster.episodeForm({
      title: 'Notes',
      description: 'Some **bold** notes, see https://example.test/notes',
      publishedAt: '2026-07-08T09:30',
      audio: { name: 'notes.mp3', bytes: makeMp3('Notes', 3830), type: 'audio/mpeg' },
      details: {
        chapters_form: '1',
        chapter_start_1: '0:00',
        chapter_title_1: 'Start',
        chapter_start_2: '0:45',
        chapter_title_2: 'Middle',
        chapter_url_2: 'https://example.test/middle',
        guests_form: '1',
        guest_name_1: 'Mary',
        guest_role_1: 'guest',
      },
    });
    form.append('transcript_file', new Blob([kVtt], { type: 'text/vtt' }), 'notes.vtt');
    const created = await fetch(`${server.base}/episodes/new`, {
      method: 'POST',
      body: form,
      headers: { cookie: podcaster.cookie },
      redirect: 'manual',
    });
    assert.equal(created.status, 303, await created.text());
    const xml = await fetchFeed(`${server.base}/rss/engines`); // xmllint-clean, or this fails
    feed = parseFeed(xml);
    assert.ok(feed, 'partytime found the XML malformed');
  });
  after(async () => {
    await server?.stop();
  });

  test('the show notes come rendered beside the description as typed', () => {
    const [item] = feed.items;
    assert.equal(
      item.content.trim(),
      '<p>Some <strong>bold</strong> notes, see <a rel="nofollow ugc noopener" ' +
        'href="https://example.test/notes">https://example.test/notes</a></p>',
    );
  });

  test('funding and people of the show, and the guest of the episode', () => {
    assert.deepEqual(feed.podcastFunding, [
      { url: 'https://example.test/support', message: 'Support the show' },
    ]);
    // partytime names the taxonomy's roles and groups in its own capitals,
    // so it knew each one.
    assert.deepEqual(
      feed.podcastPeople.map(({ name, role, group, href }) => ({ name, role, group, href })),
      [
        { name: 'Ada Lovelace', role: 'Host', group: 'Cast', href: 'https://example.test/ada' },
        { name: 'Charles', role: 'Audio Editor', group: 'Audio Post-Production', href: undefined },
      ],
    );
    assert.deepEqual(
      feed.items[0].podcastPeople.map(({ name, role }) => ({ name, role })),
      [{ name: 'Mary', role: 'Guest' }],
    );
  });

  test('chapters and transcript are where the feed says, with their types', async () => {
    const [item] = feed.items;
    assert.equal(item.podcastChapters.type, 'application/json+chapters');
    const chapters = await fetch(item.podcastChapters.url);
    assert.equal(chapters.headers.get('content-type'), 'application/json+chapters');
    assert.deepEqual(await chapters.json(), {
      version: '1.2.0',
      chapters: [
        { startTime: 0, title: 'Start' },
        { startTime: 45, title: 'Middle', url: 'https://example.test/middle' },
      ],
    });
    assert.equal(item.podcastTranscripts.length, 1);
    const [transcript] = item.podcastTranscripts;
    assert.equal(transcript.type, 'text/vtt');
    assert.equal(transcript.rel, 'captions');
    const file = await fetch(transcript.url);
    assert.equal(file.headers.get('content-type'), 'text/vtt');
    assert.equal(await file.text(), kVtt);
  });
});
