// The apps view over a scripted app database: the list, the detail panel with grants, revokes,
// contact visibility and removal, creating an identity, and the developer-mode id and peers.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser } from './browser.js';
import { openApp } from './app.js';
import { testId } from '../harness/scriptedBackend.js';
import { ALICE, BOB, CAROL, viewsBackend } from './viewsFixture.js';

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

async function openApps(options = {}, { devMode = false } = {}) {
  const fixture = viewsBackend(options);
  const opened = await openApp(browser, { backend: fixture.backend, storage: { 'vesk.devMode': devMode ? '1' : '0' }, waitFor: '[data-testid=people-view]' });
  page = opened.page;
  await page.click('[data-testid=nav-apps]');
  return { ...fixture, ...opened };
}

async function openPanel(name) {
  await page.click(`[data-testid="app-row-${name}"]`);
  await page.waitForSelector('[data-testid=app-detail]');
}

const panel = () => page.locator('[data-testid=app-detail]');
const hex = (bytes) => Buffer.from(bytes).toString('hex');

describe('list', () => {
  it('shows each app\'s state, the admin badge, its protocol and the identities it may use', async () => {
    await openApps();
    await page.waitForSelector('[data-testid=app-row-Notes]');
    const rows = await page.$$eval('[data-testid=apps-list] > li', (els) => els.map((el) => [el.dataset.testid, el.querySelector('.status-dot').title, el.textContent]));
    expect(rows).toEqual([
      ['app-row-Dashboard', 'Connected', 'Dashboarddashboard'],
      ['app-row-Notes', 'Connected', 'NotesnotesAlice'],
      ['app-row-Photos', 'Disconnected', 'Photosno identities'],
      ['app-row-Calendar sync for a very long application name that keeps going', 'Connected', 'Calendar sync for a very long application name that keeps goingcalendarAlice, 4d4d4d4d…'],
    ]);
    expect(await page.getAttribute('[data-testid=app-admin-Dashboard]', 'title')).toBe('Admin app — full access to vesk-core');
    expect(await page.locator('[data-testid^=app-admin-]').count()).toBe(1);
  });

  it('without apps says "No apps registered"', async () => {
    await openApps({ apps: { apps: [] } });
    await page.waitForSelector('[data-testid=apps-list] >> text=No apps registered');
  });

  it('follows the core\'s "app" signal, and a panel whose app went shows that it is gone', async () => {
    const { apps, backend } = await openApps();
    await openPanel('Photos');
    apps.state.apps = apps.state.apps.filter((a) => a.name !== 'Photos');
    backend.signal('app');
    await panel().locator('text=This app is no longer registered.').waitFor();
    expect(await page.locator('[data-testid=app-row-Photos]').count()).toBe(0);
  });
});

