// What the root component does with the store's state: dialogs for admin requests and
// pending apps (one request per dialog, a refused grant told to the user), and the way back
// to onboarding when the identity goes.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser } from './browser.js';
import { openApp, people, ui } from './app.js';
import { rpcError, scriptedBackend, testId } from '../harness/scriptedBackend.js';
import { hex, inviteOf } from './peopleFixture.js';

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

const adminRequest = (id, appName) => ({ id, appId: testId(40 + id), requestType: 'identity', appName, access: { contacts: 'all' } });
const responses = (backend) => backend.coreCallsOf('admin.response').map((c) => c.args);

async function mainScreen(core = {}) {
  const backend = scriptedBackend({ identities: people, core });
  ({ page } = await openApp(browser, { backend, waitFor: '[data-testid=people-view]' }));
  return backend;
}

describe('admin request dialogs', () => {
  it('a newer request waits until the open dialog is answered, and each dialog answers its own', async () => {
    const backend = await mainScreen();
    backend.signal('admin.request', adminRequest(1, 'Notes'));
    await page.waitForSelector('[data-testid=admin-request] >> text=Notes');
    backend.signal('admin.request', adminRequest(2, 'Chat'));
    await expect.poll(() => page.evaluate(() => window.__vesk.dashboard.getState().adminRequest.queue.length)).toBe(1);
    expect(await page.textContent('[data-testid=admin-request]')).toContain('Notes');

    await page.click('[data-testid=admin-request] >> text=Cancel');
    await page.waitForSelector('[data-testid=admin-request] >> text=Chat');
    expect(responses(backend)).toEqual([[1, false, 'User cancelled']]);

    await page.click('[data-testid=opt-existing]');
    await page.click('[data-testid=admin-request] >> text=Alice');
    await expect.poll(() => responses(backend).length).toBe(2);
    expect(responses(backend)[1]).toEqual([2, true]);
    expect(backend.coreCallsOf('app.setContacts')[0].args[2]).toEqual({ mode: 'all', contacts: [] });
  });

  it('a grant the core refuses tells the app and the user', async () => {
    const backend = await mainScreen({ 'app.grantIdentity': () => false });
    backend.signal('admin.request', adminRequest(3, 'Notes'));
    await page.click('[data-testid=opt-existing]');
    await page.click('[data-testid=admin-request] >> text=Alice');
    await page.waitForSelector('[data-testid=toast-error] >> text=Notes could not be given this identity');
    expect(responses(backend)).toEqual([[3, false, 'Identity could not be granted']]);
    expect(backend.coreCallsOf('app.setContacts')).toEqual([]);
  });

  it('a pending app gets its approval dialog, answered with its id', async () => {
    let pending = [{ appId: testId(50), name: 'Photos', protocols: ['photos'], admin: false }];
    const backend = await mainScreen({ 'app.pending': () => pending, 'app.approve': () => { pending = []; return true; } });
    backend.signal('app.pending');
    await page.waitForSelector('[data-testid=app-approval] >> text=Photos wants to connect');
    await page.click('[data-testid=app-approve]');
    await expect.poll(() => backend.coreCallsOf('app.approve').map((c) => c.args[0])).toEqual([testId(50)]);
    await page.waitForSelector('[data-testid=modal]:not([open])', { state: 'attached' });
  });

  it.each([
    ['closed with ×', () => page.click('.modal-close')],
    ['closed with Escape', () => page.keyboard.press('Escape')],
  ])('a pending app whose dialog is %s stays waiting and the app behind it gets its dialog', async (_, close) => {
    const photos = { appId: testId(50), name: 'Photos', protocols: ['photos'], admin: false };
    const chat = { appId: testId(51), name: 'Chat', protocols: ['chat'], admin: false };
    let pending = [photos];
    const backend = await mainScreen({
      'app.pending': () => pending,
      'app.approve': ([id]) => {
        pending = pending.filter((app) => hex(app.appId) !== hex(id));
        return true;
      },
    });
    backend.signal('app.pending');
    await page.waitForSelector('[data-testid=app-approval] >> text=Photos wants to connect');
    await close();
    await page.waitForSelector('[data-testid=modal]:not([open])', { state: 'attached' });
    pending = [photos, chat];
    backend.signal('app.pending');
    await page.waitForSelector('[data-testid=app-approval] >> text=Chat wants to connect');
    await page.click('[data-testid=app-approve]');
    await expect.poll(() => backend.coreCallsOf('app.approve').map((c) => c.args[0])).toEqual([testId(51)]);
    await page.waitForSelector('[data-testid=modal]:not([open])', { state: 'attached' });
    expect(backend.coreCallsOf('app.deny')).toEqual([]);
    expect(await page.evaluate(() => window.__vesk.dashboard.getState().appApproval.pending.length)).toBe(1);
  });
});

