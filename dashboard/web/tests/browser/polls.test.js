// Every poll of the settings and apps views runs only while its view is on screen: none before
// entering, one call on entering, one per period after, none after leaving. Time moves only on
// the page's own clock.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser } from './browser.js';
import { openApp } from './app.js';
import { viewsBackend } from './viewsFixture.js';

let browser;
let page;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});
afterEach(async () => {
  await page?.context().close();
  page = null;
});

const WINDOW_MS = 15000;

// Resolves once the backend has seen every message the page sent before it.
const settled = () => page.evaluate(() => window.__vesk.dashboard.getState().rpc.request('test.sentinel', []));

const polls = [
  {
    name: 'the settings view: relay list and DHT status every 5 s, in any tab',
    counted: [['core', 'relay.list'], ['method', 'dht.status']],
    period: 5000,
    enter: async () => {
      await page.click('[data-testid=nav-settings]');
      await page.click('[data-testid=general-tab]');
    },
    leave: () => page.click('[data-testid=nav-people]'),
  },
  {
    name: 'the Connections tab: connection list every 3 s',
    counted: [['core', 'connection.list']],
    period: 3000,
    enter: async () => {
      await page.click('[data-testid=nav-settings]');
      await page.click('[data-testid=general-tab]');
    },
    select: () => page.click('[data-testid=connections-tab]'),
    leave: () => page.click('[data-testid=general-tab]'),
  },
  {
    name: 'the ICE tab: ICE and uTP slots every 3 s',
    counted: [['core', 'ice.list'], ['core', 'utp.list']],
    period: 3000,
    enter: () => page.click('[data-testid=nav-settings]'),
    select: () => page.click('[data-testid=ice-tab]'),
    leave: () => page.click('[data-testid=nav-apps]'),
  },
  {
    name: 'the app panel: peers of a connected app every 3 s in developer mode',
    counted: [['core', 'app.peers']],
    period: 3000,
    enter: () => page.click('[data-testid=nav-apps]'),
    select: () => page.click('[data-testid=app-row-Notes]'),
    leave: () => page.click('[data-testid=aside] button[title=Close]'),
  },
];

describe('polls', () => {
  it.each(polls)('$name', async ({ counted, period, enter, select, leave }) => {
    const { backend } = viewsBackend();
    ({ page } = await openApp(browser, { backend, clock: true, storage: { 'vesk.devMode': '1' }, waitFor: '[data-testid=people-view]' }));
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
    const count = () => counted.map(([kind, op]) => (kind === 'core' ? backend.coreCallsOf(op) : backend.callsOf(op)).length);

    // Before: the polled calls do not run while the view is elsewhere.
    const before = count();
    await page.clock.runFor(WINDOW_MS);
    await settled();
    expect(count()).toEqual(before);

    await enter();
    if (select) {
      await settled();
      const entered = count();
      await select();
      await expect.poll(count).toEqual(entered.map((n) => n + 1));
    } else {
      await expect.poll(count).toEqual(before.map((n) => n + 1));
    }
    const start = count();
    await page.clock.runFor(WINDOW_MS);
    await expect.poll(count).toEqual(start.map((n) => n + WINDOW_MS / period));

    await leave();
    const left = count();
    await page.clock.runFor(WINDOW_MS);
    await settled();
    expect(count()).toEqual(left);
  });
});
