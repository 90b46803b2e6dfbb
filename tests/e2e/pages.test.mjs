// The whole podcaster's round on a laptop and on a phone: every page checked
// by axe-core against WCAG 2.1 A/AA, every control inside the window and
// clickable, uploads that show their progress over a slow uplink and that
// Cancel stops without storing anything. Screenshots of each page at both
// sizes go to screenshots/.
import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';

import AxeBuilder from '@axe-core/playwright';

import { endStory, kDesktop, kPhone, openBrowser } from './lib/browser.mjs';
import { PodcasterPage, audioFile, imageFile, kPassword } from './lib/podcaster_page.mjs';
import { startServer } from './lib/server.mjs';

const kWcagTags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
// The narrowest phone the pages are made for.
const kNarrowest = 320;
// A slow uplink (bytes per second), so that a small upload takes seconds.
const kSlowUplink = 256 * 1024;
// About 1.7 MB of audio: some seconds over the slow uplink.
const kSlowFrames = 4000;

const sizes = [
  ['laptop', kDesktop],
  ['phone', kPhone],
];

// The files stored under the upload tree, as paths relative to it.
async function storedFiles(root) {
  const entries = await readdir(root, { recursive: true, withFileTypes: true }).catch(() => []);
  return entries
    .filter((entry) => entry.isFile())
    .map((entry) => path.relative(root, path.join(entry.parentPath ?? entry.path, entry.name)))
    .sort();
}

