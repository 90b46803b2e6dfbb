// A podcaster's stories in a real browser (Debian's Chromium through
// playwright-core), each against a fresh server: the pages, their forms and
// their scripts, as a person uses them.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import { endStory, openBrowser } from './lib/browser.mjs';
import { fetchFeed } from './lib/feed_checks.mjs';
import { PodcasterPage, audioFile, imageFile, kFlashColours, kPassword } from './lib/podcaster_page.mjs';
import { startServer } from './lib/server.mjs';

let server;
let browser;
let page;
let podcaster;

beforeEach(async () => {
  server = await startServer();
  browser = await openBrowser(server.base);
  page = browser.page;
  podcaster = new PodcasterPage(page, server.base);
});

afterEach((context) => endStory(browser, server, context?.name));

const url = (pathAndQuery) => podcaster.url(pathAndQuery);
const screenshot = (name) => podcaster.screenshot(name);
const download = (address) => podcaster.download(address);
const signUp = (email) => podcaster.signUp(email);
const signIn = (email, password) => podcaster.signIn(email, password);
const chooseFile = (inputId, file) => podcaster.chooseFile(inputId, file);
const assertText = (selector, expected) => podcaster.assertText(selector, expected);
const flash = (kind) => podcaster.flash(kind);
const assertDashboardSays = (kind, message) => podcaster.assertDashboardSays(kind, message);
const createEpisode = (episode) => podcaster.createEpisode(episode);
const saveSettings = (settings) => podcaster.saveSettings(settings);
const episodeCards = () => podcaster.episodeCards();

// The id of the focused element, once it is `expected` or after a while:
// browsers apply autofocus when they next render, not at once on load.
async function focusedId(expected) {
  await page
    .waitForFunction((id) => document.activeElement?.id === id, expected, { timeout: 3000 })
    .catch(() => {});
  return page.evaluate(() => document.activeElement?.id);
}

// "Jul 8, 2026, 09:30 UTC" for the datetime-local text "2026-07-08T09:30",
// which the server stores as UTC.
function dashboardTime(formValue) {
  const [date, time] = formValue.split('T');
  const [year, month, day] = date.split('-').map(Number);
  const monthName = new Date(Date.UTC(year, month - 1, 1)).toLocaleString('en-US', { month: 'short', timeZone: 'UTC' });
  return `${monthName} ${day}, ${year}, ${time} UTC`;
}