// Each row ends the first request's dialog its own way while a second request waits behind
// it; then the second is answered. Each request is answered exactly once, and nothing is
// left pending.
describe('admin requests that end without a plain answer', () => {
  const pickAlice = async () => {
    await page.click('[data-testid=opt-existing]');
    await page.click('[data-testid=admin-request] >> text=Alice');
  };
  it.each([
    ['closed with ×', {}, () => page.click('.modal-close'), [1, false, 'User cancelled']],
    ['closed with Escape', {}, () => page.keyboard.press('Escape'), [1, false, 'User cancelled']],
    [
      'a grant the core fails, then the dialog shown again',
      { fail: true },
      async () => {
        await pickAlice();
        await page.waitForSelector('[data-testid=toast-error] >> text=Could not give Notes this identity.');
        await page.waitForSelector('[data-testid=admin-request] >> text=Notes');
        await pickAlice();
      },
      [1, true],
    ],
  ])('%s', async (_, { fail }, end, first) => {
    let failures = fail ? 1 : 0;
    const backend = await mainScreen({
      'app.grantIdentity': () => {
        if (failures-- > 0) throw rpcError(500, 'Failed to save apps database');
        return true;
      },
    });
    backend.signal('admin.request', adminRequest(1, 'Notes'));
    await page.waitForSelector('[data-testid=admin-request] >> text=Notes');
    backend.signal('admin.request', adminRequest(2, 'Chat'));
    await expect.poll(() => page.evaluate(() => window.__vesk.dashboard.getState().adminRequest.queue.length)).toBe(1);
    await end();
    await page.waitForSelector('[data-testid=admin-request] >> text=Chat');
    await pickAlice();
    await expect.poll(() => responses(backend)).toEqual([first, [2, true]]);
    await page.waitForSelector('[data-testid=modal]:not([open])', { state: 'attached' });
    expect(await page.evaluate(() => window.__vesk.dashboard.getState().adminRequest)).toMatchObject({ pending: null, queue: [], answering: [] });
    expect(responses(backend)).toEqual([first, [2, true]]);
  });
});

