// The schema explorer and the document inspector over a scripted document store: types,
// fields, documents and temporal history with its page-life cache; the inspector's overview,
// sharing, history paging, signatures, delete and purge.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser } from './browser.js';
import { openApp } from './app.js';
import { ALICE, IDENTITY_DOC, LONG_DOC, documents, viewsBackend } from './viewsFixture.js';
import { hashOf, storedDocument } from '../harness/documentStore.js';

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

const hex = (bytes) => Buffer.from(bytes).toString('hex');

async function openSchema(options = {}) {
  const fixture = viewsBackend(options);
  const opened = await openApp(browser, { backend: fixture.backend, storage: { 'vesk.devMode': '1' }, waitFor: '[data-testid=people-view]' });
  page = opened.page;
  await page.click('[data-testid=nav-settings]');
  await page.click('[data-testid=schema-tab]');
  await page.waitForSelector('[data-testid=schema-type-identity]');
  return { ...fixture, ...opened };
}

async function inspect(type, hash) {
  await page.click(`[data-testid=schema-type-${type}]`);
  await page.click(`[data-testid=inspect-${hex(hash).slice(0, 8)}]`);
  await page.waitForSelector('[data-testid=document-inspector] >> text=Signatures');
  return page.locator('[data-testid=document-inspector]');
}

describe('schema explorer', () => {
  it('lists the types in the backend\'s order; a temporal type offers its documents\' history', async () => {
    await openSchema();
    expect(await page.$$eval('[data-testid^=schema-type-]', (els) => els.map((e) => e.dataset.testid.slice('schema-type-'.length)))).toEqual(['identity', 'contact', 'introduction', 'introduction-request', 'pullRoots', 'request']);
    await page.click('[data-testid=schema-type-identity]');
    expect(await page.textContent('[data-testid=schema-fields]')).toBe('signers-identity_signers');
    expect(await page.textContent('[data-testid=schema-type]')).toContain('Temporal HistorySelect a document to view additions and removals over time.');
    await page.click('[data-testid=schema-documents] >> text=Alice');
    const block = page.locator('[data-testid=temporal-identity_signers]');
    await block.locator('[data-testid=temporal-row]').first().waitFor();
    const cards = await block.locator('[data-testid=temporal-row]').evaluateAll((els) => els.map((e) => [e.dataset.state, e.querySelector('header').textContent, e.textContent]));
    expect(cards.map(([state, header]) => [state, header])).toEqual([
      ['active', '32323232active'],
      ['active', '33333333active'],
      ['removed', '35353535removed'],
    ]);
    expect(cards[0][2]).toContain(`pubkey: ${'96'.repeat(32)}name: laptop`);
    expect(cards[0][2]).toMatch(/Added \w{3} \d{1,2}, 2025, \d\d:\d\d [AP]M by Alice$/);
    expect(cards[2][2]).toMatch(/Removed \w{3} \d{1,2}, 2025, \d\d:\d\d [AP]M by 32323232$/);
  });

  it('a type without temporal fields lists its documents by name or hash, with no history', async () => {
    await openSchema();
    await page.click('[data-testid=schema-type-contact]');
    await page.waitForSelector('[data-testid=schema-documents] >> text=Bob');
    expect(await page.textContent('[data-testid=schema-type]')).not.toContain('Temporal History');
    expect(await page.$$eval('[data-testid^=schema-doc-]', (els) => els.map((e) => e.textContent))).toEqual([`Bob${'2a'.repeat(6)}...`, `${'2b'.repeat(8)}${'2b'.repeat(6)}...`]);
    await page.click('[data-testid=schema-type-pullRoots]');
    await page.waitForSelector('[data-testid=schema-documents] >> text=No documents found');
  });

  it('keeps the types for the page\'s life: coming back shows them without asking again', async () => {
    const { backend } = await openSchema();
    await page.click('[data-testid=general-tab]');
    await page.click('[data-testid=schema-tab]');
    await page.waitForSelector('[data-testid=schema-type-request]');
    expect(backend.callsOf('schema.allCapabilities')).toHaveLength(1);
  });

  it('a failed type load shows nothing and is tried again on the next showing', async () => {
    let fail = true;
    const { backend } = viewsBackend({
      methods: {
        'schema.allCapabilities': () => {
          if (fail) throw new Error('store busy');
          return { note: { type: 'note', meta: { label: { en: 'Note' }, description: { en: 'A short text.' } }, fields: { body: { label: { de: 'Text' } } } } };
        },
      },
    });
    ({ page } = await openApp(browser, { backend, storage: { 'vesk.devMode': '1' }, waitFor: '[data-testid=people-view]' }));
    await page.click('[data-testid=nav-settings]');
    await page.click('[data-testid=schema-tab]');
    await expect.poll(() => backend.callsOf('schema.allCapabilities').length).toBe(1);
    expect(await page.locator('[data-testid^=schema-type-]').count()).toBe(0);
    fail = false;
    await page.click('[data-testid=general-tab]');
    await page.click('[data-testid=schema-tab]');
    await page.click('[data-testid=schema-type-note]');
    expect(await page.textContent('[data-testid=schema-type]')).toContain('NoteA short text.');
    expect(await page.textContent('[data-testid=schema-fields]')).toBe('body-');
  });
});

