// The people view: cards with their device dots and counts, the join window from "Add
// device" to its closing, renaming and deleting, the contact list, the side panels and a
// local app's request for a device.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { decode } from 'cbor2';
import { launchBrowser } from './browser.js';
import { parseBundle } from '../../src/invite/bundle.js';
import { openApp } from './app.js';
import { rpcError, testId } from '../harness/scriptedBackend.js';
import { ALICE, fixtureIdentities, hex, peopleBackend } from './peopleFixture.js';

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

const card = '[data-testid=identity-card-01010101]';
const DEV = { 'vesk.devMode': '1' };

async function open(options = {}, storage = {}) {
  const backend = peopleBackend(options);
  ({ page } = await openApp(browser, { backend, waitFor: card, storage }));
  return backend;
}

describe('identity cards', () => {
  it('show each device\'s state, with counts in the singular for one', async () => {
    const backend = await open();
    backend.signal('peer.online', { ruid: testId(2), rhid: testId(10) });
    await page.waitForSelector(`${card} [data-status=peer]`);
    const dots = await page.$$eval(`${card} [data-status]`, (els) => els.map((e) => [e.dataset.status, e.title]));
    expect(dots).toEqual([
      ['self', 'laptop — This device'],
      ['peer', 'phone — Online (app reachable)'],
      ['connected', 'studio — Connected (device reachable)'],
      ['offline', 'Offline'],
    ]);
    expect(await page.textContent(card)).toContain('4 devices');
    expect(await page.textContent(card)).toContain('3 contacts');
    expect(await page.textContent('[data-testid=identity-card-04040404]')).toContain('1 device');
    expect(await page.textContent('[data-testid=identity-card-04040404]')).not.toContain('contact');
  });

  it('list contacts online first, a nameless one as "Unknown", and filter from eleven on', async () => {
    const many = fixtureIdentities();
    const extra = Array.from({ length: 8 }, (_, i) => ({ uid: testId(80 + i), name: 'Zed ' + i, privkey: false }));
    many[0] = { ...many[0], contacts: [...many[0].contacts, ...extra.map((e) => e.uid)] };
    const backend = await open({ identities: [...many, ...extra] });
    backend.signal('peer.online', { ruid: testId(3) });
    await page.click(`${card} ~ div [data-testid=contacts-toggle]`);
    await page.waitForSelector('[data-testid=contact-view] >> nth=0 >> text=Carol');
    const names = await page.$$eval('[data-testid=contact-view]', (rows) => rows.map((r) => r.textContent));
    expect(names.slice(0, 4)).toEqual(['Carol', 'Bob', 'Unknown', 'Zed 0']);
    await page.fill('[data-testid=contacts-filter]', 'ZED 7');
    expect(await page.$$eval('[data-testid=contact-view]', (rows) => rows.map((r) => r.textContent))).toEqual(['Zed 7']);
    await page.fill('[data-testid=contacts-filter]', 'nobody');
    await page.waitForSelector(`${card} ~ div >> text=No matches`);
  });
});

describe('Add device', () => {
  it('opens a join window for the identity, shows its code, and the dialog closes once the window does', async () => {
    const backend = await open();
    await page.click(`${card} ~ div [data-testid=card-add-device]`);
    await page.waitForSelector('[data-testid=bundle-join-code] >> text=482913');
    expect(backend.callsOf('joinWindow.open').map((c) => c.args.map(hex))).toEqual([[hex(ALICE)]]);
    expect(await page.textContent('[data-testid=bundle-qr] p:has([data-testid=bundle-join-code])')).toMatch(/482913 · closes in (10:00|9:5\d)$/);
    await page.waitForSelector(`${card} [data-testid=join-window-badge] >> text=482913`);

    // the core reports the window closed (a device joined, or it expired)
    backend.signal('identity');
    await page.waitForSelector('[data-testid=bundle-qr]', { state: 'detached' });
    await page.waitForSelector(`${card} [data-testid=join-window-badge]`, { state: 'detached' });
  });

  it('"Copy as text" gives the join invite of this device\'s host with the window\'s code', async () => {
    await open();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'https://vesk.test' });
    await page.click(`${card} ~ div [data-testid=card-add-device]`);
    await page.click('[data-testid=bundle-qr] [data-testid=bundle-copy]:not([disabled])');
    await page.waitForSelector('[data-testid=bundle-copy] >> text=Copied');
    const invite = parseBundle(await page.evaluate(() => navigator.clipboard.readText()));
    expect(invite).toMatchObject({ kind: 'join', name: 'Alice', code: '482913' });
    expect(hex(invite.uid)).toBe(hex(ALICE));
    const data = decode(decode(invite.cert).data);
    expect(data.hosts.map((h) => [hex(h.host_id), h.transports])).toEqual([[hex(testId(9)), ['tcp://192.168.1.20:38001', 'relay://203.0.113.5:38002']]]);
    expect(data.signers.map((s) => s.name)).toEqual(['Laptop', 'Phone']);
  });

  it('a window that cannot be opened says so and opens no dialog', async () => {
    await open({ methods: { 'joinWindow.open': () => { throw rpcError(500, 'join.enable: no kernel attached'); } } });
    await page.click(`${card} ~ div [data-testid=card-add-device]`);
    await page.waitForSelector('[data-testid=toast-error] >> text=Could not open a join window');
    expect(await page.$('[data-testid=bundle-qr]')).toBeNull();
  });

  it('a local app asking for a device shows the code in its banner; Done answers the app', async () => {
    const backend = await open();
    backend.signal('admin.request', { id: 4, appId: testId(70), requestType: 'identity.join', appName: 'Notes', access: { uid: ALICE } });
    await page.waitForSelector('[data-testid=bundle-qr]');
    await page.waitForSelector('[data-testid=admin-focus-banner] [data-testid=join-code] >> text=482913');
    await page.click('[data-testid=modal] .modal-close');
    await page.click('[data-testid=admin-focus-done]');
    await page.waitForSelector('[data-testid=admin-focus-banner]', { state: 'detached' });
    expect(backend.coreCallsOf('admin.response').map((c) => c.args)).toEqual([[4, true]]);
  });
});

