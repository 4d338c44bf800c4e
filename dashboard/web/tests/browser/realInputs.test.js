// What the user types and what the user is told, on the real backend (vesk-test-bridge with its
// own core): one rule for names at the four places a name is entered, checked in the page, in
// the identity's document and in the core's list; relay addresses the core refuses, refused in
// the page with the reason; directory calls answered at once while the directory is known to
// be out of reach; and an invite code that says what is missing until a relay is set.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createServer } from 'node:net';
import { launchBrowser } from './browser.js';
import { openApp } from './app.js';
import { call, screenshots } from './realPage.js';
import { startRealBackend, startTestRelay } from '../harness/realBackend.js';

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const EMPTY = 'Type a name: it cannot be empty or only spaces.';
const E255 = 'é'.repeat(127) + 'x'; // 255 bytes
const HTML = '<img src=x onerror="window.__xss=1"><b>Ann</b>';

// The name as the core's record keeps it: the first 47 bytes that end on a character.
function recordName(name) {
  const bytes = Buffer.from(name);
  let n = Math.min(bytes.length, 47);
  while (n > 0 && n < bytes.length && (bytes[n] & 0xc0) === 0x80) n--;
  return bytes.subarray(0, n).toString();
}

// A loopback port nobody listens on.
async function closedPort() {
  const server = createServer();
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}