describe('detail panel', () => {
  it('an admin app has full access: no identity sections and no removal', async () => {
    await openApps();
    await openPanel('Dashboard');
    expect(await panel().textContent()).toBe('Dashboarddashboard' + 'Admin app — full access to all identities and contacts.');
  });

  it('granting an identity switches the app to "All contacts"', async () => {
    const { backend, apps } = await openApps();
    await openPanel('Photos');
    await panel().locator('text=No identities granted').waitFor();
    await page.click('[data-testid=grant-Alice]');
    const select = page.locator('[data-testid=visibility-Alice]');
    await select.waitFor();
    expect(await select.inputValue()).toBe('all');
    expect(await select.locator('option:checked').textContent()).toBe('All contacts');
    expect(await select.getAttribute('title')).toBe('Contact visibility for Alice');
    expect(backend.coreCallsOf('app.grantIdentity').map((c) => c.args.map(hex))).toEqual([[hex(testId(62)), hex(ALICE)]]);
    expect(apps.settingsOf(testId(62), ALICE)).toEqual({ mode: 'all', contacts: [] });
    expect(await page.textContent('[data-testid=app-row-Photos]')).toBe('PhotosAlice');
    expect(await panel().locator('[data-testid=grant-Alice]').count()).toBe(0);
  });

  it('revoking puts the identity back under "Grant an identity"', async () => {
    const { backend } = await openApps();
    await openPanel('Notes');
    await page.hover('[data-testid=granted-Alice]');
    await page.click('button[title="Revoke Alice"]');
    await page.waitForSelector('[data-testid=grant-Alice]');
    expect(backend.coreCallsOf('app.revokeIdentity')).toHaveLength(1);
    expect(await panel().locator('text=No identities granted').count()).toBe(1);
  });

  it('with every identity granted there is nothing to grant until the create form opens; Create needs two characters', async () => {
    const { backend } = await openApps({ apps: { apps: [{ vsid: testId(64), name: 'Mail', admin: false, denied: false, online: false, identities: [ALICE, testId(4)] }] } });
    await openPanel('Mail');
    expect(await panel().locator('text=Grant an identity').count()).toBe(0);
    await page.click('[data-testid=app-create-identity]');
    expect(await panel().locator('text=Grant an identity').count()).toBe(1);
    await page.fill('[data-testid=app-create-name]', 'L');
    expect(await page.locator('[data-testid=app-create-submit]').isDisabled()).toBe(true);
    await page.fill('[data-testid=app-create-name]', 'Lab');
    await page.press('[data-testid=app-create-name]', 'Enter');
    await page.waitForSelector('[data-testid=grant-Lab]');
    expect(backend.callsOf('identity.create').map((c) => c.args)).toEqual([['Lab']]);
    expect(await page.locator('[data-testid=app-create-identity]').count()).toBe(1);
  });

  it('the contact picker ticks, keeps its list across whitelist and blacklist, and goes with the other modes', async () => {
    const { apps } = await openApps();
    await openPanel('Notes');
    const count = page.locator('[data-testid=pick-Alice]');
    expect(await count.textContent()).toBe('(1)');
    expect(await count.getAttribute('title')).toBe('Select contacts');
    await count.click();
    const picker = page.locator('[data-testid=picker-Alice]');
    expect(await picker.locator('label').evaluateAll((rows) => rows.map((r) => [r.textContent, r.querySelector('input').checked]))).toEqual([
      ['Bob', true],
      ['Carol Montgomery-Vanderbilt', false],
    ]);
    await picker.locator('text=Carol Montgomery-Vanderbilt').click();
    await expect.poll(() => apps.settingsOf(testId(61), ALICE)?.contacts.map(hex)).toEqual([hex(BOB), hex(CAROL)]);
    await page.selectOption('[data-testid=visibility-Alice]', 'deny');
    await expect.poll(() => apps.settingsOf(testId(61), ALICE)?.mode).toBe('deny');
    expect(apps.settingsOf(testId(61), ALICE).contacts.map(hex)).toEqual([hex(BOB), hex(CAROL)]);
    expect(await count.textContent()).toBe('(2)');
    await page.selectOption('[data-testid=visibility-Alice]', 'all');
    expect(await page.locator('[data-testid=pick-Alice], [data-testid=picker-Alice]').count()).toBe(0);
  });

  it.each([
    ['cancelled', false, null],
    ['refused by the core', true, 'Could not remove the app. App not found.'],
  ])('Remove app asks first: %s', async (_, confirm, toast) => {
    const { backend, apps } = await openApps();
    await openPanel('Notes');
    apps.state.apps = apps.state.apps.filter((a) => a.name !== 'Notes'); // gone at the core already
    await page.click('[data-testid=app-remove-Notes]');
    const dialog = page.locator('[data-testid=confirm-dialog]');
    await dialog.locator('text=Remove App').waitFor();
    expect(await dialog.textContent()).toContain('Remove "Notes" and its permissions? The app can register again on its next connection.');
    await page.click(confirm ? '[data-testid=confirm-confirm]' : '[data-testid=confirm-cancel]');
    if (toast) {
      await page.waitForSelector(`[data-testid=toast-error] >> text=${toast}`);
    } else {
      await page.waitForSelector('[data-testid=confirm-dialog]:not([open])', { state: 'attached' });
      expect(backend.coreCallsOf('app.remove')).toEqual([]);
    }
    expect(await panel().locator('[data-testid=app-remove-Notes]').count()).toBe(1);
  });

  it('Remove app, confirmed, removes it and closes the panel', async () => {
    await openApps();
    await openPanel('Photos');
    await page.click('[data-testid=app-remove-Photos]');
    await page.click('[data-testid=confirm-confirm]');
    await page.waitForSelector('.layout:not(.aside)');
    await page.waitForSelector('[data-testid=app-row-Photos]', { state: 'detached' });
  });
});

describe('developer mode', () => {
  it('shows the app id, and the peers of a connected app by contact and host name', async () => {
    await openApps({}, { devMode: true });
    await openPanel('Notes');
    expect(await panel().locator('[data-testid=app-id] code').textContent()).toBe(hex(testId(61)));
    const peers = panel().locator('[data-testid=app-peers]');
    await peers.locator('text=Bob:bob-desktop').waitFor();
    expect(await peers.locator('li').allTextContents()).toEqual(['Bob:bob-desktoputp · 20.0 KB in / 4.0 KB out', '1e1e1e1e…:1f1f1ftcp · 100 B in / 2.4 MB out']);
  });

  it('an app without a protocol shows its id but no peers, and asks for none', async () => {
    const { backend } = await openApps({}, { devMode: true });
    await openPanel('Photos');
    await panel().locator('[data-testid=app-id]').waitFor();
    expect(await panel().locator('[data-testid=app-peers]').count()).toBe(0);
    expect(backend.coreCallsOf('app.peers')).toEqual([]);
  });

  it('off: neither id nor peers, and no peer calls', async () => {
    const { backend } = await openApps();
    await openPanel('Notes');
    await panel().locator('[data-testid=pick-Alice]').waitFor();
    expect(await panel().locator('[data-testid=app-id], [data-testid=app-peers]').count()).toBe(0);
    expect(backend.coreCallsOf('app.peers')).toEqual([]);
  });
});
