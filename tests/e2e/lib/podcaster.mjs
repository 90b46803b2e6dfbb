// A podcaster who publishes through the site's own forms over HTTP, exactly
// as the pages post them, so the player stories start from a podcast that
// was built the way users build one.
import { makeMp3, makePng } from './media.mjs';

function describeResponse(response, body) {
  const headers = [...response.headers].map(([name, value]) => `${name}: ${value}`).join('\n');
  return `${response.status} ${response.statusText}\n${headers}\n\n${body.slice(0, 2000)}`;
}

// Posts a form without following the redirect and insists on a 303 to
// `expected` (a string or a RegExp matched against Location).
async function postExpectingRedirect(url, init, expected, what) {
  const response = await fetch(url, { method: 'POST', redirect: 'manual', ...init });
  const body = await response.text();
  const location = response.headers.get('location') ?? '';
  const matches = expected instanceof RegExp ? expected.test(location) : location === expected;
  if (response.status !== 303 || !matches) {
    throw new Error(
      `${what}: POST ${url} expected 303 to ${expected}, got:\n${describeResponse(response, body)}`,
    );
  }
  return response;
}

export class Podcaster {
  constructor(base) {
    this.base = base;
    this.cookie = '';
  }

  async signUp(email, password) {
    const response = await postExpectingRedirect(
      `${this.base}/signup`,
      { body: new URLSearchParams({ email, password }) },
      '/',
      'sign up',
    );
    // getSetCookie() keeps the cookies apart; older Node versions lack it.
    const cookies = response.headers.getSetCookie?.() ?? [response.headers.get('set-cookie') ?? ''];
    const session = cookies
      .map((line) => line.split(';')[0])
      .find((pair) => pair.startsWith('session='));
    if (!session) throw new Error('sign up: no session cookie was set');
    this.cookie = session;
  }

  // `cover` is { name, bytes, type } or undefined; `directory` holds the
  // directory fields by form name (podcast_language, …), sent only if given.
  async saveSettings({ title, slug, author, cover, directory = {} }) {
    const form = new FormData();
    form.append('podcast_title', title);
    form.append('podcast_slug', slug);
    form.append('podcast_author', author);
    for (const [name, value] of Object.entries(directory)) form.append(name, value);
    if (cover) {
      form.append('podcast_image', new Blob([cover.bytes], { type: cover.type }), cover.name);
    } else {
      form.append('podcast_image', new Blob([]), ''); // what a browser sends with nothing chosen
    }
    await postExpectingRedirect(
      `${this.base}/settings`,
      { body: form, headers: { cookie: this.cookie } },
      '/?success=podcast+settings+saved',
      'save settings',
    );
  }

  // The form of a new or edited episode; `details` holds the episode's
  // directory fields by form name (episode_number, …).
  static episodeForm({ title, description, publishedAt, audio, image, details = {} }) {
    const form = new FormData();
    form.append('title', title);
    form.append('description', description);
    for (const [name, value] of Object.entries(details)) form.append(name, value);
    form.append('audio_file', new Blob([audio.bytes], { type: audio.type }), audio.name);
    if (image) {
      form.append('image_file', new Blob([image.bytes], { type: image.type }), image.name);
    } else {
      form.append('image_file', new Blob([]), '');
    }
    form.append('published_at', publishedAt);
    return form;
  }

  // `audio` and `image` are { name, bytes, type }; `image` may be absent.
  async createEpisode(episode) {
    await postExpectingRedirect(
      `${this.base}/episodes/new`,
      { body: Podcaster.episodeForm(episode), headers: { cookie: this.cookie } },
      '/?success=episode+created',
      `create episode "${episode.title}"`,
    );
  }

  // Saves the edit form of episode `id`, new audio included when given.
  async editEpisode(id, episode) {
    await postExpectingRedirect(
      `${this.base}/episodes/edit?id=${id}`,
      { body: Podcaster.episodeForm(episode), headers: { cookie: this.cookie } },
      '/?success=episode+updated',
      `edit episode "${episode.title}"`,
    );
  }

  // Moves the show away: its feed answers 301 to `feedUrl` from now on.
  async moveShow(feedUrl) {
    await postExpectingRedirect(
      `${this.base}/settings/move`,
      { body: new URLSearchParams({ new_feed_url: feedUrl }), headers: { cookie: this.cookie } },
      '/?success=show+moved+its+feed+now+redirects',
      'move the show',
    );
  }

  // The IDs of the podcaster's episodes, as the dashboard links them.
  async episodeIDs() {
    const response = await fetch(`${this.base}/`, { headers: { cookie: this.cookie } });
    const page = await response.text();
    return [...page.matchAll(/\/episodes\/edit\?id=(\d+)/g)].map((match) => match[1]);
  }
}

// The podcast the player stories read: names with characters that XML must
// escape and text outside ASCII, two episodes (the older one without its own
// image, so it shows the cover), published at fixed UTC times.
export function samplePodcast() {
  return {
    title: 'Tea & "Tools" <Weekly>',
    slug: 'tea-and-tools',
    author: 'Zoë Ångström',
    cover: { name: 'Cover Art.png', bytes: makePng(120), type: 'image/png' },
    episodes: [
      {
        title: "Pilot: what's a mill?",
        description: 'The first episode.\nTwo lines, one ampersand: &.',
        publishedAt: '2026-07-08T09:30',
        pubDateEpoch: Date.UTC(2026, 6, 8, 9, 30) / 1000,
        pubDate: 'Wed, 08 Jul 2026 09:30:00 +0000',
        audio: { name: 'Pilot Episode.mp3', bytes: makeMp3('Pilot', 150), type: 'audio/mpeg' },
        storedAudioSuffix: '_pilotepisode.mp3',
      },
      {
        title: 'Second wind — über alles',
        description: 'Episode two, with its own picture.',
        publishedAt: '2026-07-15T18:05',
        pubDateEpoch: Date.UTC(2026, 6, 15, 18, 5) / 1000,
        pubDate: 'Wed, 15 Jul 2026 18:05:00 +0000',
        audio: { name: 'second_wind.mp3', bytes: makeMp3('Second wind', 90), type: 'audio/mpeg' },
        storedAudioSuffix: '_secondwind.mp3',
        image: { name: 'ep2.png', bytes: makePng(64, [80, 170, 255], [40, 220, 140]), type: 'image/png' },
        storedImageSuffix: '_ep2.png',
      },
    ],
  };
}

// Signs up and publishes `podcast`; returns the feed address.
export async function publish(base, podcast = samplePodcast()) {
  const podcaster = new Podcaster(base);
  await podcaster.signUp(`host-${podcast.slug}@example.test`, 'correct horse battery');
  await podcaster.saveSettings(podcast);
  for (const episode of podcast.episodes) await podcaster.createEpisode(episode);
  return `${base}/rss/${podcast.slug}`;
}