describe('inputs and errors on the real backend', () => {
  let browser;
  let backend;
  let page;
  beforeAll(async () => {
    browser = await launchBrowser();
    backend = await startRealBackend({ name: 'inputs', env: { DIRECTORY: `ws://127.0.0.1:${await closedPort()}/` } });
  }, 120000);
  afterAll(async () => {
    await browser?.close();
    await backend?.stop();
  });
  const close = async () => {
    await page?.context().close();
    page = null;
  };

  // The core's own identities: [{ uid (hex), name }].
  const ownInCore = async () => {
    const [error, list] = await call(page, 'vesk', 'identity.list', []);
    expect(error).toBeNull();
    return list.filter((e) => e.privkey).map((e) => ({ uid: hex(e.uid.__bytes), name: e.name }));
  };
  const docName = async (uidHex) => {
    const [error, doc] = await call(page, 'request', 'identity.get', [{ __id: [...Buffer.from(uidHex, 'hex')] }]);
    expect(error).toBeNull();
    return doc.name;
  };
  const cardOf = (uidHex) => `[data-testid=identity-card-${uidHex.slice(0, 8)}]`;

  // The identity the renames work on, named "Base" again before each case.
  const base = async () => {
    let own = await ownInCore();
    if (!own.length) {
      const [error] = await call(page, 'request', 'identity.create', ['Base']);
      expect(error).toBeNull();
      own = await ownInCore();
    }
    const [error] = await call(page, 'request', 'identity.rename', [{ __id: [...Buffer.from(own[0].uid, 'hex')] }, 'Base']);
    expect(error).toBeNull();
    return own[0].uid;
  };

  const open = (options) => openApp(browser, { backend, ...options }).then((opened) => (page = opened.page));
  const READY = '[data-testid=people-view], [data-testid=identity-creation]';
  // The people view with the "Base" identity; resolves to its uid.
  const main = async (dev = false) => {
    await open({ storage: { 'morvit-onboarded': 'true', ...(dev ? { 'vesk.devMode': '1' } : {}) }, waitFor: READY });
    const uid = await base();
    if (await page.$('[data-testid=identity-creation]')) await page.reload();
    await page.waitForSelector(cardOf(uid) + ' >> text=Base');
    return uid;
  };

  // Each entry point: prepare (resolves to the identity a rename works on, or null), and enter
  // the typed text, checking what the page shows when the name is refused; enter resolves to
  // what the field held after the typing.
  const entries = [
    {
      name: 'the welcome screen',
      async prepare() {
        await open({ waitFor: READY });
        for (const { uid } of await ownInCore()) await call(page, 'vesk', 'identity.remove', [{ __id: [...Buffer.from(uid, 'hex')] }]);
        await page.reload();
        await page.waitForSelector('[data-testid=identity-alias-input]');
        return null;
      },
      async enter(typed, accepted) {
        await page.fill('[data-testid=identity-alias-input]', typed);
        const held = await page.inputValue('[data-testid=identity-alias-input]');
        if (!accepted) {
          expect(await page.isDisabled('[data-testid=identity-create]')).toBe(true);
          if (typed) await page.waitForSelector(`[data-testid=name-note] >> text=${EMPTY}`);
          return held;
        }
        await page.click('[data-testid=identity-create]');
        await page.locator('[data-testid=identity-creation] h1').filter({ hasText: 'Hi ' }).waitFor();
        return held;
      },
    },
    {
      name: 'a new identity in the people view',
      async prepare() {
        await main();
        return null;
      },
      async enter(typed, accepted) {
        await page.click('[data-testid=page-menu]');
        await page.click('[data-testid=identity-create]');
        await page.fill('[data-testid=identity-name-input]', typed);
        const held = await page.inputValue('[data-testid=identity-name-input]');
        if (!accepted) {
          expect(await page.isDisabled('[data-testid=identity-create-submit]')).toBe(true);
          return held;
        }
        await page.click('[data-testid=identity-create-submit]');
        await page.waitForSelector('[data-testid=identity-name-input]', { state: 'detached' });
        return held;
      },
    },
    {
      name: 'the card\'s rename',
      prepare: () => main(),
      async enter(typed, accepted, target) {
        await page.click(`${cardOf(target)} [data-testid=identity-menu]`);
        await page.click('[data-testid=identity-rename]');
        await page.fill('[data-testid=identity-rename-input]', typed);
        const held = await page.inputValue('[data-testid=identity-rename-input]');
        await page.press('[data-testid=identity-rename-input]', 'Enter');
        if (!accepted) await page.waitForSelector(`[data-testid=toast-error] >> text=Could not rename Base. ${EMPTY}`);
        return held;
      },
    },
    {
      name: 'the side panel\'s rename',
      prepare: () => main(true),
      async enter(typed, accepted, target) {
        await page.click(cardOf(target));
        await page.click('[data-testid=identity-edit-button]');
        await page.fill('[data-testid=identity-edit-name]', typed);
        const held = await page.inputValue('[data-testid=identity-edit-name]');
        await page.click('[data-testid=identity-save-button]');
        if (!accepted) await page.waitForSelector(`[data-testid=identity-editor-error] >> text=${EMPTY}`);
        else await page.waitForSelector('[data-testid=identity-edit-name]', { state: 'detached' });
        return held;
      },
    },
  ];

  // typed, the name kept (null: refused)
  const names = [
    ['empty', '', null],
    ['spaces', '   ', null],
    ['255 bytes', E255, E255],
    ['256 bytes, stopped at 255', 'a'.repeat(256), 'a'.repeat(255)],
    ['HTML, kept as text', HTML, HTML],
  ];

  const rows = entries.flatMap((entry) => names.map(([what, typed, kept]) => [entry.name, what, entry, typed, kept]));
  it.each(rows)('%s: %s', async (_, __, entry, typed, kept) => {
    try {
      const target = await entry.prepare();
      const before = await ownInCore();
      const held = await entry.enter(typed, kept !== null, target);
      // The field stops at the limit.
      expect(held).toBe(kept === null ? typed : kept);

      const after = await ownInCore();
      if (kept === null) {
        // Nothing changed: no identity made, no name given.
        expect(after).toEqual(before);
        if (target) expect(await docName(target)).toBe('Base');
        return;
      }
      const uid = target ?? after.find((e) => !before.some((b) => b.uid === e.uid))?.uid;
      expect(uid, 'the identity made').toBeTruthy();
      await expect.poll(() => docName(uid)).toBe(kept);
      expect((await ownInCore()).find((e) => e.uid === uid).name).toBe(recordName(kept));
      if (kept === HTML) {
        await page.reload();
        await page.waitForSelector('[data-testid=people-view], [data-testid=identity-creation]');
        if (await page.$('[data-testid=people-view]')) {
          const card = page.locator(cardOf(uid));
          await card.waitFor();
          expect(await card.textContent()).toContain(HTML);
          expect(await card.locator('img, b').count()).toBe(0);
        }
        expect(await page.evaluate(() => window.__xss)).toBeUndefined();
      }
    } finally {
      await close();
    }
  }, 60000);

  // typed, what the page says; the core refuses each too when asked without the page.
  it.each([
    ['1.2.3.4:99999', 'The port must be a number from 1 to 65535.'],
    ['1.2.3.4:0', 'The port must be a number from 1 to 65535.'],
    ['relay.example.org:40000', "Use the relay's numeric address, such as 203.0.113.7:40000: host names are not accepted."],
    ['not an address', "Use the relay's numeric address, such as 203.0.113.7:40000: host names are not accepted."],
  ])('the relay address %j is refused with the reason, by the page and by the core', async (typed, reason) => {
    try {
      await main(true);
      await page.click('[data-testid=nav-settings]');
      await page.click('[data-testid=relay-tab]');
      expect(await page.getAttribute('[data-testid=relay-input]', 'placeholder')).toBe('address:port (e.g., 203.0.113.7:40000)');
      const hosts = async () => [...new Set((await call(page, 'vesk', 'relay.list', []))[1].map((r) => r.host))].sort();
      const listed = await hosts();
      await page.fill('[data-testid=relay-input]', typed);
      await page.click('[data-testid=settings-relay-add]');
      expect(await page.textContent('[data-testid=relay-error]')).toContain(`Could not add the relay. ${reason}`);
      expect(await page.inputValue('[data-testid=relay-input]')).toBe(typed);
      const [refused] = await call(page, 'vesk', 'relay.add', [typed]);
      expect(refused?.msg).toContain('Could not read relay address string.');
      expect(await hosts()).toEqual(listed);
      if (typed === '1.2.3.4:99999') await screenshots(page, 'relay-refused');
    } finally {
      await close();
    }
  }, 60000);

  it('directory calls answer within a second while the directory is known out of reach', async () => {
    try {
      const uid = await main();
      // Known down once its first attempt has failed: then a call fails at once.
      await expect.poll(async () => (await call(page, 'request', 'directory.find', ['x']))[0]?.msg ?? '').toContain('directory relay not reachable');

      await page.click(`${cardOf(uid)} ~ div [data-testid=card-add-contact]`);
      await page.fill('[data-testid=add-contact-query]', 'Dana');
      const searched = Date.now();
      await page.click('[data-testid=add-contact-search]');
      const error = page.locator('[data-testid=add-contact-directory-error]');
      await error.waitFor();
      expect(Date.now() - searched).toBeLessThan(1000);
      expect(await error.textContent()).toBe("Could not search the directory. The directory can't be reached from this device right now. Check the network connection, or add people with an invite code or under Nearby instead.");

      await page.keyboard.press('Escape');
      await page.click(`${cardOf(uid)} [data-testid=identity-menu]`);
      const published = Date.now();
      await page.click('[data-testid=identity-publish]');
      await page.waitForSelector("[data-testid=toast-error] >> text=Could not publish Base to the directory. The directory can't be reached");
      expect(Date.now() - published).toBeLessThan(1000);
    } finally {
      await close();
    }
  }, 60000);

  it('without a relay the invite code says what is missing and where to set it; once a relay is set the code is there', async () => {
    const relay = await startTestRelay();
    try {
      let uid = await main();
      // The core registers its identities with a relay only while it has at most three.
      for (const other of await ownInCore()) if (other.uid !== uid) await call(page, 'vesk', 'identity.remove', [{ __id: [...Buffer.from(other.uid, 'hex')] }]);
      uid = await main();
      await page.click(`${cardOf(uid)} ~ div [data-testid=card-add-contact]`);
      const missing = page.locator('[data-testid=bundle-no-relay]');
      await missing.waitFor();
      expect(await missing.textContent()).toContain('The relay server 127.0.0.1:9 is not answering');
      expect(await missing.textContent()).toContain('people on this network can add you under Nearby');
      await screenshots(page, 'invite-no-relay');

      await page.click('[data-testid=bundle-open-relay-settings]');
      await page.waitForSelector('[data-testid=relay-view]');
      await page.fill('[data-testid=relay-input]', relay.address);
      await page.click('[data-testid=settings-relay-add]');
      await page.waitForSelector(`[data-testid="relay-${relay.address}"]`);
      // The host record takes the relay's address once the relay has taken the identity.
      const exported = async () => JSON.stringify((await call(page, 'vesk', 'identity.export', [{ __id: [...Buffer.from(uid, 'hex')] }]))[1]);
      await expect.poll(exported).toContain(`relay://${relay.address}`);

      await page.click('[data-testid=nav-people]');
      await page.click(`${cardOf(uid)} ~ div [data-testid=card-add-contact]`);
      await page.waitForSelector('[data-testid=add-contact] [data-testid=bundle-qr-code][data-ready=true]');
    } finally {
      await close();
      await relay.stop();
    }
  }, 90000);
});
