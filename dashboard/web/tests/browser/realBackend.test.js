// The production build on the real backend: the program's backend without its window
// (vesk-test-bridge, its own embedded core, ds.db in a temporary folder) behind the web view's
// shell. The main screen shows the backend's identities; the schema explorer lists the
// dashboard's types; the inspector shows a document added and edited through the backend with
// its edits and a valid signature. Screenshots of each screen in light and dark are kept.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser } from './browser.js';
import { openApp } from './app.js';
import { call, screenshots } from './realPage.js';
import { startRealBackend } from '../harness/realBackend.js';

const hex = (bytes) => Buffer.from(bytes).toString('hex');

describe('the front end on the real backend', () => {
  let browser;
  let backend;
  let uid; // Alice's, as bytes
  beforeAll(async () => {
    browser = await launchBrowser();
    backend = await startRealBackend({ name: 'one' });
  }, 120000);
  afterAll(async () => {
    await browser?.close();
    await backend?.stop();
  });

  it('the main screen shows the identity the backend created', async () => {
    let { page, pageErrors } = await openApp(browser, { backend, waitFor: '[data-testid=identity-creation]' });
    await screenshots(page, 'onboarding');
    const [error, created] = await call(page, 'request', 'identity.create', ['Alice']);
    expect(error).toBeNull();
    uid = created.uid.__bytes;
    expect(created.hash).toBe(hex(uid));
    await page.context().close();

    ({ page, pageErrors } = await openApp(browser, { backend, waitFor: '[data-testid=people-view]' }));
    const card = page.locator(`[data-testid=identity-card-${hex(uid).slice(0, 8)}]`);
    await card.waitFor();
    expect(await card.textContent()).toContain('Alice');
    await screenshots(page, 'people');
    expect(pageErrors).toEqual([]);
    await page.context().close();
  }, 60000);

  it('the schema explorer lists the dashboard\'s types; the inspector shows an added document, its edits and a valid signature', async () => {
    expect(uid, 'the identity of the first test').toBeTruthy();
    const { page, pageErrors } = await openApp(browser, { backend, storage: { 'vesk.devMode': '1' }, waitFor: '[data-testid=people-view]' });
    const [addError, hash] = await call(page, 'request', 'document.add', [{ __id: uid }, 'contact', { name: 'Rita', write: { name: 'uid' } }]);
    expect(addError).toBeNull();
    const docHash = hash.__bytes;
    for (const name of ['Rita Berg', 'Rita B.']) {
      const [editError] = await call(page, 'request', 'document.edit', [{ __id: uid }, { hash: { __id: docHash } }, { $set: { name } }]);
      expect(editError).toBeNull();
    }

    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=schema-tab]');
    await page.waitForSelector('[data-testid=schema-type-identity]');
    const types = await page.$$eval('[data-testid^=schema-type-]', (els) => els.map((e) => e.dataset.testid.slice('schema-type-'.length)));
    expect(types.sort()).toEqual(['contact', 'identity', 'introduction', 'introduction-request', 'pullRoots', 'request']);
    await page.click('[data-testid=schema-type-identity]');
    await page.waitForSelector('[data-testid=schema-documents] >> text=Alice');
    await screenshots(page, 'schema');

    await page.click('[data-testid=schema-type-contact]');
    const docHex = hex(docHash);
    await page.click(`[data-testid=inspect-${docHex.slice(0, 8)}]`);
    const inspector = page.locator('[data-testid=document-inspector]');
    await inspector.locator('text=Signatures').waitFor();
    expect(await inspector.locator('[data-testid=inspector-type]').textContent()).toBe('contact');
    const history = inspector.locator('[data-testid=section-version-history]');
    await history.locator('button').first().click();
    await expect.poll(() => history.locator('[data-testid=version-entry]').count()).toBe(2);
    const entries = await history.locator('[data-testid=version-entry]').allTextContents();
    // Newest first, each with the content it left.
    expect(entries[0]).toContain('{$set: {name: "Rita B."}}');
    expect(entries[1]).toContain('{$set: {name: "Rita Berg"}}');
    expect(entries[1]).toContain('Resulting content{uid:');
    await inspector.locator('[data-testid=verify-all]').click();
    await inspector.locator('[data-testid=signature-1] [data-testid=signature-badge] >> text=Valid').waitFor();
    expect(await inspector.locator('[data-testid=signature-badge][data-verdict=Invalid]').count()).toBe(0);
    // The store's claim is CBOR: shown as its value, not as bytes read as text.
    expect(await inspector.locator('[data-testid=signature-1]').textContent()).toMatch(/Claim\{time: \d+, type: "contact", intent: "create"\}/);
    await screenshots(page, 'inspector');
    expect(pageErrors).toEqual([]);
    await page.context().close();
  }, 60000);
});

describe('a join window when the program starts again', () => {
  let browser;
  let backend;
  beforeAll(async () => {
    browser = await launchBrowser();
    backend = await startRealBackend({ name: 'again' });
  }, 120000);
  afterAll(async () => {
    await browser?.close();
    await backend?.stop();
  });

  it('the window the backend restored shows its badge and "Close join window" on the People card', async () => {
    let { page } = await openApp(browser, { backend, waitFor: '[data-testid=identity-creation]' });
    const [error, created] = await call(page, 'request', 'identity.create', ['Alice']);
    expect(error).toBeNull();
    const uid = created.uid.__bytes;
    const [openError, opened] = await call(page, 'request', 'joinWindow.open', [{ __id: uid }]);
    expect(openError).toBeNull();
    await page.context().close();

    await backend.stop({ keep: true });
    backend = await startRealBackend({ name: 'again', dir: backend.dir });
    let pageErrors;
    ({ page, pageErrors } = await openApp(browser, { backend, waitFor: '[data-testid=people-view]' }));
    const card = `[data-testid=identity-card-${hex(uid).slice(0, 8)}]`;
    await page.waitForSelector(`${card} [data-testid=join-window-badge] >> text=${opened.code}`, { timeout: 30000 });
    await page.click(`${card} [data-testid=identity-menu]`);
    await page.waitForSelector('[data-testid=identity-close-join] >> text=Close join window');
    await screenshots(page, 'restored-join-window');
    expect(pageErrors).toEqual([]);
    await page.context().close();
  }, 120000);
});