describe('card menu', () => {
  it('renames through identity.rename, not at all to the same name, and tells why it refuses only blanks', async () => {
    const backend = await open({ methods: { 'identity.rename': ([, name]) => name } });
    const rename = async (typed) => {
      await page.click(`${card} [data-testid=identity-menu]`);
      await page.click('[data-testid=identity-rename]');
      await page.fill('[data-testid=identity-rename-input]', typed);
      await page.press('[data-testid=identity-rename-input]', 'Enter');
    };
    await rename('  Alice  ');
    await rename('   ');
    await page.waitForSelector('[data-testid=toast-error] >> text=Could not rename Alice. Type a name: it cannot be empty or only spaces.');
    expect(backend.callsOf('identity.rename')).toEqual([]);

    await rename(' Alice B ');
    await expect.poll(() => backend.callsOf('identity.rename').length).toBe(1);
    const [uid, name] = backend.callsOf('identity.rename')[0].args;
    expect([hex(uid), name]).toEqual([hex(ALICE), 'Alice B']);
    expect(backend.callsOf('document.edit')).toEqual([]);
  });

  it('delete asks first, then reports the backend\'s answer', async () => {
    await open();
    await page.click(`${card} [data-testid=identity-menu]`);
    await page.click('[data-testid=identity-delete]');
    expect(await page.textContent('[data-testid=confirm-dialog]')).toContain('Delete "Alice" and its keys from this device? This cannot be undone.');
    await page.click('[data-testid=confirm-confirm]');
    await page.waitForSelector('[data-testid=toast-error] >> text=Could not delete Alice. This version of Vesk cannot do that yet');
    expect(await page.$(card)).not.toBeNull();
  });

  it('publishes to the directory and offers to unpublish after', async () => {
    const backend = await open({ methods: { 'directory.find': () => [], 'directory.publish': () => true } });
    await page.click('[data-testid=identity-card-04040404] [data-testid=identity-menu]');
    await page.click('[data-testid=identity-publish]');
    await page.waitForSelector('[data-testid=toast-success] >> text=Work published to the directory');
    expect(backend.callsOf('directory.publish').map((c) => c.args.map(hex))).toEqual([[hex(testId(4))]]);
    await page.waitForSelector('[data-testid=identity-card-04040404] [data-testid=published-badge]');
  });
});

describe('New Identity', () => {
  it('shows a refusal on the page, and a created identity in the identity editor', async () => {
    let refuse = true;
    const backend = await open({
      methods: {
        'identity.create': ([name]) => {
          if (refuse) throw rpcError(500, 'identity.create: rpc error 500: Failed to save identity');
          backend.state.identities.push({ uid: testId(90), name, privkey: true, contacts: [], signers: [], hosts: [] });
          return { hash: hex(testId(90)), uid: testId(90) };
        },
      },
    });
    await page.click('[data-testid=page-menu]');
    await page.click('[data-testid=identity-create]');
    await page.fill('[data-testid=identity-name-input]', '   ');
    expect(await page.isDisabled('[data-testid=identity-create-submit]')).toBe(true);
    await page.fill('[data-testid=identity-name-input]', ' Travel ');
    await page.click('[data-testid=identity-create-submit]');
    await page.waitForSelector('[data-testid=people-error] >> text=Could not create the identity. Failed to save identity. Try again');
    expect(await page.inputValue('[data-testid=identity-name-input]')).toBe(' Travel ');

    refuse = false;
    await page.click('[data-testid=identity-create-submit]');
    await page.waitForSelector('[data-testid=identity-editor] >> text=Travel');
    expect(backend.callsOf('identity.create').map((c) => c.args)).toEqual([['Travel'], ['Travel']]);
    await page.waitForSelector('[data-testid=identity-card-5a5a5a5a]');
  });
});

