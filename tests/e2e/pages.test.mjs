// The whole podcaster's round on a laptop and on a phone: every page checked
// by axe-core against WCAG 2.1 A/AA, every control inside the window and
// clickable, uploads that show their progress over a slow uplink and that
// Cancel stops without storing anything. Screenshots of each page at both
// sizes go to screenshots/.
import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';

import AxeBuilder from '@axe-core/playwright';

import { endStory, kDesktop, kPhone, openBrowser } from './lib/browser.mjs';
import { PodcasterPage, audioFile, imageFile } from './lib/podcaster_page.mjs';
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

      async function checkPage(what, screenshotName) {
        await page.waitForLoadState();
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

        await page.getByRole('link', { name: '+ New Episode' }).click();
        await page.waitForURL(url('/episodes/new'));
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
        await page.getByRole('link', { name: 'Dashboard' }).click();
        await page.waitForURL(url('/'));

        await page.getByRole('link', { name: /^Edit / }).click();
        await page.waitForURL(/\/episodes\/edit\?id=\d+$/);
        await podcaster.assertText('.current-file >> nth=0', 'Current: slowupload.mp3');
        await podcaster.assertText('.current-meta .ep-duration', '1:44');
        await podcaster.assertText('.current-meta .ep-size', '1.7 MB');
        await checkPage('the edit form', 'episode-edit');
        await page.getByLabel('Title', { exact: true }).fill('Over a Slow Line, Revised');
        await page.getByRole('button', { name: 'Save Changes' }).click();
        await podcaster.assertDashboardSays('success', 'episode updated');
        assert.equal((await podcaster.episodeCards())[0].title, 'Over a Slow Line, Revised');

        page.once('dialog', (dialog) => dialog.accept());
        await page.getByRole('button', { name: /^Delete / }).click();
        await podcaster.assertDashboardSays('success', 'episode deleted');
        assert.equal((await podcaster.episodeCards()).length, 0);
        assert.deepEqual(
          (await storedFiles(server.uploadDir)).filter((file) => !file.startsWith('images/podcast')),
          [],
          'the episode files went with it',
        );

        await podcaster.signOut();
        await page.goto(url('/'));
        await page.waitForURL(url('/signin'));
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
