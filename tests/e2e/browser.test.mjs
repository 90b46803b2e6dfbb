// A podcaster's stories in a real browser (Debian's Chromium through
// playwright-core), each against a fresh server: the pages, their forms and
// their scripts, as a person uses them.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { openBrowser } from './lib/browser.mjs';
import { fetchFeed } from './lib/feed_checks.mjs';
import { makeMp3, makePng } from './lib/media.mjs';
import { startServer } from './lib/server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const screenshots = path.join(here, 'screenshots');
const kPassword = 'correct horse battery';

let server;
let browser;
let page;

beforeEach(async () => {
  server = await startServer();
  browser = await openBrowser(server.base);
  page = browser.page;
});

afterEach(async (context) => {
  const blocked = browser?.blocked ?? [];
  const errors = browser?.errors ?? [];
  await browser?.close();
  await server?.stop();
  // Checked after closing, so a failed story still cleans up; reported on
  // every story because a page that reaches out or throws is broken too.
  assert.deepEqual(blocked, [], `requests that tried to leave the machine in "${context?.name}"`);
  assert.deepEqual(errors, [], `script errors in "${context?.name}"`);
});

const url = (pathAndQuery) => `${server.base}${pathAndQuery}`;

async function screenshot(name) {
  await mkdir(screenshots, { recursive: true });
  await page.screenshot({ path: path.join(screenshots, name), fullPage: true });
}

// Fetches what the page links to, as the browser would, for byte comparisons.
async function download(address) {
  const response = await page.request.get(new URL(address, server.base).href);
  return { status: response.status(), bytes: Buffer.from(await response.body()) };
}

async function signUp(email) {
  await page.goto(url('/signup'));
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password').fill(kPassword);
  await page.getByRole('button', { name: 'Sign Up' }).click();
  await page.waitForURL(url('/'));
  await assertOnDashboard();
}

// Fails at once, with what the browser shows, when a step did not end on
// the dashboard (rather than waiting for controls that will never come).
async function assertOnDashboard() {
  const title = await page.title();
  if (title !== 'Echomill — Dashboard') {
    assert.fail(`expected the dashboard at ${page.url()}, the page shows:\n${(await page.content()).slice(0, 1500)}`);
  }
}

async function signIn(email, password) {
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign In' }).click();
}

// Clicks the visible chooser button (the transparent input lies over it)
// and picks `file` ({ name, mimeType, buffer }) in the dialog it opens.
async function chooseFile(inputId, file) {
  const chooser = page.waitForEvent('filechooser');
  await page.locator(`.file-upload:has(#${inputId})`).click();
  await (await chooser).setFiles(file);
  await assertText(`#${inputId}_name`, file.name);
}

// Waits up to five seconds for the element to read `expected`: scripts may
// still be changing it.
async function assertText(selector, expected) {
  const locator = page.locator(selector);
  let text = null;
  for (const deadline = Date.now() + 5000; Date.now() < deadline; await page.waitForTimeout(50)) {
    text = (await locator.textContent({ timeout: 5000 }))?.trim();
    if (text === expected) return;
  }
  assert.equal(text, expected, selector);
}

// The id of the focused element, once it is `expected` or after a while:
// browsers apply autofocus when they next render, not at once on load.
async function focusedId(expected) {
  await page
    .waitForFunction((id) => document.activeElement?.id === id, expected, { timeout: 3000 })
    .catch(() => {});
  return page.evaluate(() => document.activeElement?.id);
}

// The green or red message at the top of the dashboard: its text, or null
// while it is hidden.
async function flash(kind) {
  const block = page.locator(`#flash-${kind}`);
  return (await block.isVisible()) ? (await block.textContent()).trim() : null;
}

const kFlashColours = { success: 'rgb(200, 230, 201)', error: 'rgb(255, 205, 210)' };

