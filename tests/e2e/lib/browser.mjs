// Headless Chromium, as installed on the machine, driven by playwright-core.
// Each story gets a browser with a fresh profile whose only network is the
// server under test (which serves the CSS framework itself).
import assert from 'node:assert/strict';
import { accessSync, constants } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

// The path the pages link the framework's sheet from, on our own server.
export const kFrameworkPath = '/static/neobrutalism.min.css';

const kLoopbackHosts = new Set(['127.0.0.1', 'localhost', '[::1]']);

// Users install Chromium in different places: CHROMIUM names it, else the
// first `chromium` or `chromium-browser` on PATH.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
      if (!dir) continue;
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // not in this directory
      }
    }
  }
  throw new Error('no Chromium found: install it (Debian: chromium) or set CHROMIUM');
}

const kChromiumArgs = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // Players start when a story asks them to, as after a listener's click.
  '--autoplay-policy=no-user-gesture-required',
  // Should anything slip past the request filter, no name resolves but ours.
  '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1',
];

// The window sizes the stories run at: a laptop and a phone.
export const kDesktop = { width: 1280, height: 800 };
export const kPhone = { width: 390, height: 844 };

// Opens a browser for one story against `base`. The result holds the
// context, its first page, and what went wrong along the way: requests that
// tried to leave the machine (`blocked`) and script errors (`errors`).
// A phone viewport also gets a phone's touch screen and scale. Without
// `framework` the framework's sheet arrives empty, as for a browser that
// ignores it.
export async function openBrowser(base, { viewport = { width: 1280, height: 900 }, framework = true } = {}) {
  const phone = viewport.width < 768;
  const profile = await mkdtemp(path.join(os.tmpdir(), 'echomill-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    args: kChromiumArgs,
    viewport,
    ...(phone ? { deviceScaleFactor: 2, isMobile: true, hasTouch: true } : {}),
    timeout: 60000,
  });
  const session = { context, blocked: [], errors: [], profile };
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    const local = kLoopbackHosts.has(new URL(url).hostname);
    if (local && new URL(url).pathname === kFrameworkPath && !framework) {
      await route.fulfill({ body: '', contentType: 'text/css; charset=utf-8' });
    } else if (local) {
      await route.continue();
    } else {
      session.blocked.push(url);
      await route.abort('blockedbyclient');
    }
  });
  session.page = context.pages()[0] ?? (await context.newPage());
  session.page.setDefaultTimeout(15000);
  session.page.on('pageerror', (error) => session.errors.push(`page error: ${error.message}`));
  session.page.on('console', (message) => {
    if (message.type() === 'error') session.errors.push(`console: ${message.text()}`);
  });
  session.close = async () => {
    await context.close();
    await rm(profile, { recursive: true, force: true });
  };
  return session;
}

// Ends a story: closes the browser and stops the server, then fails the
// story if a page reached out of the machine or threw. Checked after
// closing, so a failed story still cleans up; reported on every story
// because a page that reaches out or throws is broken too.
export async function endStory(browser, server, name) {
  const blocked = browser?.blocked ?? [];
  const errors = browser?.errors ?? [];
  await browser?.close();
  await server?.stop();
  assert.deepEqual(blocked, [], `requests that tried to leave the machine in "${name}"`);
  assert.deepEqual(errors, [], `script errors in "${name}"`);
}