describe('document inspector', () => {
  it('shows the overview, the effective sharing, and signatures with their verdicts', async () => {
    const { backend } = await openSchema();
    const inspector = await inspect('identity', IDENTITY_DOC);
    expect(await inspector.locator('[data-testid=inspector-type]').textContent()).toBe('identity');
    expect(await inspector.textContent()).toContain(`${'28'.repeat(6)}...${'28'.repeat(4)}0000`);
    expect(await inspector.locator('[data-testid=uid-name]').first().textContent()).toBe('Alice');
    expect(await inspector.locator('[data-testid=inspector-updated]').count()).toBe(1);
    expect(await inspector.locator('[data-testid=effective-sharing] li').allTextContents()).toEqual([' Self (owner devices)', ' Private (owner only)']);

    const signature = inspector.locator('[data-testid=signature-1]');
    expect(await signature.textContent()).toContain('Claimgenesis');
    expect(await signature.textContent()).toContain(`${'ab'.repeat(8)}...${'ab'.repeat(8)}`);
    await inspector.locator('[data-testid=verify-all]').click();
    await signature.locator('[data-testid=signature-badge] >> text=Valid').waitFor();
    expect(backend.callsOf('debug.document.verify').map((c) => hex(c.args[0]))).toEqual([hex(IDENTITY_DOC)]);
  });

  it('"Load more" fetches the next 50 edits from the count loaded, until all are there', async () => {
    const { backend } = await openSchema();
    const inspector = await inspect('request', LONG_DOC);
    const history = inspector.locator('[data-testid=section-version-history]');
    expect(await history.locator('button').first().textContent()).toBe('Version History50 / 120');
    await history.locator('button').first().click();
    expect(await history.locator('[data-testid=version-entry]').count()).toBe(50);
    for (const [remaining, offset, loaded] of [
      [70, 50, 100],
      [20, 100, 120],
    ]) {
      await history.locator(`[data-testid=load-more] >> text=Load more (${remaining} remaining)`).click();
      await expect.poll(() => history.locator('[data-testid=version-entry]').count()).toBe(loaded);
      const last = backend.callsOf('debug.document.edits').at(-1).args;
      expect([hex(last[0]), last[1], last[2]]).toEqual([hex(LONG_DOC), 50, offset]);
    }
    expect(await history.locator('[data-testid=load-more]').count()).toBe(0);
    expect(await history.locator('button').first().textContent()).toBe('Version History120 / 120');
    // newest first: the last loaded edit is the first one made
    expect(await history.locator('[data-testid=version-entry]').last().textContent()).toContain('"revision 1"');
  });

  it('a policy with a reference shows the referenced document\'s policy as inherited', async () => {
    await openSchema();
    const inspector = await inspect('request', LONG_DOC);
    await inspector.locator('[data-testid=effective-sharing] >> text=Inherited from identity').waitFor();
    expect(await inspector.locator('[data-testid=effective-sharing] li').allTextContents()).toEqual([' Self (owner devices)', ` Inherited from identity: ${'28'.repeat(4)}...${'28'.repeat(2)}0000`, ' Private (owner only)']);
  });

  it('a purge asks first; confirmed, the document leaves the store and the list', async () => {
    const { backend, store } = await openSchema();
    const inspector = await inspect('contact', hashOf(42));
    await inspector.locator('[data-testid=inspector-purge]').click();
    const dialog = page.locator('[data-testid=confirm-dialog]');
    await dialog.locator('text=Purge from Local DB').waitFor();
    expect(await dialog.textContent()).toContain('This permanently removes the contact and its children from your local database. It may reappear if re-synced from a peer.');
    await page.click('[data-testid=confirm-cancel]');
    expect(backend.callsOf('document.purge')).toEqual([]);

    await inspector.locator('[data-testid=inspector-purge]').click();
    await page.click('[data-testid=confirm-confirm]');
    await page.waitForSelector('[data-testid=modal]:not([open])', { state: 'attached' });
    expect(backend.callsOf('document.purge').map((c) => c.args.map(hex))).toEqual([[hex(hashOf(42))]]);
    expect(store.state.documents.some((d) => hex(d.hash) === hex(hashOf(42)))).toBe(false);
    await page.waitForSelector(`[data-testid=schema-doc-${'2a'.repeat(4)}]`, { state: 'detached' });
    expect(await page.locator('[data-testid^=schema-doc-]').count()).toBe(1);
  });

  it('a soft delete asks first and sends the own identity with the hash', async () => {
    const { backend } = await openSchema();
    const inspector = await inspect('contact', hashOf(43));
    await inspector.locator('[data-testid=inspector-delete]').click();
    const dialog = page.locator('[data-testid=confirm-dialog]');
    expect(await dialog.locator('p').textContent()).toBe('Are you sure you want to delete this contact? You can restore it from Settings → Trash.');
    await page.click('[data-testid=confirm-confirm]');
    await page.waitForSelector('[data-testid=modal]:not([open])', { state: 'attached' });
    expect(backend.callsOf('document.delete').map((c) => c.args.map(hex))).toEqual([[hex(ALICE), hex(hashOf(43))]]);
  });

  it('a failed purge and a document gone meanwhile show the backend\'s message', async () => {
    const { store } = await openSchema();
    const inspector = await inspect('contact', hashOf(42));
    store.state.documents = store.state.documents.filter((d) => hex(d.hash) !== hex(hashOf(42)));
    await inspector.locator('[data-testid=inspector-purge]').click();
    await page.click('[data-testid=confirm-confirm]');
    await inspector.locator('[data-testid=inspector-error] >> text=Could not purge the contact. The document is not here any more').waitFor();
    await page.click('.modal-close');
    await page.click(`[data-testid=inspect-${'2a'.repeat(4)}]`);
    await page.waitForSelector('[data-testid=inspector-error] >> text=Could not load the document. The document is not here any more');
    expect(await page.locator('[data-testid=inspector-refresh]').count()).toBe(0);
  });

  it('the identity editor\'s "Inspect Document" opens the identity\'s own document', async () => {
    const own = storedDocument({ seed: 1, hash: ALICE, type: 'identity', name: 'Alice', owner: ALICE });
    const { backend } = viewsBackend({ store: { documents: [...documents, own] } });
    ({ page } = await openApp(browser, { backend, storage: { 'vesk.devMode': '1' }, waitFor: '[data-testid=people-view]' }));
    await page.click('[data-testid=identity-card-01010101]');
    await page.click('[data-testid=identity-editor] [data-testid=app-inspect]');
    const inspector = page.locator('[data-testid=document-inspector]');
    await inspector.locator('[data-testid=inspector-type] >> text=identity').waitFor();
    expect(backend.callsOf('debug.document.inspect').map((c) => hex(c.args[0]))).toEqual([hex(ALICE)]);
  });
});