describe('side panels in developer mode', () => {
  it('the identity editor marks this device\'s signer and host, and shows what the backend refuses', async () => {
    const backend = await open({}, DEV);
    await page.click(card);
    await page.waitForSelector('[data-testid=identity-editor]');
    expect(hex(backend.coreCallsOf('identity.sign')[0].args[0])).toBe(hex(ALICE));
    await page.click('[data-testid=signers-toggle]');
    const signers = await page.$$eval('[data-testid=identity-signer]', (rows) => rows.map((r) => r.textContent));
    expect(signers[0]).toContain('LaptopThis device');
    expect(signers[1]).not.toContain('This device');
    expect(await page.textContent('[data-testid=identity-host] >> nth=0')).toContain('This host');

    await page.hover('[data-testid=identity-signer] >> nth=1');
    await page.click('[data-testid=identity-signer] >> nth=1 >> button[title="Remove signer"]');
    await page.click('[data-testid=identity-signer] >> nth=1 >> text=Yes');
    await page.waitForSelector('[data-testid=identity-editor-error] >> text=Could not remove the signer. This version of Vesk cannot do that yet');
  });

  it('the identity editor renames through identity.rename, refusing blanks, and hides a host through a positional edit', async () => {
    const backend = await open({ methods: { 'document.edit': () => 'newhash', 'identity.rename': ([, name]) => name } }, DEV);
    await page.click(card);
    await page.click('[data-testid=identity-edit-button]');
    await page.fill('[data-testid=identity-edit-name]', '  ');
    await page.waitForSelector('[data-testid=name-note] >> text=Type a name: it cannot be empty or only spaces.');
    await page.click('[data-testid=identity-save-button]');
    await page.waitForSelector('[data-testid=identity-editor-error] >> text=Type a name: it cannot be empty or only spaces.');
    await page.fill('[data-testid=identity-edit-name]', ' Alice C ');
    await page.click('[data-testid=identity-save-button]');
    await expect.poll(() => backend.callsOf('identity.rename').map((c) => c.args[1])).toEqual(['Alice C']);
    await page.click('[data-testid=identity-host] >> nth=0 >> [data-testid=host-public-toggle]');
    await expect.poll(() => backend.callsOf('document.edit').length).toBe(1);
    const [hide] = backend.callsOf('document.edit').map((c) => c.args);
    expect([hex(hide[1].hash), hex(hide[1]['hosts.hostId']), hide[2]]).toEqual([hex(ALICE), hex(testId(9)), { $unset: { 'hosts.$.public': '' } }]);
    await page.waitForSelector('[data-testid=identity-host] >> nth=0 >> text=Hidden');
  });

  it('the contact panel shows the contact\'s hosts and removes the contact', async () => {
    const backend = await open({}, DEV);
    await page.click(`${card} ~ div [data-testid=contacts-toggle]`);
    await page.click('[data-testid=contact-view] >> text=Bob');
    await page.waitForSelector('[data-testid=contact-panel] >> text=tcp://192.168.1.31:38001');
    await page.click('[data-testid=contact-panel] [data-testid=contact-remove]');
    expect(await page.textContent('[data-testid=confirm-dialog]')).toContain('Are you sure you want to remove "Bob" from your contacts?');
    await page.click('[data-testid=confirm-confirm]');
    await page.waitForSelector('[data-testid=contact-panel]', { state: 'detached' });
    expect(backend.coreCallsOf('identity.remove').map((c) => hex(c.args[0]))).toEqual([hex(testId(2))]);
  });
});

// A device that has just joined Alice holds her in its core before document sync brings her
// identity document: the view says she is on her way, not that there are no identities, and
// shows her card once the document arrives. A join's temporary identity is never "on its way".
describe('a device that just joined', () => {
  const row = { hash: hex(ALICE), name: 'Alice', signers: [], hosts: [], created: 0 };
  const TEMP = testId(77);
  it.each([
    ['Alice on her way', {}, [fixtureIdentities()[0]], '[data-testid=identity-arriving]'],
    ['no identities beside a join\'s temporary one', { 'vesk.joinTempUids': JSON.stringify([hex(TEMP)]) }, [{ uid: TEMP, name: 'laptop', privkey: true }], '[data-testid=identities-empty]'],
  ])('shows %s', async (_, storage, identities, shown) => {
    let synced = false;
    const backend = peopleBackend({ identities, methods: { 'identity.list': () => (synced ? [row] : []) } });
    ({ page } = await openApp(browser, { backend, storage, waitFor: shown }));
    expect(await page.locator('[data-testid=identity-arriving]').count()).toBe(shown.includes('arriving') ? 1 : 0);
    expect(await page.locator('[data-testid=identities-empty]').count()).toBe(shown.includes('empty') ? 1 : 0);
    if (!shown.includes('arriving')) return;
    expect(await page.textContent(shown)).toContain('Bringing Alice over from your other device');
    synced = true;
    backend.signal('document.changed');
    await page.waitForSelector(card);
    expect(await page.locator('[data-testid=identity-arriving]').count()).toBe(0);
  });
});