async function assertDashboardSays(kind, message) {
  // The form may have been sent from the dashboard itself, so the address
  // alone does not tell the new page from the old: wait for the message.
  await page
    .waitForFunction(
      ([id, text]) => {
        const block = document.getElementById(id);
        return block && !block.classList.contains('hidden') && block.textContent.trim() === text;
      },
      [`flash-${kind}`, message],
      { timeout: 10000 },
    )
    .catch(() => {}); // the checks below say what the page shows instead
  await page.waitForLoadState();
  await assertOnDashboard();
  assert.equal(await flash(kind), message, `the ${kind} message`);
  const colour = await page.locator(`#flash-${kind}`).evaluate((block) => getComputedStyle(block).backgroundColor);
  assert.equal(colour, kFlashColours[kind], `the ${kind} message's colour`);
  assert.equal(page.url(), url('/'), 'the address bar is back at "/"');
}

const audioFile = (name, title, frames = 80) => ({
  name,
  mimeType: 'audio/mpeg',
  buffer: makeMp3(title, frames),
});
const imageFile = (name, ...colours) => ({ name, mimeType: 'image/png', buffer: makePng(96, ...colours) });

async function createEpisode({ title, description, audio, image, publishedAt }) {
  await page.getByRole('link', { name: '+ New Episode' }).click();
  await page.waitForURL(url('/episodes/new'));
  await page.getByLabel('Title').fill(title);
  await page.getByLabel('Description').fill(description);
  if (publishedAt) await page.getByLabel('Published At').fill(publishedAt);
  await chooseFile('audio_file', audio);
  if (image) await chooseFile('image_file', image);
  await page.getByRole('button', { name: 'Create Episode' }).click();
  await assertDashboardSays('success', 'episode created');
}

async function saveSettings({ title, slug, author, cover }) {
  await page.getByLabel('Podcast Title').fill(title);
  await page.getByLabel('URL Slug').fill(slug);
  await page.getByLabel('Author').fill(author);
  if (cover) await chooseFile('podcast_image', cover);
  await page.getByRole('button', { name: 'Save' }).click();
  await assertDashboardSays('success', 'podcast settings saved');
}

// The rows of the episode table as the eye reads them.
async function episodeRows() {
  return page.locator('table.nb-table tbody tr').evaluateAll((rows) =>
    rows.map((row) => {
      const cells = [...row.querySelectorAll('td')];
      const image = cells[1]?.querySelector('img');
      return {
        title: cells[0]?.textContent.trim(),
        image: image ? image.getAttribute('src') : cells[1]?.textContent.trim(),
        imageLoaded: image ? image.complete && image.naturalWidth > 0 : null,
        published: cells[2]?.textContent.trim(),
        audio: cells[3]?.textContent.trim(),
      };
    }),
  );
}

