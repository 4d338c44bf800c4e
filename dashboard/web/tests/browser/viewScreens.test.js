// Each view of the settings, apps, schema and inspector at 1200x800 in light and dark over a
// populated backend: drawn (not blank), without page errors, kept as test artifacts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { writeFileSync } from 'node:fs';
import { launchBrowser, artifactPath } from './browser.js';
import { imageContent, openApp, ui } from './app.js';
import { viewsBackend } from './viewsFixture.js';
import { rpcError } from '../harness/scriptedBackend.js';

let browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

async function settingsTab(page, tab) {
  await page.click('[data-testid=nav-settings]');
  await page.click(`[data-testid=${tab}-tab]`);
}

// name -> steps from the main screen with nothing open, ending on what the screenshot shows.
const views = [
  ['settings-connections', async (page) => {
    await settingsTab(page, 'connections');
    await page.waitForSelector('[data-testid=connection-Bob] >> text=Bob (bob-desktop)');
  }],
  ['connection-detail', async (page) => {
    await settingsTab(page, 'connections');
    await page.click('[data-testid=connection-Carol\\ Montgomery-Vanderbilt]');
    await page.waitForSelector('[data-testid=connection-detail]');
  }],
  ['settings-general', (page) => settingsTab(page, 'general')],
  ['settings-ice', async (page) => {
    await settingsTab(page, 'ice');
    await page.waitForSelector('[data-testid=utp-slot-7]');
  }],
  ['ice-slot-detail', async (page) => {
    await settingsTab(page, 'ice');
    await page.click('[data-testid=ice-slot-3]');
    await page.waitForSelector('[data-testid=ice-slot-detail]');
  }],
  ['settings-relay', async (page) => {
    await settingsTab(page, 'relay');
    await page.waitForSelector('[data-testid="relay-198.51.100.7:40000"]');
  }],
  ['settings-dht', async (page) => {
    await settingsTab(page, 'dht');
    await page.waitForSelector('[data-testid=dht-status] >> text=Status: ready');
  }],
  ['settings-schema', async (page) => {
    await settingsTab(page, 'schema');
    await page.click('[data-testid=schema-type-identity]');
    await page.click('[data-testid=schema-documents] >> text=Alice');
    await page.waitForSelector('[data-testid=temporal-row]');
  }],
  ['apps', async (page) => {
    await page.click('[data-testid=nav-apps]');
    await page.waitForSelector('[data-testid=app-row-Notes]');
  }],
  ['app-detail', async (page) => {
    await page.click('[data-testid=nav-apps]');
    await page.click('[data-testid=app-row-Notes]');
    await page.waitForSelector('[data-testid=app-peers] >> text=bob-desktop');
    await page.click('[data-testid=pick-Alice]');
  }],
  ['document-inspector', async (page) => {
    await settingsTab(page, 'schema');
    await page.click('[data-testid=schema-type-identity]');
    await page.click('[data-testid=inspect-28282828]');
    await page.waitForSelector('[data-testid=effective-sharing]');
    await page.click('[data-testid=section-version-history] button');
  }],
  ['document-inspector-signatures', async (page) => {
    await settingsTab(page, 'schema');
    await page.click('[data-testid=schema-type-request]');
    await page.click('[data-testid=inspect-2c2c2c2c]');
    await page.click('[data-testid=section-edits-only] button');
    await page.click('[data-testid=verify-all]');
    await page.waitForSelector('[data-testid=signature-badge]');
    await page.locator('[data-testid=section-signatures]').scrollIntoViewIfNeeded();
  }],
];

// The same views with nothing in them, or with the backend refusing.
const emptyViews = [
  ['settings-connections-empty', (page) => settingsTab(page, 'connections').then(() => page.waitForSelector('text=No active connections'))],
  ['settings-ice-error', (page) => settingsTab(page, 'ice').then(() => page.waitForSelector('[data-testid=ice-error]'))],
  ['settings-relay-error', async (page) => {
    await settingsTab(page, 'relay');
    await page.fill('[data-testid=relay-input]', ' 192.0.2.1 ');
    await page.click('[data-testid=settings-relay-add]');
    await page.waitForSelector('[data-testid=relay-error]');
  }],
  ['settings-dht-error', (page) => settingsTab(page, 'dht').then(() => page.waitForSelector('[data-testid=dht-error]'))],
  ['apps-empty', (page) => page.click('[data-testid=nav-apps]').then(() => page.waitForSelector('text=No apps registered'))],
];

const refuse = (code, msg) => () => {
  throw rpcError(code, msg);
};

const emptyBackend = () =>
  viewsBackend({
    network: { connections: [], relays: [], ice: [], utp: [] },
    apps: { apps: [] },
    core: { 'ice.list': undefined, 'relay.add': refuse(306, 'Could not add relay: "192.0.2.1" is not an IPv4 address and port such as 192.0.2.1:40000, which the relay list requires.') },
    methods: { 'dht.status': refuse(500, 'dht.status: rpc error 303: Failed writing response.') },
  }).backend;

for (const [title, makeBackend, list] of [
  ['views', () => viewsBackend().backend, views],
  ['empty views', emptyBackend, emptyViews],
]) for (const colorScheme of ['light', 'dark']) {
  describe(`${title} in ${colorScheme}`, () => {
    let opened;
    beforeAll(async () => {
      const backend = makeBackend();
      opened = await openApp(browser, { backend, colorScheme, storage: { 'vesk.devMode': '1' }, waitFor: '[data-testid=people-view]' });
      await opened.page.evaluate(() => document.fonts.ready);
    });
    afterAll(async () => {
      await opened?.page.context().close();
    });

    it.each(list)('%s is drawn', async (name, steps) => {
      const { page, pageErrors } = opened;
      await ui(page, 'ui.modal.closeAll(); ui.aside.closeAll(); ui.setView("people")');
      await steps(page);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      const png = await page.screenshot({ animations: 'disabled' });
      writeFileSync(artifactPath(`${name}-${colorScheme}.png`), png);
      const content = await imageContent(page, png);
      expect(content).toMatchObject({ width: 1200, height: 800 });
      expect(content.differing).toBeGreaterThan(0.005);
      expect(content.colours).toBeGreaterThan(20);
      expect(pageErrors).toEqual([]);
    });
  });
}