describe('admin request dialog steps', () => {
  it('without own identities offers only "I\'m new here" and the join; blanks are refused, a trimmed name is granted', async () => {
    const backend = scriptedBackend();
    ({ page } = await openApp(browser, { backend, waitFor: '[data-testid=identity-creation]' }));
    backend.signal('admin.request', adminRequest(5, 'Notes'));
    await page.waitForSelector('[data-testid=opt-create]');
    expect(await page.$$eval('[data-testid=admin-request] [data-testid^=opt-]', (els) => els.map((e) => e.dataset.testid))).toEqual(['opt-create', 'opt-join']);
    await page.click('[data-testid=opt-create]');
    await page.fill('[data-testid=admin-create-name]', ' ');
    expect(await page.isDisabled('[data-testid=admin-create-submit]')).toBe(true);
    await page.fill('[data-testid=admin-create-name]', '  ');
    expect(await page.isDisabled('[data-testid=admin-create-submit]')).toBe(true);
    await page.waitForSelector('[data-testid=name-note] >> text=Type a name: it cannot be empty or only spaces.');
    await page.fill('[data-testid=admin-create-name]', ' N ');
    await page.click('[data-testid=admin-create-submit]');
    await expect.poll(() => responses(backend)).toEqual([[5, true]]);
    expect(backend.callsOf('identity.create')[0].args).toEqual(['N']);
    const created = backend.state.identities[0].uid;
    expect(backend.coreCallsOf('app.grantIdentity').map((c) => c.args.map(hex))).toEqual([[hex(testId(45)), hex(created)]]);
  });

  it('joining an identity of another device grants that identity once the join succeeds', async () => {
    const other = testId(44);
    const backend = scriptedBackend({ identities: people, core: { 'identity.contact.request.send': () => true } });
    ({ page } = await openApp(browser, { backend, waitFor: '[data-testid=people-view]' }));
    backend.signal('admin.request', adminRequest(6, 'Notes'));
    await page.click('[data-testid=opt-join]');
    await page.fill('[data-testid=join-bundle-paste]', inviteOf({ kind: 'join', name: 'Home', uid: other, code: '123456' }));
    await page.waitForSelector('[data-testid=admin-request] [data-testid=join-waiting]');
    // the core holds the joined identity now, and has dropped the temporary one
    backend.state.identities = [...people, { uid: other, name: 'Home', privkey: true }];
    backend.signal('identity');
    await expect.poll(() => responses(backend)).toEqual([[6, true]]);
    expect(hex(backend.coreCallsOf('app.grantIdentity')[0].args[1])).toBe(hex(other));
    await page.waitForSelector('[data-testid=admin-request]', { state: 'detached' });
    await expect.poll(() => page.evaluate(() => window.__vesk.dashboard.getState().joinIdentity.status)).toBe('idle');
  });

  it('an identity request of an unknown kind can only be closed, which answers it as cancelled', async () => {
    const backend = await mainScreen();
    backend.signal('admin.request', { ...adminRequest(8, 'Notes'), requestType: 'identity.export' });
    await page.waitForSelector('[data-testid=admin-request] >> text=Unknown request type: identity.export');
    await page.click('[data-testid=admin-request] >> text=Close');
    await expect.poll(() => responses(backend)).toEqual([[8, false, 'User cancelled']]);
  });
});

describe('screens follow the identities', () => {
  it('when the identity is removed at the core, onboarding returns and its flag is cleared', async () => {
    const backend = await mainScreen();
    expect(await page.evaluate(() => localStorage.getItem('morvit-onboarded'))).toBe('true');
    backend.state.identities = [];
    backend.signal('identity');
    await page.waitForSelector('[data-testid=identity-creation]');
    expect(await page.evaluate(() => localStorage.getItem('morvit-onboarded'))).toBeNull();
  });

  it('a view other than the three shows the people view', async () => {
    await mainScreen();
    await ui(page, 'ui.setView("apps")');
    await page.waitForSelector('[data-testid=apps-view]');
    await ui(page, 'ui.setView("nowhere")');
    await page.waitForSelector('[data-testid=people-view]');
  });

  it('onboarding names the first identity and leads into the app', async () => {
    const backend = scriptedBackend();
    ({ page } = await openApp(browser, { backend, waitFor: '[data-testid=identity-creation]' }));
    await page.fill('[data-testid=identity-alias-input]', '  ');
    expect(await page.isDisabled('[data-testid=identity-create]')).toBe(true);
    await page.waitForSelector('[data-testid=name-note] >> text=Type a name: it cannot be empty or only spaces.');
    await page.fill('[data-testid=identity-alias-input]', ' Ada ');
    await page.click('[data-testid=identity-create]');
    await page.waitForSelector('text=Hi Ada!');
    expect(backend.callsOf('identity.create')[0].args).toEqual(['Ada']);
    await page.click('[data-testid=continue-to-app-button]');
    await page.waitForSelector('[data-testid=people-view] >> text=Ada');
  });
});