describe('a podcaster in the browser', () => {
  test('signs up, signs out and signs in again', async () => {
    await page.goto(server.base);
    await page.waitForURL(url('/signin'));
    assert.equal(await page.title(), 'Echomill — Sign In');
    // The framework's own rules apply: our server serves its sheet.
    const buttonFont = await page
      .getByRole('button', { name: 'Sign In' })
      .evaluate((button) => getComputedStyle(button).fontFamily);
    assert.match(buttonFont, /Lexend Mega/, 'the CSS framework is applied');
    await screenshot('signin.png');

    await page.getByRole('link', { name: 'Sign Up' }).click();
    await page.waitForURL(url('/signup'));
    assert.equal(await page.title(), 'Echomill — Sign Up');
    assert.equal(await focusedId('email'), 'email', 'email is focused');
    await signUp('host@example.test');
    assert.equal(await page.title(), 'Echomill — Dashboard');
    await assertText('.nb-navbar-brand', 'Echomill');
    assert.equal(await page.getByLabel('Podcast Title').inputValue(), 'Echomill');
    // No slug yet: no dead feed address, but the way to get one.
    assert.equal(await page.locator('#rss-url').count(), 0);
    const hint = page.locator('#rss-hint');
    assert.match(await hint.textContent(), /once the podcast has a URL slug/);
    assert.equal(await hint.getByRole('link', { name: 'choose a URL slug' }).getAttribute('href'), '#podcast_slug');
    await assertText('.empty-card .nb-card-title', 'No episodes yet');

    await page.getByRole('link', { name: 'Sign Out' }).click();
    await page.waitForURL(url('/signin'));
    await page.goto(server.base);
    await page.waitForURL(url('/signin')); // the session really ended

    await signIn('host@example.test', kPassword);
    await page.waitForURL(url('/'));
    assert.equal(await page.title(), 'Echomill — Dashboard');
  });

  test('sign-up asks for eight characters and keeps the address typed', async () => {
    await page.goto(url('/signup'));
    await page.getByLabel('Email').fill('short@example.test');
    await page.getByLabel('Password').fill('1234567');
    await page.getByRole('button', { name: 'Sign Up' }).click();
    const message = page.locator('#password-error');
    await message.waitFor();
    assert.equal((await message.textContent()).trim(), 'Password must be at least 8 characters.');
    assert.equal(await page.getByLabel('Email').inputValue(), 'short@example.test');
    // Beside the field, and read out with it.
    const password = page.getByLabel('Password');
    assert.equal(await password.getAttribute('aria-describedby'), 'password-hint password-error');
    assert.equal(await password.getAttribute('aria-invalid'), 'true');
    await screenshot('signup-error.png');
    await password.fill('12345678');
    await page.getByRole('button', { name: 'Sign Up' }).click();
    await page.waitForURL(url('/'));
  });

  test('a wrong password shows the red message', async () => {
    await signUp('careful@example.test');
    await page.getByRole('link', { name: 'Sign Out' }).click();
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
    assert.equal(
      await page.getByLabel('Email').inputValue(),
      'careful@example.test',
      'the address typed is kept',
    );
    await screenshot('signin-error.png');
  });

  test('fills the podcast settings with a cover image', async () => {
    await signUp('settings@example.test');
    await page.getByLabel('URL Slug').fill('My Show');
    await page.getByRole('button', { name: 'Save' }).click();
    await assertDashboardSays('error', 'slug must be lowercase letters numbers and hyphens');
    // What was typed comes back to be corrected, tied to the message.
    const slug = page.getByLabel('URL Slug');
    assert.equal(await slug.inputValue(), 'My Show', 'the refused slug is kept');
    assert.equal(await slug.getAttribute('aria-invalid'), 'true');
    assert.match(await slug.getAttribute('aria-describedby'), /flash-error/);
    // A later visit starts from what is stored again.
    await page.reload();
    assert.equal(await page.getByLabel('URL Slug').inputValue(), '');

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
    assert.equal(await page.getByLabel('Title', { exact: true }).inputValue(), '');
    assert.equal(await page.getByLabel('Description').inputValue(), '');
    assert.equal(await focusedId('title'), 'title', 'title is focused');

    // The time field holds the browser's local time, to the minute.
    const prefilled = await page.getByLabel('Published At').inputValue();
    assert.match(prefilled, /^\d{4}-\d\d-\d\dT\d\d:\d\d$/);
    const drift = await page.evaluate((value) => Math.abs(Date.now() - new Date(value).getTime()), prefilled);
    assert.ok(drift < 120000, `the time field ${prefilled} is not the browser's current time`);

    // Without audio the form comes back, red message and all, with what was
    // typed and plain words on what to do.
    await page.getByLabel('Title', { exact: true }).fill('No Sound Yet');
    await page.getByRole('button', { name: 'Create Episode' }).click();
    await page.locator('.flash.flash-error').waitFor();
    assert.equal(
      (await page.locator('.flash.flash-error').textContent()).trim(),
      'Choose an audio file.',
    );
    assert.match(await page.locator('.flash-hint').textContent(), /An episode needs its audio/);
    assert.equal(await page.getByLabel('Title', { exact: true }).inputValue(), 'No Sound Yet');
    assert.equal(await page.getByLabel('Published At').inputValue(), prefilled);
    assert.match(await page.locator('#audio_file').getAttribute('aria-describedby'), /form-error/);

    const audio = audioFile('First Light.mp3', 'First Light', 120);
    const image = imageFile('dawn.png', [255, 170, 60], [255, 90, 60]);
    await page.getByLabel('Title', { exact: true }).fill('First Light');
    await page.getByLabel('Description').fill('We open the mill at dawn.');
    await chooseFile('audio_file', audio);
    await chooseFile('image_file', image);
    await screenshot('episode-form.png');
    await page.getByRole('button', { name: 'Create Episode' }).click();
    await assertDashboardSays('success', 'episode created');

    const [row, ...others] = await episodeCards();
    assert.equal(others.length, 0);
    assert.equal(row.title, 'First Light');
    assert.match(row.audio, /^\/uploads\/audio\/\d+_firstlight\.mp3$/);
    assert.equal(row.preload, 'none', 'the player loads nothing until asked');
    assert.ok((await download(row.audio)).bytes.equals(audio.buffer), 'the player plays the upload');
    assert.ok(row.imageLoaded, 'the thumbnail shows');
    assert.equal(row.published, dashboardTime(prefilled));
    await assertText('.episode-count', 'All Episodes (1)');
    assert.ok((await download(row.image)).bytes.equals(image.buffer), 'the thumbnail is the uploaded image');

    // Reloading does not bring the message back.
    await page.reload();
    assert.equal(await flash('success'), null);
  });

  test('copies the feed address with the Copy button', async () => {
    await signUp('copier@example.test');
    await saveSettings({ title: 'Copy Cat', slug: 'copy-cat', author: 'Cat' });
    const button = page.getByRole('button', { name: 'Copy the feed address' });
    await button.click();
    await assertText('.rss-card button', 'Copied!');
    await assertText('#rss-url', `${server.base}/rss/copy-cat`);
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

    await page.getByRole('link', { name: /^Edit / }).click();
    await page.waitForURL(/\/episodes\/edit\?id=\d+$/);
    assert.equal(await page.title(), 'Echomill — Edit Episode');
    assert.equal(await page.getByLabel('Title', { exact: true }).inputValue(), 'Rough Cut');
    assert.equal(await page.getByLabel('Description').inputValue(), 'First take.');
    // The file by the name it was uploaded with, and playable.
    await assertText('.current-file >> nth=0', 'Current: take1.mp3');
    assert.equal(await page.locator('audio.current-player').getAttribute('src'), new URL(oldAudio).pathname);
    await assertText('.current-file >> nth=1', 'No image uploaded.');
    const publishedBefore = await page.getByLabel('Published At').inputValue();
    await screenshot('episode-edit.png');

    const replacement = audioFile('take2.mp3', 'Take two', 140);
    await page.getByLabel('Title', { exact: true }).fill('Final Cut');
    await chooseFile('audio_file', replacement);
    await page.getByRole('button', { name: 'Save Changes' }).click();
    await assertDashboardSays('success', 'episode updated');
    const [row] = await episodeCards();
    assert.equal(row.title, 'Final Cut');

    const feedAfter = await fetchFeed(url('/rss/edits'));
    const newAudio = feedAfter.match(/<enclosure url="([^"]+)"/)?.[1];
    assert.match(newAudio ?? '', /_take2\.mp3$/);
    assert.ok((await download(newAudio)).bytes.equals(replacement.buffer), 'the feed serves the new audio');
    assert.equal((await download(oldAudio)).status, 404, 'the replaced audio is gone');

    await page.getByRole('link', { name: /^Edit / }).click();
    await page.waitForURL(/\/episodes\/edit\?id=\d+$/);
    assert.equal(await page.getByLabel('Published At').inputValue(), publishedBefore, 'the time is kept');
  });

  test('files past the largest upload or the room left are not sent, and leaving an upload asks first', async () => {
    // A server with both limits: forms up to 3 MB, 4 MB stored an account.
    await browser.close();
    await server.stop();
    server = await startServer({ env: { ECHOMILL_MAX_UPLOAD_MB: '3', ECHOMILL_QUOTA_MB: '4' } });
    browser = await openBrowser(server.base);
    page = browser.page;
    podcaster = new PodcasterPage(page, server.base);
    await signUp('limits@example.test');
    await createEpisode({ title: 'Kept', description: '', audio: audioFile('kept.mp3', 'Kept', 6000) });
    assert.match(await page.locator('#storage-used').textContent(), /^Storage: 2\.5 MB of 4 MB used$/);

    const posts = [];
    page.on('request', (request) => {
      if (request.method() === 'POST') posts.push(request.url());
    });
    await page.getByRole('link', { name: '+ New Episode' }).click();
    await page.waitForURL(url('/episodes/new'));
    await page.getByLabel('Title', { exact: true }).fill('Second');
    const refusal = () => page.locator('#audio_file').evaluate((input) => input.validationMessage);
    const create = page.getByRole('button', { name: 'Create Episode' });
    await chooseFile('audio_file', audioFile('long.mp3', 'Long', 8000));
    assert.equal(await refusal(), 'File too large (max 3 MB).');
    await create.click();
    await chooseFile('audio_file', audioFile('big.mp3', 'Big', 4500));
    assert.equal(await refusal(), 'Not enough room in your storage: 1.5 MB of your 4 MB is left.');
    await create.click();
    assert.deepEqual(posts, [], 'nothing the server would refuse was sent');

    // Leaving while the upload runs asks first; staying lets it finish.
    await chooseFile('audio_file', audioFile('fits.mp3', 'Fits', 2000));
    assert.equal(await refusal(), '');
    const network = await page.context().newCDPSession(page);
    await network.send('Network.enable');
    const uplink = (bytesPerSecond) =>
      network.send('Network.emulateNetworkConditions', {
        offline: false,
        latency: 0,
        downloadThroughput: -1,
        uploadThroughput: bytesPerSecond,
      });
    await uplink(64 * 1024);
    await create.click();
    await page.locator('.upload-progress').waitFor();
    const asked = page.waitForEvent('dialog');
    await page.close({ runBeforeUnload: true });
    const dialog = await asked;
    assert.equal(dialog.type(), 'beforeunload');
    await dialog.dismiss();
    await uplink(-1);
    await assertDashboardSays('success', 'episode created');
  });

  test('deletes an episode only when the confirmation is accepted', async () => {
    await signUp('deleter@example.test');
    await createEpisode({ title: 'Short Lived', description: '', audio: audioFile('short.mp3', 'Short') });
    const [row] = await episodeCards();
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
    const prompt = 'Delete the episode “Short Lived”? Its audio and image are removed too.';
    assert.deepEqual(dialogs, [prompt]);
    assert.equal((await episodeCards()).length, 1, 'dismissing keeps the episode');
    assert.equal(page.url(), url('/'));

    page.once('dialog', async (dialog) => {
      dialogs.push(dialog.message());
      await dialog.accept();
    });
    await page.getByRole('button', { name: 'Delete' }).click();
    await assertDashboardSays('success', 'episode deleted');
    assert.equal(dialogs.length, 2);
    assert.equal((await episodeCards()).length, 0);
    await assertText('.empty-card .nb-card-title', 'No episodes yet');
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
    const rows = await episodeCards();
    assert.deepEqual(
      rows.map((row) => [row.title, row.published]),
      [
        ['Night Shift', 'Jul 22, 2026, 23:45 UTC'],
        ['Waterwheels and Other Machines', 'Jul 15, 2026, 09:30 UTC'],
        ['Grinding the First Grain', 'Jul 8, 2026, 09:30 UTC'],
      ],
      'newest first, dates and times as the podcaster typed them',
    );
    const cover = await page.getByAltText('Podcast image').getAttribute('src');
    assert.equal(rows[1].image, cover, 'an episode without its own image shows the cover');
    assert.ok(rows.every((row) => row.imageLoaded && row.audio && row.preload === 'none'), JSON.stringify(rows));
    await assertText('.episode-count', 'All Episodes (3)');
    await screenshot('dashboard.png');
  });
});