describe('a podcaster in the browser', () => {
  test('signs up, signs out and signs in again', async () => {
    await page.goto(server.base);
    await page.waitForURL(url('/signin'));
    assert.equal(await page.title(), 'Echomill — Sign In');
    // The framework's own rules apply: it was answered from the npm copy.
    const buttonFont = await page
      .getByRole('button', { name: 'Sign In' })
      .evaluate((button) => getComputedStyle(button).fontFamily);
    assert.match(buttonFont, /Lexend Mega/, 'the CSS framework is applied');
    await screenshot('signin.png');

    await page.getByRole('menuitem', { name: 'Sign Up' }).click();
    await page.waitForURL(url('/signup'));
    assert.equal(await page.title(), 'Echomill — Sign Up');
    assert.equal(await focusedId('email'), 'email', 'email is focused');
    await signUp('host@example.test');
    assert.equal(await page.title(), 'Echomill — Dashboard');
    await assertText('.nb-navbar-brand', 'Echomill');
    assert.equal(await page.getByLabel('Podcast Title').inputValue(), 'Echomill');
    await assertText('#rss-url', `${server.base}/rss/`);
    await assertText('.nb-card-title >> nth=1', 'No episodes yet');

    await page.getByRole('menuitem', { name: 'Sign Out' }).click();
    await page.waitForURL(url('/signin'));
    await page.goto(server.base);
    await page.waitForURL(url('/signin')); // the session really ended

    await signIn('host@example.test', kPassword);
    await page.waitForURL(url('/'));
    assert.equal(await page.title(), 'Echomill — Dashboard');
  });

  test('a wrong password shows the red message', async () => {
    await signUp('careful@example.test');
    await page.getByRole('menuitem', { name: 'Sign Out' }).click();
    await page.waitForURL(url('/signin'));
    await signIn('careful@example.test', 'not the password');
    await page.waitForURL(url('/signin'));
    const message = page.locator('.flash.flash-error');
    assert.equal((await message.textContent()).trim(), 'Invalid email or password.');
    assert.equal(
      await message.evaluate((element) => getComputedStyle(element).backgroundColor),
      kFlashColours.error,
      'the message is red',
    );
    assert.equal(await page.getByLabel('Email').inputValue(), '', 'the form comes back empty');
    await screenshot('signin-error.png');
  });

  test('fills the podcast settings with a cover image', async () => {
    await signUp('settings@example.test');
    await page.getByLabel('URL Slug').fill('My Show');
    await page.getByRole('button', { name: 'Save' }).click();
    await assertDashboardSays('error', 'slug must be lowercase letters numbers and hyphens');
    assert.equal(await page.getByLabel('URL Slug').inputValue(), '', 'the refused slug is not kept');

    const cover = imageFile('My Cover.png');
    await saveSettings({ title: 'Mill Stories', slug: 'mill-stories', author: 'Ada Miller', cover });
    await assertText('.nb-navbar-brand', 'Mill Stories');
    assert.equal(await page.getByLabel('Podcast Title').inputValue(), 'Mill Stories');
    assert.equal(await page.getByLabel('URL Slug').inputValue(), 'mill-stories');
    assert.equal(await page.getByLabel('Author').inputValue(), 'Ada Miller');
    await assertText('#rss-url', `${server.base}/rss/mill-stories`);

    const preview = page.getByAltText('Podcast image');
    await preview.waitFor();
    assert.ok(await preview.evaluate((image) => image.complete && image.naturalWidth === 96), 'the cover shows');
    const served = await download(await preview.getAttribute('src'));
    assert.equal(served.status, 200);
    assert.ok(served.bytes.equals(cover.buffer), 'the preview is the uploaded cover');
  });

  test('creates an episode with audio and image through the file inputs', async () => {
    await signUp('creator@example.test');
    await page.getByRole('link', { name: '+ New Episode' }).click();
    await page.waitForURL(url('/episodes/new'));
    assert.equal(await page.title(), 'Echomill — New Episode');
    assert.equal(await page.getByLabel('Title').inputValue(), '');
    assert.equal(await page.getByLabel('Description').inputValue(), '');
    assert.equal(await focusedId('title'), 'title', 'title is focused');

    // The time field holds the browser's local time, to the minute.
    const prefilled = await page.getByLabel('Published At').inputValue();
    assert.match(prefilled, /^\d{4}-\d\d-\d\dT\d\d:\d\d$/);
    const drift = await page.evaluate((value) => Math.abs(Date.now() - new Date(value).getTime()), prefilled);
    assert.ok(drift < 120000, `the time field ${prefilled} is not the browser's current time`);

    // Without audio the form comes back, red message and all, emptied, with
    // the time filled in afresh.
    await page.getByLabel('Title').fill('No Sound Yet');
    await page.getByRole('button', { name: 'Create Episode' }).click();
    await page.locator('.flash.flash-error').waitFor();
    assert.equal(
      (await page.locator('.flash.flash-error').textContent()).trim(),
      'Audio upload failed: http: no such file',
    );
    assert.equal(await page.getByLabel('Title').inputValue(), '');
    assert.match(await page.getByLabel('Published At').inputValue(), /^\d{4}-\d\d-\d\dT\d\d:\d\d$/);

    const audio = audioFile('First Light.mp3', 'First Light', 120);
    const image = imageFile('dawn.png', [255, 170, 60], [255, 90, 60]);
    await page.getByLabel('Title').fill('First Light');
    await page.getByLabel('Description').fill('We open the mill at dawn.');
    await chooseFile('audio_file', audio);
    await chooseFile('image_file', image);
    await screenshot('episode-form.png');
    await page.getByRole('button', { name: 'Create Episode' }).click();
    await assertDashboardSays('success', 'episode created');

    const [row, ...others] = await episodeRows();
    assert.equal(others.length, 0);
    assert.equal(row.title, 'First Light');
    assert.equal(row.audio, '✓');
    assert.ok(row.imageLoaded, 'the thumbnail shows');
    const [year, month, day] = prefilled.slice(0, 10).split('-').map(Number);
    const shown = new Date(Date.UTC(year, month - 1, day)).toLocaleDateString('en-US', {
      month: 'short', day: 'numeric', year: 'numeric', timeZone: 'UTC',
    });
    assert.equal(row.published, shown);
    await assertText('.nb-table-header', 'All Episodes (1)');
    assert.ok((await download(row.image)).bytes.equals(image.buffer), 'the thumbnail is the uploaded image');

    // Reloading does not bring the message back.
    await page.reload();
    assert.equal(await flash('success'), null);
  });

  test('copies the feed address with the Copy button', async () => {
    await signUp('copier@example.test');
    await saveSettings({ title: 'Copy Cat', slug: 'copy-cat', author: 'Cat' });
    const button = page.getByRole('button', { name: 'Copy' });
    await button.click();
    await assertText('.rss-card button', 'Copied!');
    const clipboard = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(clipboard, `${server.base}/rss/copy-cat`);
    await page.waitForFunction(() => document.querySelector('.rss-card button').textContent === 'Copy', null, {
      timeout: 4000,
    });
  });

  test('edits an episode and replaces its audio', async () => {
    await signUp('editor@example.test');
    await saveSettings({ title: 'Edits', slug: 'edits', author: 'Ed' });
    const original = audioFile('take1.mp3', 'Take one');
    await createEpisode({ title: 'Rough Cut', description: 'First take.', audio: original });
    const feedBefore = await fetchFeed(url('/rss/edits'));
    const oldAudio = feedBefore.match(/<enclosure url="([^"]+)"/)?.[1];
    assert.ok(oldAudio, feedBefore);

    await page.getByRole('link', { name: 'Edit' }).click();
    await page.waitForURL(/\/episodes\/edit\?id=\d+$/);
    assert.equal(await page.title(), 'Echomill — Edit Episode');
    assert.equal(await page.getByLabel('Title').inputValue(), 'Rough Cut');
    assert.equal(await page.getByLabel('Description').inputValue(), 'First take.');
    await assertText('.current-file >> nth=0', `Current: ${new URL(oldAudio).pathname.replace('/uploads/', '')}`);
    await assertText('.current-file >> nth=1', 'No image uploaded.');
    const publishedBefore = await page.getByLabel('Published At').inputValue();
    await screenshot('episode-edit.png');

    const replacement = audioFile('take2.mp3', 'Take two', 140);
    await page.getByLabel('Title').fill('Final Cut');
    await chooseFile('audio_file', replacement);
    await page.getByRole('button', { name: 'Save Changes' }).click();
    await assertDashboardSays('success', 'episode updated');
    const [row] = await episodeRows();
    assert.equal(row.title, 'Final Cut');

    const feedAfter = await fetchFeed(url('/rss/edits'));
    const newAudio = feedAfter.match(/<enclosure url="([^"]+)"/)?.[1];
    assert.match(newAudio ?? '', /_take2\.mp3$/);
    assert.ok((await download(newAudio)).bytes.equals(replacement.buffer), 'the feed serves the new audio');
    assert.equal((await download(oldAudio)).status, 404, 'the replaced audio is gone');

    await page.getByRole('link', { name: 'Edit' }).click();
    await page.waitForURL(/\/episodes\/edit\?id=\d+$/);
    assert.equal(await page.getByLabel('Published At').inputValue(), publishedBefore, 'the time is kept');
  });

  test('deletes an episode only when the confirmation is accepted', async () => {
    await signUp('deleter@example.test');
    await createEpisode({ title: 'Short Lived', description: '', audio: audioFile('short.mp3', 'Short') });
    const [row] = await episodeRows();
    assert.equal(row.title, 'Short Lived');
    const html = await page.content();
    const editLink = html.match(/href="\/episodes\/edit\?id=(\d+)"/);
    assert.ok(editLink, 'the episode has an edit link');

    const dialogs = [];
    page.once('dialog', async (dialog) => {
      dialogs.push(dialog.message());
      await dialog.dismiss();
    });
    await page.getByRole('button', { name: 'Delete' }).click();
    await page.waitForTimeout(300); // a submission, if any, would start now
    assert.deepEqual(dialogs, ['Delete this episode?']);
    assert.equal((await episodeRows()).length, 1, 'dismissing keeps the episode');
    assert.equal(page.url(), url('/'));

    page.once('dialog', async (dialog) => {
      dialogs.push(dialog.message());
      await dialog.accept();
    });
    await page.getByRole('button', { name: 'Delete' }).click();
    await assertDashboardSays('success', 'episode deleted');
    assert.equal(dialogs.length, 2);
    assert.equal((await episodeRows()).length, 0);
    await assertText('.nb-card:not(.rss-card) .nb-card-title', 'No episodes yet');
    const edit = await page.request.get(url(`/episodes/edit?id=${editLink[1]}`));
    assert.equal(edit.status(), 404, 'the episode is gone');
  });

  test('a dashboard with three episodes looks finished', async () => {
    await signUp('showcase@example.test');
    await saveSettings({
      title: 'The Night Mill',
      slug: 'the-night-mill',
      author: 'Ada Miller',
      cover: imageFile('night-mill.png', [60, 80, 200], [200, 60, 160]),
    });
    await createEpisode({
      title: 'Grinding the First Grain',
      description: 'How it all started.',
      audio: audioFile('grain.mp3', 'Grain'),
      image: imageFile('grain.png', [250, 220, 80], [240, 140, 40]),
      publishedAt: '2026-07-08T09:30',
    });
    await createEpisode({
      title: 'Waterwheels and Other Machines',
      description: 'No picture of its own: the cover stands in.',
      audio: audioFile('wheels.mp3', 'Wheels'),
      publishedAt: '2026-07-15T09:30',
    });
    await createEpisode({
      title: 'Night Shift',
      description: 'Recorded after midnight.',
      audio: audioFile('night.mp3', 'Night'),
      image: imageFile('night.png', [40, 200, 160], [30, 90, 200]),
      publishedAt: '2026-07-22T23:45',
    });
    const rows = await episodeRows();
    assert.deepEqual(
      rows.map((row) => [row.title, row.published]),
      [
        ['Night Shift', 'Jul 22, 2026'],
        ['Waterwheels and Other Machines', 'Jul 15, 2026'],
        ['Grinding the First Grain', 'Jul 8, 2026'],
      ],
      'newest first, dates as the podcaster typed them',
    );
    const cover = await page.getByAltText('Podcast image').getAttribute('src');
    assert.equal(rows[1].image, cover, 'an episode without its own image shows the cover');
    assert.ok(rows.every((row) => row.imageLoaded && row.audio === '✓'), JSON.stringify(rows));
    await assertText('.nb-table-header', 'All Episodes (3)');
    // Wait for the pictures and the framework's styles before the picture is taken.
    await page.waitForFunction(() => [...document.images].every((image) => image.complete));
    await screenshot('dashboard.png');
  });
});
