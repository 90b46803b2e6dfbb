// A podcaster at the browser: the steps people take on the pages (sign up,
// fill the settings, create an episode) and the checks of what the pages
// then show, shared by the browser stories.
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { makeMp3, makePng } from './media.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const kScreenshotDir = path.join(here, '..', 'screenshots');
export const kPassword = 'correct horse battery';

export const kFlashColours = { success: 'rgb(200, 230, 201)', error: 'rgb(255, 205, 210)' };

export const audioFile = (name, title, frames = 80) => ({
  name,
  mimeType: 'audio/mpeg',
  buffer: makeMp3(title, frames),
});

export const imageFile = (name, ...colours) => ({
  name,
  mimeType: 'image/png',
  buffer: makePng(96, ...colours),
});

export class PodcasterPage {
  constructor(page, base) {
    this.page = page;
    this.base = base;
  }

  url(pathAndQuery) {
    return `${this.base}${pathAndQuery}`;
  }

  async screenshot(name) {
    await mkdir(kScreenshotDir, { recursive: true });
    // Pictures and the framework's styles first, so the picture shows the page.
    await this.page.waitForFunction(() => [...document.images].every((image) => image.complete));
    await this.page.screenshot({ path: path.join(kScreenshotDir, name), fullPage: true });
  }

  // Fetches what the page links to, as the browser would, for byte comparisons.
  async download(address) {
    const response = await this.page.request.get(new URL(address, this.base).href);
    return { status: response.status(), bytes: Buffer.from(await response.body()) };
  }

  async signUp(email, password = kPassword) {
    await this.page.goto(this.url('/signup'));
    await this.page.getByLabel('Email').fill(email);
    await this.page.getByLabel('Password').fill(password);
    await this.page.getByRole('button', { name: 'Sign Up' }).click();
    await this.page.waitForURL(this.url('/'));
    await this.assertOnDashboard();
  }

  async signIn(email, password) {
    await this.page.getByLabel('Email').fill(email);
    await this.page.getByLabel('Password').fill(password);
    await this.page.getByRole('button', { name: 'Sign In' }).click();
  }

  async signOut() {
    await this.page.getByRole('link', { name: 'Sign Out' }).click();
    await this.page.waitForURL(this.url('/signin'));
  }

  // Fails at once, with what the browser shows, when a step did not end on
  // the dashboard (rather than waiting for controls that will never come).
  async assertOnDashboard() {
    const title = await this.page.title();
    if (title !== 'Echomill — Dashboard') {
      const content = (await this.page.content()).slice(0, 1500);
      assert.fail(`expected the dashboard at ${this.page.url()}, the page shows:\n${content}`);
    }
  }

  // Clicks the visible chooser button (the transparent input lies over it)
  // and picks `file` ({ name, mimeType, buffer }) in the dialog it opens.
  async chooseFile(inputId, file) {
    const chooser = this.page.waitForEvent('filechooser');
    await this.page.locator(`.file-upload:has(#${inputId})`).click();
    await (await chooser).setFiles(file);
    await this.assertText(`#${inputId}_name`, file.name);
  }

  // Waits up to five seconds for the element to read `expected`: scripts may
  // still be changing it.
  async assertText(selector, expected) {
    const locator = this.page.locator(selector);
    let text = null;
    for (const deadline = Date.now() + 5000; Date.now() < deadline; await this.page.waitForTimeout(50)) {
      text = (await locator.textContent({ timeout: 5000 }))?.trim();
      if (text === expected) return;
    }
    assert.equal(text, expected, selector);
  }

  // The green or red message at the top of the dashboard: its text, or null
  // while it is hidden.
  async flash(kind) {
    const block = this.page.locator(`#flash-${kind}`);
    return (await block.isVisible()) ? (await block.textContent()).trim() : null;
  }

  async assertDashboardSays(kind, message) {
    // The form may have been sent from the dashboard itself, so the address
    // alone does not tell the new page from the old: wait for the message.
    await this.page
      .waitForFunction(
        ([id, text]) => {
          const block = document.getElementById(id);
          return block && !block.classList.contains('hidden') && block.textContent.trim() === text;
        },
        [`flash-${kind}`, message],
        { timeout: 20000 },
      )
      .catch(() => {}); // the checks below say what the page shows instead
    await this.page.waitForLoadState();
    await this.assertOnDashboard();
    assert.equal(await this.flash(kind), message, `the ${kind} message`);
    const colour = await this.page
      .locator(`#flash-${kind}`)
      .evaluate((block) => getComputedStyle(block).backgroundColor);
    assert.equal(colour, kFlashColours[kind], `the ${kind} message's colour`);
    assert.equal(this.page.url(), this.url('/'), 'the address bar is back at "/"');
  }

  async fillEpisode({ title, description, audio, image, publishedAt }) {
    await this.page.getByLabel('Title', { exact: true }).fill(title);
    await this.page.getByLabel('Description').fill(description);
    if (publishedAt) await this.page.getByLabel('Published At').fill(publishedAt);
    if (audio) await this.chooseFile('audio_file', audio);
    if (image) await this.chooseFile('image_file', image);
  }

  async createEpisode(episode) {
    await this.page.getByRole('link', { name: '+ New Episode' }).click();
    await this.page.waitForURL(this.url('/episodes/new'));
    await this.fillEpisode(episode);
    await this.page.getByRole('button', { name: 'Create Episode' }).click();
    await this.assertDashboardSays('success', 'episode created');
  }

  // Once the podcast has its feed the dashboard shows the settings folded.
  async openSettings() {
    const fold = this.page.locator('details.settings-fold');
    if (!(await fold.evaluate((details) => details.open))) {
      await fold.locator('summary').click();
    }
  }

  async saveSettings({ title, slug, author, cover }) {
    await this.openSettings();
    await this.page.getByLabel('Podcast Title').fill(title);
    await this.page.getByLabel('URL Slug').fill(slug);
    await this.page.getByLabel('Author').fill(author);
    if (cover) await this.chooseFile('podcast_image', cover);
    await this.page.getByRole('button', { name: 'Save' }).click();
    await this.assertDashboardSays('success', 'podcast settings saved');
  }

  // The episode cards as the eye reads them.
  async episodeCards() {
    return this.page.locator('.episode-list > li').evaluateAll((cards) =>
      cards.map((card) => {
        const image = card.querySelector('.ep-image img');
        const player = card.querySelector('audio');
        return {
          title: card.querySelector('.ep-title')?.textContent.trim(),
          image: image ? image.getAttribute('src') : null,
          imageLoaded: image ? image.complete && image.naturalWidth > 0 : null,
          published: card.querySelector('.ep-published')?.textContent.trim(),
          duration: card.querySelector('.ep-duration')?.textContent.trim() ?? null,
          size: card.querySelector('.ep-size')?.textContent.trim() ?? null,
          audio: player ? player.getAttribute('src') : null,
          preload: player ? player.getAttribute('preload') : null,
        };
      }),
    );
  }
}
