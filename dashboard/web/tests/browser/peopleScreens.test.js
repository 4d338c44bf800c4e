// Every view, panel and dialog of the people and trust flows, drawn in light and then in dark
// (the system's scheme switched under the open page) at 1200x800 and kept as test artifacts;
// each picture must hold content, and the page must not have failed while drawing it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { writeFileSync } from 'node:fs';
import { launchBrowser, artifactPath } from './browser.js';
import { openApp, imageContent } from './app.js';
import { rpcError, scriptedBackend, testId } from '../harness/scriptedBackend.js';
import { ALICE, contactRequest, inviteOf, joinRequest, peopleBackend } from './peopleFixture.js';

let browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const DEV = { 'vesk.devMode': '1' };
const MAIN = '[data-testid=people-view]';
const card = '[data-testid=identity-card-01010101]';
const menuOf = (selector) => `${selector} [data-testid=identity-menu]`;
// A core whose identities have no dialable host, with one relay that does not answer, and a
// directory link known down.
const noRelay = {
  'identity.export': ([uid]) => ({ uid, name: 'Alice', signers: [] }),
  'relay.list': () => [{ host: '192.0.2.44:40000', connected: false, state: 'WAIT_RECONNECT', uid: testId(1) }],
};
const directoryDown = () => {
  throw rpcError(500, 'directory.find: io: directory relay not reachable');
};