// Another site on this machine (another port, so another origin) whose one
// page embeds `embedUrl` in an iframe. `close()` stops it.
async function startOtherSite(embedUrl) {
  const body =
    '<!DOCTYPE html><html lang="en"><head><meta charset="UTF-8"><title>A blog</title></head>' +
    `<body><main><h1>A blog post</h1><iframe src="${embedUrl}" width="600" height="160" ` +
    'title="The episode\'s player"></iframe></main></body></html>';
  const site = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(body);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${site.address().port}/post`,
    close: () => new Promise((resolve) => site.close(resolve)),
  };
}

// Plays `player` (a locator of an audio element) and waits until its time
// moves past `beyond` seconds: the browser fetched and decoded the file.
async function assertPlays(player, what, beyond = 0.3) {
  await player.evaluate((audio) => audio.play());
  await player.evaluate(
    (audio, past) =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`stuck at ${audio.currentTime} s (${audio.error?.message ?? 'no error'})`)), 10000);
        const check = () => {
          if (audio.currentTime > past) {
            clearTimeout(timer);
            resolve();
          }
        };
        audio.addEventListener('timeupdate', check);
        check();
      }),
    beyond,
  ).catch((error) => assert.fail(`${what} does not play: ${error.message}`));
  await player.evaluate((audio) => audio.pause());
}

// The two sizes run side by side, each with its own server and browser.
describe('the pages at both sizes', { concurrency: sizes.length }, () => {
  for (const [device, viewport] of sizes) {
    describe(`a podcaster on a ${device} (${viewport.width}×${viewport.height})`, { concurrency: 1 }, () => {
      let server;
      let browser;
      let page;
      let podcaster;
      let network;

      beforeEach(async () => {
        server = await startServer();
        browser = await openBrowser(server.base, { viewport });
        page = browser.page;
        podcaster = new PodcasterPage(page, server.base);
        network = await page.context().newCDPSession(page);
        await network.send('Network.enable');
      });

      afterEach((context) => endStory(browser, server, context?.name));

      const url = (pathAndQuery) => podcaster.url(pathAndQuery);
      const shot = (name) => podcaster.screenshot(`${name}-${viewport.width}.png`);

      async function throttleUploads(bytesPerSecond) {
        await network.send('Network.emulateNetworkConditions', {
          offline: false,
          latency: 0,
          downloadThroughput: -1,
          uploadThroughput: bytesPerSecond,
        });
      }

      async function assertAccessible(what) {
        const results = await new AxeBuilder({ page }).withTags(kWcagTags).analyze();
        const found = results.violations.map(
          (violation) =>
            `${violation.id} (${violation.impact}): ${violation.help}\n` +
            violation.nodes.map((node) => `    ${node.target.join(' ')}: ${node.failureSummary}`).join('\n'),
        );
        assert.deepEqual(found, [], `WCAG 2.1 A/AA violations on ${what}`);
      }

      // The page never scrolls sideways, down to the narrowest phone, and every
      // control lies inside the window and takes a click (nothing over it).
      async function assertControlsReachable(what) {
        const sideways = () =>
          page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok((await sideways()) <= 0, `${what} scrolls sideways by ${await sideways()} px`);
        if (viewport.width < kDesktop.width) {
          await page.setViewportSize({ width: kNarrowest, height: viewport.height });
          const narrow = await sideways();
          await page.setViewportSize(viewport);
          assert.ok(narrow <= 0, `${what} scrolls sideways by ${narrow} px at ${kNarrowest} px`);
        }
        const controls = page.locator('a[href], button, input, select, textarea, audio[controls]');
        const count = await controls.count();
        assert.ok(count > 0, `${what} has controls`);
        for (let i = 0; i < count; i++) {
          const control = controls.nth(i);
          if (!(await control.isVisible())) continue;
          const box = await control.boundingBox();
          const name = await control.evaluate((element) => element.outerHTML.slice(0, 140));
          assert.ok(
            box && box.x >= 0 && box.x + box.width <= viewport.width + 0.5,
            `${what}: ${name} spans x ${box?.x} to ${box && box.x + box.width}, outside ${viewport.width} px`,
          );
          await control.click({ trial: true, timeout: 5000 }).catch((error) => {
            assert.fail(`${what}: ${name} does not take a click: ${error.message.split('\n').slice(0, 12).join('\n')}`);
          });
        }
      }

      // Tabs through the page: every control the keyboard reaches shows a
      // visible outline (a file input's shows on its chooser button).
      async function assertFocusVisible(what) {
        const seen = new Set();
        let first = null;
        let last = null; // a date field takes several presses of Tab
        let outside = 0; // Tab passes through the browser's own controls once a round
        for (let step = 0; step < 80 && outside < 2; step++) {
          await page.keyboard.press('Tab');
          const focused = await page.evaluate(() => {
            const element = document.activeElement;
            if (!element || element === document.body) return null;
            const shown =
              element.type === 'file' ? document.querySelector(`label.file-label[for="${element.id}"]`) : element;
            const style = getComputedStyle(shown);
            return {
              name: element.outerHTML.slice(0, 120),
              outline: style.outlineStyle,
              width: parseFloat(style.outlineWidth),
            };
          });
          if (!focused) {
            outside += 1;
            continue;
          }
          if (focused.name === last) continue;
          if (focused.name === first) break;
          first ??= focused.name;
          last = focused.name;
          seen.add(focused.name);
          assert.ok(
            focused.outline !== 'none' && focused.width >= 2,
            `${what}: ${focused.name} shows no focus (outline ${focused.outline} ${focused.width}px)`,
          );
        }
        assert.ok(seen.size >= 3, `${what}: the keyboard reaches the controls (${seen.size})`);
      }

      // The element shows inside the window as the page stands, unscrolled by the test.
      async function assertInSight(what, locator) {
        const box = await locator.boundingBox();
        assert.ok(box, `${what} is shown`);
        assert.ok(box.y > -1 && box.y < viewport.height, `${what} lies at y ${box.y}, outside the window of ${viewport.height} px`);
      }

      // The navigation as the eye reads it: the brand, then each link.
      const navigations = new Map();
      async function noteNavigation(what) {
        navigations.set(
          what,
          await page.locator('nav.nb-navbar a').evaluateAll((links) =>
            links.map((link) => `${link.textContent.trim()} → ${link.getAttribute('href')}`),
          ),
        );
      }

      async function checkPage(what, screenshotName) {
        await page.waitForLoadState();
        await noteNavigation(what);
        await assertAccessible(what);
        await assertControlsReachable(what);
        await assertFocusVisible(what);
        // The picture shows the page at rest: no focus ring, no hover.
        await page.evaluate(() => document.activeElement?.blur());
        await page.mouse.move(0, 0);
        await shot(screenshotName);
      }

      // Sends the form and watches the progress box until the answer replaces
      // the page: the percentages seen while the button was disabled.
      async function submitWatchingProgress(buttonName) {
        await page.getByRole('button', { name: buttonName }).click();
        const seen = [];
        for (;;) {
          const state = await page
            .evaluate(() => {
              const box = document.querySelector('.upload-progress:not([hidden])');
              if (!box) return null;
              return {
                percent: box.querySelector('progress').value,
                disabled: box.parentElement.querySelector('.form-actions [type="submit"]')?.disabled,
                status: box.querySelector('.upload-status').textContent,
              };
            })
            .catch(() => null); // the page is being replaced
          if (!state) break;
          seen.push(state);
          await page.waitForTimeout(100);
        }
        return seen;
      }

      test('signs up, sets up the podcast, publishes, edits, deletes and signs out', async () => {
        await page.goto(url('/'));
        await page.waitForURL(url('/signin'));
        await checkPage('the sign-in page', 'signin');

        await page.getByRole('link', { name: 'Sign Up' }).click();
        await page.waitForURL(url('/signup'));
        await checkPage('the sign-up page', 'signup');
        await page.getByLabel('Email').fill('round@example.test');
        await page.getByLabel('Password').fill('short');
        await page.getByRole('button', { name: 'Sign Up' }).click();
        await page.locator('#password-error').waitFor();
        await assertAccessible('the sign-up page with its error');
        await podcaster.signUp('round@example.test');
        await checkPage('the empty dashboard', 'dashboard-empty');

        await podcaster.saveSettings({
          title: 'Round Trip Radio',
          slug: 'round-trip',
          author: 'Ada Miller',
          cover: imageFile('round cover.png', [30, 120, 220], [240, 200, 40]),
        });
        assert.equal(await page.getByLabel('URL Slug').inputValue(), 'round-trip');
        await page.getByAltText('Podcast image').waitFor();

        // Saved, the settings fold away: the episodes are in sight at once.
        assert.equal(await page.locator('details.settings-fold').evaluate((fold) => fold.open), false);
        await assertInSight('the episodes after saving the settings', page.locator('#episodes-heading'));
        await checkPage('the dashboard with its settings folded', 'dashboard-folded');
        // A refused save opens them again, its message over the form, in sight.
        await podcaster.openSettings();
        await page.getByLabel('URL Slug').fill('Round Trip');
        page.once('dialog', (dialog) => dialog.accept()); // the slug change asks first
        await page.getByRole('button', { name: 'Save' }).click();
        await podcaster.assertDashboardSays('error', 'slug must be lowercase letters numbers and hyphens');
        await assertInSight('the refused settings', page.locator('#flash-error'));
        await assertInSight('the refused slug', page.getByLabel('URL Slug'));
        assert.equal(await page.getByLabel('URL Slug').getAttribute('aria-invalid'), 'true');
        await assertAccessible('the dashboard with refused settings');

        await page.getByRole('link', { name: '+ New Episode' }).click();
        await page.waitForURL(url('/episodes/new'));
        // Sent from the bottom of the form without audio, the answer opens at
        // its message, the keyboard at the field it names.
        await page.getByLabel('Title', { exact: true }).fill('Nothing to Hear');
        await page.getByRole('button', { name: 'Create Episode' }).scrollIntoViewIfNeeded();
        await page.getByRole('button', { name: 'Create Episode' }).click();
        await page.locator('#form-error').waitFor();
        await podcaster.assertText('#form-error .flash-error', 'Choose an audio file.');
        await assertInSight('the refusal', page.locator('#form-error'));
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'audio_file');
        assert.equal(await page.locator('#audio_file').getAttribute('aria-invalid'), 'true');
        await checkPage('the new episode form with its refusal', 'episode-refused');

        const audio = audioFile('Slow Upload.mp3', 'Slow Upload', kSlowFrames);
        await podcaster.fillEpisode({
          title: 'Over a Slow Line',
          description: 'Sent at a quarter of a megabyte a second.',
          audio,
          image: imageFile('line.png', [200, 60, 60], [60, 60, 200]),
          publishedAt: '2026-07-08T09:30',
        });
        await checkPage('the new episode form', 'episode-new');

        await throttleUploads(kSlowUplink);
        const seen = await submitWatchingProgress('Create Episode');
        await throttleUploads(-1);
        const moving = seen.filter((state) => state.percent > 0 && state.percent < 100);
        assert.ok(
          new Set(moving.map((state) => state.percent)).size >= 2,
          `the bar moved: ${JSON.stringify(seen.map((state) => state.percent))}`,
        );
        assert.ok(moving.every((state) => state.disabled), 'the button stays disabled while sending');
        assert.ok(
          moving.some((state) => /^\d+% · [\d.]+ (KB|MB) of 1\.7 MB sent · about \d+ s left$/.test(state.status)),
          `percent, bytes and time left: ${moving.at(-1)?.status}`,
        );
        await podcaster.assertDashboardSays('success', 'episode created');
        await assertInSight('the new episode', page.locator('.episode-list > li').first());
        const [card] = await podcaster.episodeCards();
        assert.equal(card.title, 'Over a Slow Line');
        assert.equal(card.published, 'Jul 8, 2026, 09:30 UTC');
        // What the file itself says: 4000 frames of 26 ms, 1.7 MB.
        assert.equal(card.duration, '1:44');
        assert.equal(card.size, '1.7 MB');
        assert.ok((await podcaster.download(card.audio)).bytes.equals(audio.buffer), 'the whole upload arrived');
        await checkPage('the dashboard with an episode', 'dashboard');

        await page.getByRole('link', { name: 'Statistics' }).click();
        await page.waitForURL(url('/stats'));
        await checkPage('the statistics page', 'stats');
        assert.equal((await page.locator('.stats-figures li').first().textContent()).trim(), '0 downloads');
        await page.getByRole('link', { name: 'Account' }).click();
        await page.waitForURL(url('/account'));
        await checkPage('the account page', 'account');
        await page.getByLabel('Type DELETE to confirm').fill('DELETE');
        await page.locator('#delete_password').fill('not the password');
        await page.getByRole('button', { name: 'Delete Account' }).click();
        await page.locator('#delete-form-error').waitFor();
        await assertAccessible('the account page with its error');
        await page.getByRole('link', { name: 'Dashboard' }).click();
        await page.waitForURL(url('/'));

        await page.getByRole('link', { name: 'Import a podcast' }).click();
        await page.waitForURL(url('/import'));
        await checkPage('the import page', 'import');
        await page.getByRole('link', { name: 'Dashboard' }).click();
        await page.waitForURL(url('/'));

        await page.getByRole('link', { name: /^Edit / }).click();
        await page.waitForURL(/\/episodes\/edit\?id=\d+$/);
        await podcaster.assertText('.current-file >> nth=0', 'Current: slowupload.mp3');
        await podcaster.assertText('.current-meta .ep-duration', '1:44');
        await podcaster.assertText('.current-meta .ep-size', '1.7 MB');
        await checkPage('the edit form', 'episode-edit');
        await page.getByLabel('Title', { exact: true }).fill('Over a Slow Line, Revised');
        await page.getByLabel('Remove this image').check();
        await page.getByRole('button', { name: 'Save Changes' }).click();
        await podcaster.assertDashboardSays('success', 'episode updated');
        const [revised] = await podcaster.episodeCards();
        assert.equal(revised.title, 'Over a Slow Line, Revised');
        assert.equal(revised.image, await page.getByAltText('Podcast image').getAttribute('src'), 'the cover stands in');
        assert.ok(revised.imageLoaded);

        const prompts = [];
        page.once('dialog', (dialog) => {
          prompts.push(dialog.message());
          dialog.accept();
        });
        await page.getByRole('button', { name: /^Delete / }).click();
        await podcaster.assertDashboardSays('success', 'episode deleted');
        assert.deepEqual(prompts, ['Delete the episode “Over a Slow Line, Revised”? Its audio and image are removed too.']);
        assert.equal((await podcaster.episodeCards()).length, 0);
        assert.deepEqual(
          (await storedFiles(server.uploadDir)).filter((file) => !file.startsWith('images/podcast')),
          [],
          'the episode files went with it',
        );

        // Every signed-in page shows the same bar (the empty dashboard came
        // before the podcast had its name).
        navigations.delete('the empty dashboard');
        const signedIn = [...navigations].filter(([, links]) => links.includes('Sign Out → /signout'));
        assert.ok(signedIn.length >= 7, `signed-in pages seen: ${signedIn.map(([what]) => what)}`);
        for (const [what, links] of signedIn) {
          assert.deepEqual(
            links,
            ['Round Trip Radio → /', 'Dashboard → /', 'Statistics → /stats', 'Account → /account', 'Sign Out → /signout'],
            what,
          );
        }

        await podcaster.signOut();
        await page.goto(url('/'));
        await page.waitForURL(url('/signin'));

        // "Keep me signed in" gives a cookie that outlives the browser's window.
        await page.getByLabel('Keep me signed in').check();
        await podcaster.signIn('round@example.test', kPassword);
        await page.waitForURL(url('/'));
        const [session] = (await page.context().cookies()).filter((cookie) => cookie.name === 'session');
        const days = (session.expires * 1000 - Date.now()) / 86400000;
        assert.ok(days > 29.9 && days <= 30, `the session cookie lasts ${days} days`);
        await podcaster.signOut();
      });

      test('a draft and a scheduled episode, in the time zone the browser proposed', async () => {
        await network.send('Emulation.setTimezoneOverride', { timezoneId: 'Asia/Tokyo' });
        await podcaster.signUp('zones@example.test');
        // Until the podcaster saves a zone, the browser's own is proposed.
        assert.equal(await page.getByLabel('Time zone').inputValue(), 'Asia/Tokyo');
        await podcaster.saveSettings({ title: 'Zoned', slug: 'zoned', author: 'Ada Miller' });
        assert.equal(await page.getByLabel('Time zone').inputValue(), 'Asia/Tokyo', 'saved with the rest');

        // The time field starts at the current time on the show's clocks.
        const minute = (date) =>
          new Intl.DateTimeFormat('sv-SE', {
            timeZone: 'Asia/Tokyo', year: 'numeric', month: '2-digit', day: '2-digit',
            hour: '2-digit', minute: '2-digit',
          }).format(date).replace(' ', 'T');
        const sent = [
          ['Save as draft', 'draft saved', ['Not Yet', 'not yet.mp3', '2026-07-08T15:24']],
          ['Create Episode', 'episode scheduled', ['Next Century', 'later.mp3', '2099-01-01T09:00']],
        ];
        for (const [button, message, [title, audio, publishedAt]] of sent) {
          await page.getByRole('link', { name: '+ New Episode' }).click();
          await page.waitForURL(url('/episodes/new'));
          const prefilled = await page.getByLabel('Published At').inputValue();
          assert.ok(
            [minute(new Date(Date.now() - 60000)), minute(new Date())].includes(prefilled),
            `pre-filled with Tokyo's time: ${prefilled}`,
          );
          await podcaster.fillEpisode({ title, description: 'Later.', audio: audioFile(audio, title), publishedAt });
          await page.getByRole('button', { name: button }).click();
          await podcaster.assertDashboardSays('success', message);
        }
        const statuses = await page
          .locator('.episode-list > li .ep-meta')
          .evaluateAll((metas) =>
            metas.map((meta) =>
              Array.from(meta.childNodes)
                .filter((node) => node.nodeName !== 'SPAN') // duration and size
                .map((node) => node.textContent)
                .join('')
                .replace(/\s+/g, ' ')
                .trim(),
            ),
          );
        assert.deepEqual(statuses, [
          'Scheduled for Jan 1, 2099, 09:00 JST',
          'Draft, not in the feed: Jul 8, 2026, 15:24 JST',
        ]);
        await checkPage('the dashboard with a draft and a scheduled episode', 'dashboard-scheduled');
        const before = await (await fetch(url('/rss/zoned'))).text();
        assert.ok(!before.includes('Not Yet') && !before.includes('Next Century'), 'neither is in the feed');

        await page.getByRole('link', { name: 'Edit Not Yet' }).click();
        await page.waitForURL(/\/episodes\/edit\?id=\d+$/);
        assert.equal(await page.getByLabel('Published At').inputValue(), '2026-07-08T15:24');
        await checkPage('the edit form of a draft', 'episode-edit-draft');
        await page.getByRole('button', { name: 'Publish Episode' }).click();
        await podcaster.assertDashboardSays('success', 'episode updated');
        const after = await (await fetch(url('/rss/zoned'))).text();
        assert.ok(after.includes('<title>Not Yet</title>'), 'published');
        assert.ok(after.includes('<pubDate>Wed, 08 Jul 2026 06:24:00 +0000</pubDate>'), 'at the instant typed');
      });

      test('a listener opens the show and an episode, plays it, and plays its embed on another site', async () => {
        await podcaster.signUp('listened@example.test');
        await podcaster.saveSettings({
          title: 'Heard Out Loud',
          slug: 'heard',
          author: 'Ada Miller',
          cover: imageFile('heard.png', [20, 90, 160], [250, 210, 60]),
        });
        // About ten seconds of audio, long enough to start a little way in.
        await podcaster.createEpisode({
          title: 'Ten Seconds',
          description: 'A short one.\nWith two lines.',
          audio: audioFile('ten.mp3', 'Ten Seconds', 400),
        });
        await podcaster.createEpisode({
          title: 'The Second',
          description: 'Newer.',
          audio: audioFile('second.mp3', 'The Second', 200),
        });
        const address = await page.locator('#public-url').textContent();
        assert.equal(address, `${server.base}/p/heard`);
        await podcaster.signOut();

        await page.goto(address);
        assert.equal(await page.title(), 'Heard Out Loud');
        assert.deepEqual(await page.locator('.public-episode-title').allTextContents(), ['The Second', 'Ten Seconds']);
        await checkPage('the show page', 'public-show');
        await assertPlays(page.locator('.public-episode audio').first(), 'the show page player');

        await page.getByRole('link', { name: 'Ten Seconds' }).click();
        await page.waitForURL(/\/p\/heard\/\d+$/);
        const episodeUrl = page.url();
        const id = episodeUrl.split('/').at(-1);
        await checkPage('the episode page', 'public-episode');
        await assertPlays(page.locator('#player'), 'the episode page player');

        // The address can say where to start: "#t=" through the page's
        // script, "?t=" even where the script never arrives.
        await page.goto(`${episodeUrl}#t=0:04`);
        await assertPlays(page.locator('#player'), 'the player from #t=0:04', 4);
        await page.route('**/static/public.js', (route) => route.fulfill({ body: '', contentType: 'text/javascript' }));
        await page.goto(`${episodeUrl}?t=4`);
        await assertPlays(page.locator('#player'), 'the player from ?t=4 without its script', 4);
        await page.unroute('**/static/public.js');

        // The embed on another site: framed across origins, it still plays.
        await page.goto(`${server.base}/embed/${id}`);
        await checkPage('the embed', 'public-embed');
        const other = await startOtherSite(`${server.base}/embed/${id}`);
        try {
          await page.goto(other.url);
          const frame = page.frameLocator('iframe');
          await frame.locator('#player').waitFor();
          assert.equal(await frame.locator('h1').textContent(), 'Ten Seconds');
          await assertPlays(frame.locator('#player'), 'the embed on another site');
        } finally {
          await other.close();
        }

        // The file opened on its own plays too: no sandbox keeps it from its player.
        await page.goto(`${server.base}/p/heard/${id}`);
        const file = await page.locator('a[download]').getAttribute('href');
        await page.goto(`${server.base}${file}`);
        await assertPlays(page.locator('video, audio').first(), 'the file opened directly');
      });

      test('without the framework sheet every page is still whole', async () => {
        await browser.close();
        browser = await openBrowser(server.base, { viewport, framework: false });
        page = browser.page;
        podcaster = new PodcasterPage(page, server.base);
        await page.goto(url('/signin'));
        await checkPage('the sign-in page without the framework', 'plain-signin');
        await podcaster.signUp('plain@example.test');
        await podcaster.saveSettings({ title: 'Plain Pages', slug: 'plain-pages', author: 'Ada' });
        await podcaster.createEpisode({
          title: 'Unstyled',
          description: 'Still works.',
          audio: audioFile('plain.mp3', 'Plain'),
        });
        await checkPage('the dashboard without the framework', 'plain-dashboard');
        await page.getByRole('link', { name: /^Edit / }).click();
        await page.waitForURL(/\/episodes\/edit\?id=\d+$/);
        await checkPage('the edit form without the framework', 'plain-episode-edit');
      });

      test('Cancel stops an upload and nothing is stored', async () => {
        await podcaster.signUp('cancel@example.test');
        await page.getByRole('link', { name: '+ New Episode' }).click();
        await page.waitForURL(url('/episodes/new'));
        const audio = audioFile('Never Sent.mp3', 'Never Sent', kSlowFrames);
        await podcaster.fillEpisode({ title: 'Second Thoughts', description: 'Not this one.', audio });

        await throttleUploads(kSlowUplink / 4);
        await page.getByRole('button', { name: 'Create Episode' }).click();
        const bar = page.locator('#episode-progress');
        await page.waitForFunction(() => document.getElementById('episode-progress').value > 0);
        assert.ok(await page.getByRole('button', { name: 'Create Episode' }).isDisabled());
        await shot('episode-uploading');
        // The browser ends the aborted request in its network process a moment
        // after the page hears of it; lifting the slow uplink before then
        // would let the rest of the body out at full speed.
        const abandoned = page.waitForEvent('requestfailed', (request) => request.method() === 'POST');
        await page.getByRole('button', { name: 'Cancel upload' }).click();
        await podcaster.assertText('.upload-status', 'Upload cancelled. Nothing was stored.');
        await abandoned;
        await throttleUploads(-1);

        // The form is as it was, ready to be sent again.
        assert.equal(await bar.evaluate((element) => element.value), 0);
        assert.ok(await page.getByRole('button', { name: 'Create Episode' }).isEnabled());
        assert.equal(await page.getByRole('button', { name: 'Cancel upload' }).isVisible(), false);
        assert.equal(await page.getByLabel('Title', { exact: true }).inputValue(), 'Second Thoughts');
        assert.equal(page.url(), url('/episodes/new'));

        const dashboard = await page.request.get(url('/'));
        assert.match(await dashboard.text(), /No episodes yet/);
        assert.deepEqual(await storedFiles(server.uploadDir), [], 'no file was stored');

        // Sent again, it arrives once.
        await page.getByRole('button', { name: 'Create Episode' }).click();
        await podcaster.assertDashboardSays('success', 'episode created');
        assert.equal((await podcaster.episodeCards()).length, 1);
        const stored = await storedFiles(server.uploadDir);
        assert.equal(stored.length, 1, JSON.stringify(stored));
        assert.match(stored[0], /^audio\/\d+_neversent\.mp3$/);
      });
    });
  }
});