// name, backend, local storage, what to wait for after loading, steps to reach the screen
const screens = [
  ['people', () => peopleBackend({ requests: [contactRequest] }), DEV, MAIN, async (page, backend) => {
    backend.signal('peer.online', { ruid: testId(2), rhid: testId(10) });
    Object.assign(backend.state.identities[0], { joinMode: true, joinCode: '482913', joinExpires: 1600 });
    backend.signal('identity');
    await page.waitForSelector('[data-testid=join-window-badge]');
    await page.click('[data-testid=request-later]');
    await page.click('[data-testid=contacts-toggle]');
  }],
  ['people-empty', () => scriptedBackend({ identities: [{ uid: testId(1), name: 'Ghost', privkey: false }], methods: { 'identity.list': () => [] } }), {}, '[data-testid=identities-empty]', null],
  // A device that has just joined: the core holds the identity, its document is on its way.
  ['people-arriving', () => scriptedBackend({ identities: [{ uid: testId(1), name: 'Ghost', privkey: true }], methods: { 'identity.list': () => [] } }), {}, '[data-testid=identity-arriving]', null],
  ['people-restored-join-window', () => {
    const backend = peopleBackend();
    Object.assign(backend.state.identities[0], { joinMode: true, joinCode: '482913', joinExpires: 1600 });
    return backend;
  }, {}, '[data-testid=join-window-badge]', async (page) => {
    await page.click(menuOf(card));
    await page.waitForSelector('[data-testid=identity-close-join]');
  }],
  ['onboarding-key-file-notice', () => scriptedBackend({ methods: { 'secrets.location': () => ({ store: 'file', file: '/home/ada/.vesk/core/keyslots.key', new: true }) } }), {}, '[data-testid=identity-creation]', async (page) => {
    await page.waitForSelector('[data-testid=toast-info] >> text=keeps its key in a file: /home/ada/.vesk/core/keyslots.key');
  }],
  ['people-menu-and-banners', () => peopleBackend(), {}, MAIN, async (page, backend) => {
    backend.signal('joinMode.locked');
    backend.signal('admin.request', { id: 7, appId: testId(70), requestType: 'identity.manage', appName: 'Notes', access: { uid: ALICE } });
    await page.waitForSelector('[data-testid=admin-focus-banner]');
    await page.click(menuOf(card));
  }],
  ['join-code-dialog', () => peopleBackend(), {}, MAIN, async (page) => {
    await page.click(`${card} ~ div [data-testid=card-add-device]`);
    await page.waitForSelector('[data-testid=bundle-qr-code][data-ready=true]');
  }],
  ['add-contact-dialog', () => peopleBackend(), {}, MAIN, async (page) => {
    await page.click(`${card} ~ div [data-testid=card-add-contact]`);
    await page.fill('[data-testid=add-contact-paste]', 'VESK1:abc');
    await page.waitForSelector('[data-testid=add-contact] [data-testid=bundle-qr-code][data-ready=true]');
  }],
  ['bundle-no-transport', () => peopleBackend({ core: noRelay, methods: { 'directory.find': directoryDown } }), {}, MAIN, async (page) => {
    await page.click(`${card} ~ div [data-testid=card-add-contact]`);
    await page.waitForSelector('[data-testid=bundle-no-relay] >> text=The relay server 192.0.2.44:40000 is not answering');
    await page.waitForSelector('[data-testid=add-contact-directory-down]');
    await page.fill('[data-testid=add-contact-query]', 'Dana');
    await page.click('[data-testid=add-contact-search]');
    await page.waitForSelector('[data-testid=add-contact-directory-error]');
  }],
  ['join-code-no-relay', () => peopleBackend({ core: noRelay }), {}, MAIN, async (page) => {
    await page.click(`${card} ~ div [data-testid=card-add-device]`);
    await page.waitForSelector('[data-testid=bundle-no-relay] >> text=the new device can find this identity under Nearby');
  }],
  ['card-rename-refused', () => peopleBackend(), {}, MAIN, async (page) => {
    await page.click(menuOf(card));
    await page.click('[data-testid=identity-rename]');
    await page.fill('[data-testid=identity-rename-input]', '   ');
    await page.press('[data-testid=identity-rename-input]', 'Enter');
    await page.waitForSelector('[data-testid=toast-error]');
  }],
  ['create-identity-at-limit', () => peopleBackend(), {}, MAIN, async (page) => {
    await page.click('[data-testid=page-menu]');
    await page.click('[data-testid=identity-create]');
    await page.fill('[data-testid=identity-name-input]', 'Travel '.repeat(60));
    await page.waitForSelector('[data-testid=name-note]');
  }],
  ['identity-editor-rename-blank', () => peopleBackend(), DEV, MAIN, async (page) => {
    await page.click(card);
    await page.click('[data-testid=identity-edit-button]');
    await page.fill('[data-testid=identity-edit-name]', '  ');
    await page.click('[data-testid=identity-save-button]');
    await page.waitForSelector('[data-testid=identity-editor-error]');
  }],
  ['admin-request-create-blank', () => peopleBackend(), {}, MAIN, async (page, backend) => {
    backend.signal('admin.request', { id: 3, appId: testId(70), requestType: 'identity', appName: 'Notes', access: { contacts: 'all' } });
    await page.click('[data-testid=opt-create]');
    await page.fill('[data-testid=admin-create-name]', '  ');
    await page.waitForSelector('[data-testid=name-note]');
  }],
  ['introduce-dialog', () => peopleBackend(), {}, MAIN, async (page) => {
    await page.click('[data-testid=contacts-toggle]');
    await page.click('button[title="Introduce Bob"]');
    await page.click('[data-testid=introduce] >> text=Carol');
  }],
  ['identity-editor', () => peopleBackend(), DEV, MAIN, async (page) => {
    await page.click(card);
    await page.waitForSelector('[data-testid=identity-editor]');
    await page.click('[data-testid=signers-toggle]');
  }],
  ['contact-panel', () => peopleBackend(), DEV, MAIN, async (page, backend) => {
    backend.signal('peer.online', { ruid: testId(2) });
    await page.click('[data-testid=contacts-toggle]');
    await page.click('[data-testid=contact-view] >> text=Bob');
    await page.waitForSelector('[data-testid=contact-panel] >> text=Hosts');
  }],
  ['join-device-dialog', () => peopleBackend(), {}, MAIN, async (page) => {
    await page.click('[data-testid=page-menu]');
    await page.click('[data-testid=menu-join-device]');
    await page.waitForSelector('[data-testid=join-search]');
  }],
  ['request-join', () => peopleBackend({ requests: [contactRequest, joinRequest] }), {}, '[data-testid=join-request]', null],
  ['request-contact-failed', () => peopleBackend({ requests: [contactRequest], methods: { 'request.accept': () => { throw rpcError(409, 'Request already decided'); } } }), {}, '[data-testid=contact-request]', async (page) => {
    await page.click('[data-testid=contact-request-accept]');
    await page.waitForSelector('[data-testid=request-error]');
  }],
  ['admin-request-hub', () => peopleBackend(), {}, MAIN, async (page, backend) => {
    backend.signal('admin.request', { id: 3, appId: testId(70), requestType: 'identity', appName: 'Notes', access: { contacts: 'all' } });
    await page.waitForSelector('[data-testid=opt-existing]');
  }],
  ['app-approval', () => peopleBackend({ core: { 'app.pending': () => [{ appId: testId(71), name: 'Photos', protocols: ['photos', 'share'], admin: true }] } }), {}, '[data-testid=app-approval]', null],
  ['onboarding-welcome', () => scriptedBackend(), {}, '[data-testid=identity-creation]', async (page) => {
    await page.fill('[data-testid=identity-alias-input]', '  ');
    await page.waitForSelector('[data-testid=name-note]');
  }],
  ['onboarding-learn-more', () => scriptedBackend(), {}, '[data-testid=identity-creation]', async (page) => {
    await page.click('[data-testid=learn-more-button]');
    await page.waitForSelector('[data-testid=tech-content]');
  }],
  ['onboarding-join-search', () => scriptedBackend({ core: { 'nearby.list': () => [{ name: 'Alice', ruid: testId(1), rhid: testId(5) }] } }), {}, '[data-testid=identity-creation]', async (page) => {
    await page.click('[data-testid=link-existing-identity-button]');
    await page.fill('[data-testid=join-bundle-paste]', inviteOf({ kind: 'contact' }));
    await page.waitForSelector('[data-testid=join-paste-error]');
  }],
  ['onboarding-join-code', () => scriptedBackend(), {}, '[data-testid=identity-creation]', async (page) => {
    await page.click('[data-testid=link-existing-identity-button]');
    await page.fill('[data-testid=join-bundle-paste]', inviteOf({ kind: 'join', name: 'Alice' }));
    await page.fill('[data-testid=join-code-input]', '4829');
  }],
  ['onboarding-join-waiting', () => scriptedBackend({ core: { 'identity.contact.request.send': () => true } }), {}, '[data-testid=identity-creation]', async (page) => {
    await page.click('[data-testid=link-existing-identity-button]');
    await page.fill('[data-testid=join-bundle-paste]', inviteOf({ kind: 'join', name: 'Alice', code: '482913' }));
    await page.waitForSelector('[data-testid=join-own-fingerprint]');
  }],
  ['onboarding-join-error', () => scriptedBackend({ core: { 'identity.create': () => { throw rpcError(500, 'Failed to save identity'); } } }), {}, '[data-testid=identity-creation]', async (page) => {
    await page.click('[data-testid=link-existing-identity-button]');
    await page.fill('[data-testid=join-bundle-paste]', inviteOf({ kind: 'join', name: 'Alice', code: '482913' }));
    await page.waitForSelector('[data-testid=join-error]');
  }],
  ['onboarding-connect', () => scriptedBackend(), {}, '[data-testid=identity-creation]', async (page) => {
    await page.fill('[data-testid=identity-alias-input]', 'Ada');
    await page.click('[data-testid=identity-create]');
    await page.waitForSelector('text=Hi Ada!');
  }],
];

describe('people and trust screens', () => {
  it.each(screens)('%s is drawn in light and in dark', async (name, backendOf, storage, waitFor, steps) => {
    const backend = backendOf();
    const { page, pageErrors } = await openApp(browser, { backend, colorScheme: 'light', storage, waitFor });
    try {
      await steps?.(page, backend);
      await page.evaluate(() => document.fonts.ready);
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        const png = await page.screenshot({ animations: 'disabled' });
        writeFileSync(artifactPath(`${name}-${colorScheme}.png`), png);
        const content = await imageContent(page, png);
        expect(content).toMatchObject({ width: 1200, height: 800 });
        expect(content.differing).toBeGreaterThan(0.005);
        expect(content.colours).toBeGreaterThan(20);
      }
      expect(pageErrors).toEqual([]);
    } finally {
      await page.context().close();
    }
  });
});
