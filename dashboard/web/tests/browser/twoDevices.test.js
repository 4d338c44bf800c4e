// People and devices end to end: complete backends (each the program's backend with its own
// core, all in a network of their own where the system allows) behind their own browser pages.
// A creates an identity and shows an invite; B pastes it; A's request dialog accepts; both
// people views show the other as a contact. Then a second device of A joins through A's join
// window by the pasted invite, the check codes on both devices match, A accepts: the new device
// shows "Device added" within 3 s, both devices list exactly the two signers, the new device's
// core lists both hosts, and it lists B online within 30 s of joining. Then document sync
// carries Alice's identity document between her devices; the contacts show each other online.
// Last, a second device of B joins B through the Nearby list the same way. Each step's screen is
// kept as a test artifact (real-people-*.png).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { writeFileSync } from 'node:fs';
import { launchBrowser, artifactPath } from './browser.js';
import { openApp } from './app.js';
import { privateNetwork, startRealBackend, startTestRelay } from '../harness/realBackend.js';

// The cores' once-a-minute work (connect passes) comes within seconds.
const CLOCK = { VESK_CLOCK_LEAD: '60' };
let relay;
let network;
const STEP_MS = 60000;
// From the other device's acceptance to "Device added"; from there to the identity's contact
// online on the new device.
const JOINED_MS = 3000;
const CONTACT_ONLINE_MS = 30000;

let step = 0;
async function shot(page, name) {
  step += 1;
  writeFileSync(artifactPath(`real-people-${String(step).padStart(2, '0')}-${name}.png`), await page.screenshot());
}

// A page onto a backend whose clipboard writes are kept in window.__copied.
async function openOn(browser, backend, waitFor) {
  const opened = await openApp(browser, { backend, storage: { 'vesk.devMode': '1' }, waitFor });
  await opened.page.evaluate(() => {
    navigator.clipboard.writeText = (text) => {
      window.__copied = text;
      return Promise.resolve();
    };
  });
  return opened;
}

async function createIdentity(page, name) {
  await page.fill('[data-testid=identity-alias-input]', name);
  await page.press('[data-testid=identity-alias-input]', 'Enter');
  await page.click('[data-testid=continue-to-app-button]');
  await page.waitForSelector('[data-testid=people-view]');
  const card = page.locator('[data-testid^=identity-card-]').first();
  await card.waitFor();
  return card;
}

// Waits until the page's own identity has a host with a transport (its relay registration):
// an invite is only built with one.
async function waitForTransport(page) {
  await expect
    .poll(
      () =>
        page.evaluate(async () => {
          const rpc = window.__vesk.dashboard.getState().rpc;
          const [, list] = await rpc.vesk('identity.list', []);
          const own = (list ?? []).find((entry) => entry.privkey);
          if (!own) return false;
          const [, exported] = await rpc.vesk('identity.export', [own.uid]);
          return (exported?.hosts ?? []).some((h) => (h.transports ?? []).length > 0);
        }),
      { timeout: STEP_MS },
    )
    .toBe(true);
}

// The code the open dialog's "Copy as text" copies.
async function copiedCode(page, dialog) {
  await page.waitForSelector(`${dialog} [data-testid=bundle-qr-code][data-ready=true]`, { timeout: STEP_MS });
  await page.click(`${dialog} [data-testid=bundle-copy]`);
  return page.waitForFunction(() => window.__copied).then((h) => h.jsonValue());
}

// The cards of the page's people view: whether each names Alice, and the status of each of
// its device dots.
function cards(page) {
  return page.$$eval('[data-testid^=identity-card-]', (els) =>
    els.map((card) => ({ alice: card.textContent.includes('Alice'), dots: [...card.querySelectorAll('[data-status]')].map((d) => d.dataset.status).sort() })),
  );
}

// The contact rows of the page's people view: name and whether its dot shows online.
async function contactDots(page) {
  const toggle = page.locator('[data-testid=contacts-toggle]').first();
  if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  return page.$$eval('[data-testid=contact-view]', (rows) => rows.map((row) => ({ name: row.textContent, online: row.querySelector('[data-online]')?.dataset.online === 'true' })));
}

async function contactNames(page) {
  const toggle = page.locator('[data-testid=contacts-toggle]').first();
  if ((await toggle.getAttribute('aria-expanded')) !== 'true') await toggle.click();
  return page.locator('[data-testid=contact-view]').allTextContents();
}


// The signer ids the page's core lists for its own identity (the one named name).
function ownSigners(page, name) {
  return page.evaluate(async (wanted) => {
    const rpc = window.__vesk.dashboard.getState().rpc;
    const [, list] = await rpc.vesk('identity.list', []);
    const own = (list ?? []).find((entry) => entry.privkey && entry.name === wanted);
    if (!own) return null;
    const [, got] = await rpc.vesk('identity.get', [own.uid]);
    return (got?.signers ?? []).map((s) => Array.from(s.signerId, (b) => b.toString(16).padStart(2, '0')).join('')).sort();
  }, name);
}

// The joining device's side, once it has asked: the other device's page accepts its join
// request (showing the same check code); the new device shows "Device added" within JOINED_MS.
// Resolves to the time it did.
async function acceptJoin(owner, joining) {
  await joining.waitForSelector('[data-testid=join-own-fingerprint]', { timeout: STEP_MS });
  const ownCheck = (await joining.textContent('[data-testid=join-own-fingerprint]')).trim();
  await owner.waitForSelector('[data-testid=join-request]', { timeout: STEP_MS });
  const check = (await owner.textContent('[data-testid=join-request-fingerprint]')).trim();
  expect(ownCheck).toContain(check);
  const accepted = Date.now();
  await owner.click('[data-testid=join-request-accept]');
  await joining.waitForSelector('[data-testid=join-success]', { timeout: STEP_MS });
  const joined = Date.now();
  expect(joined - accepted).toBeLessThanOrEqual(JOINED_MS);
  return joined;
}

// After a join: both devices' cores list exactly two signers of the identity, the same two,
// and the new device's people view lists the identity's contact online within
// CONTACT_ONLINE_MS of joining.
async function checkJoined(owner, joining, name, contact, joined) {
  await expect.poll(() => ownSigners(owner, name), { timeout: STEP_MS }).toHaveLength(2);
  expect(await ownSigners(joining, name)).toEqual(await ownSigners(owner, name));
  await joining.click('[data-testid=join-success] button.primary');
  await joining.waitForSelector('[data-testid=people-view]');
  await expect
    .poll(() => contactDots(joining), { timeout: Math.max(1, CONTACT_ONLINE_MS - (Date.now() - joined)) })
    .toEqual([{ name: expect.stringContaining(contact), online: true }]);
}

describe('two people and two devices on real backends', () => {
  let browser;
  const backends = {};
  const pages = {}; // the first test's pages, where the later tests go on
  const errors = () => Object.values(pages).flatMap((p) => p.pageErrors);
  beforeAll(async () => {
    browser = await launchBrowser();
    network = privateNetwork();
    relay = await startTestRelay({ network });
    const env = { ...CLOCK, VESK_DEFAULT_RELAY: relay.address };
    const names = { a: 'alice', b: 'bob', a2: 'alice-laptop', ...(network ? { b2: 'bob-laptop' } : {}) };
    await Promise.all(
      Object.entries(names).map(async ([key, name]) => {
        backends[key] = await startRealBackend({ name, env, network });
      }),
    );
  }, 180000);
  afterAll(async () => {
    await browser?.close();
    await Promise.all(Object.values(backends).map((b) => b.stop()));
    await relay?.stop();
    network?.remove();
  });

  it('an invite makes A and B contacts; a second device of A joins with matching check codes', async () => {
    pages.a = await openOn(browser, backends.a, '[data-testid=identity-creation]');
    pages.b = await openOn(browser, backends.b, '[data-testid=identity-creation]');
    const { page: a } = pages.a;
    const { page: b } = pages.b;
    await shot(a, 'a-onboarding');

    // A creates an identity and shows its invite.
    await createIdentity(a, 'Alice');
    await shot(a, 'a-people');
    await waitForTransport(a);
    await a.click('[data-testid^=identity-card-] ~ div [data-testid=card-add-contact]');
    const invite = await copiedCode(a, '[data-testid=add-contact]');
    expect(invite).toMatch(/^VESK1:/);
    await shot(a, 'a-invite');
    await a.keyboard.press('Escape');

    // B creates its own and pastes A's invite.
    await createIdentity(b, 'Bob');
    await b.click('[data-testid^=identity-card-] ~ div [data-testid=card-add-contact]');
    await b.fill('[data-testid=add-contact-paste]', invite);
    await b.waitForSelector('[data-testid=toast-success] >> text=Contact request sent to Alice', { timeout: STEP_MS });
    await shot(b, 'b-request-sent');

    // A's request dialog accepts.
    await a.waitForSelector('[data-testid=contact-request]', { timeout: STEP_MS });
    expect(await a.textContent('[data-testid=contact-request]')).toContain('Bob');
    await shot(a, 'a-contact-request');
    await a.click('[data-testid=contact-request-accept]');
    await a.waitForSelector('[data-testid=contact-request]', { state: 'detached', timeout: STEP_MS });

    // Both people views show the other as a contact.
    await expect.poll(() => contactNames(a), { timeout: STEP_MS }).toEqual([expect.stringContaining('Bob')]);
    await expect.poll(() => contactNames(b), { timeout: STEP_MS }).toEqual([expect.stringContaining('Alice')]);
    await shot(a, 'a-contacts');
    await shot(b, 'b-contacts');

    // A's connections list B's core.
    await a.click('[data-testid=nav-settings]');
    await a.click('[data-testid=connections-tab]');
    await a.waitForSelector('[data-testid=connections-list] >> text=Bob', { timeout: STEP_MS });
    await shot(a, 'a-connections');
    await a.click('[data-testid=nav-people]');
    await a.waitForSelector('[data-testid=people-view]');

    // A opens its join window; the second device pastes the join code.
    pages.a2 = await openOn(browser, backends.a2, '[data-testid=identity-creation]');
    const { page: a2 } = pages.a2;
    await a.click('[data-testid^=identity-card-] ~ div [data-testid=card-add-device]');
    await a.evaluate(() => delete window.__copied);
    const joinCode = await copiedCode(a, '[data-testid=bundle-qr]');
    const digits = (await a.textContent('[data-testid=bundle-join-code]')).trim();
    expect(digits).toMatch(/^\d{6}$/);
    await shot(a, 'a-join-window');

    await a2.click('[data-testid=link-existing-identity-button]');
    await a2.fill('[data-testid=join-bundle-paste]', joinCode);
    const codeView = a2.locator('[data-testid=join-code-view]');
    if (await codeView.isVisible()) {
      await a2.fill('[data-testid=join-code-input]', digits);
      await a2.click('[data-testid=join-send]');
    }
    await a2.waitForSelector('[data-testid=join-own-fingerprint]', { timeout: STEP_MS });
    await shot(a2, 'a2-waiting');

    // A's join request shows the same check code; A accepts.
    await a.waitForSelector('[data-testid=join-request]', { timeout: STEP_MS });
    await shot(a, 'a-join-request');
    const joined = await acceptJoin(a, a2);
    await shot(a2, 'a2-joined');
    expect(await a2.locator('[data-testid=join-back-button]').count()).toBe(0);

    // Both list Alice's two signers; the new device lists Bob online. Its core holds Alice with
    // both hosts, A's own among them; A's identity editor lists the new device among Alice's
    // signers.
    await checkJoined(a, a2, 'Alice', 'Bob', joined);
    await shot(a2, 'a2-people');
    const coreView = (page) =>
      page.evaluate(async () => {
        const rpc = window.__vesk.dashboard.getState().rpc;
        const [, list] = await rpc.vesk('identity.list', []);
        const [, host] = await rpc.vesk('host.get', []);
        const own = JSON.parse(JSON.stringify(list ?? [])).filter((entry) => entry.privkey);
        return { hid: JSON.parse(JSON.stringify(host?.hid ?? null)), own: own.map((e) => ({ uid: e.uid, hosts: (e.hosts ?? []).map((h) => h.hostId ?? h.host_id).sort() })) };
      });
    const onA = await coreView(a);
    const onA2 = await coreView(a2);
    expect(onA2.own.map((e) => e.uid)).toEqual(onA.own.map((e) => e.uid));
    expect(onA2.own[0].hosts).toEqual([onA.hid, onA2.hid].sort());
    await a.click('[data-testid^=identity-card-]');
    await a.waitForSelector('[data-testid=identity-editor]');
    await a.click('[data-testid=signers-toggle]');
    await expect.poll(() => a.locator('[data-testid=identity-signer]').count(), { timeout: STEP_MS }).toBe(2);
    await shot(a, 'a-signers');
    expect(errors()).toEqual([]);
  }, 600000);

  // The joined device's core holds Alice, but its people view lists her once her identity
  // document arrives from A by document sync; A's view learns the new device's host the same
  // way, from the document the new device wrote its host into. Neither page is reloaded.
  it('both devices\' people views list the identity with both hosts', async () => {
    const { a, a2 } = Object.fromEntries(Object.entries(pages).map(([k, v]) => [k, v.page]));
    expect(a2, 'the pages of the first test').toBeTruthy();
    await expect.poll(() => cards(a2), { timeout: STEP_MS }).toEqual([{ alice: true, dots: [expect.any(String), 'self'] }]);
    await shot(a2, 'a2-people-synced');
    await expect.poll(() => cards(a), { timeout: STEP_MS }).toEqual([{ alice: true, dots: [expect.any(String), 'self'] }]);
    await shot(a, 'a-people-two-devices');
    expect(errors()).toEqual([]);
  }, 180000);

  // "peer.online" reaches each page from the sync runner once the two dashboards' sync link is
  // up: A and B show each other online, and A shows its other device's app as reachable.
  it('a connected contact shows online', async () => {
    const { a, b } = Object.fromEntries(Object.entries(pages).map(([k, v]) => [k, v.page]));
    expect(b, 'the pages of the first test').toBeTruthy();
    await expect.poll(() => contactDots(a), { timeout: STEP_MS }).toEqual([{ name: expect.stringContaining('Bob'), online: true }]);
    await expect.poll(() => contactDots(b), { timeout: STEP_MS }).toEqual([{ name: expect.stringContaining('Alice'), online: true }]);
    await expect.poll(() => cards(a), { timeout: STEP_MS }).toEqual([{ alice: true, dots: ['peer', 'self'] }]);
    await shot(a, 'a-contact-online');
    await shot(b, 'b-contact-online');
    expect(errors()).toEqual([]);
  }, 180000);

  // Bob's second device finds Bob in the Nearby list (both are on the tests' own network),
  // enters the code of Bob's join window, and joins as the laptop joined Alice.
  it('a second device of B joins through the Nearby list', async (test) => {
    if (!network) test.skip('local discovery between backends needs a network of their own (root and ip netns)');
    const { b } = Object.fromEntries(Object.entries(pages).map(([k, v]) => [k, v.page]));
    expect(b, 'the pages of the first test').toBeTruthy();
    pages.b2 = await openOn(browser, backends.b2, '[data-testid=identity-creation]');
    const { page: b2 } = pages.b2;
    await b.click('[data-testid=nav-people]');
    await b.click('[data-testid^=identity-card-] ~ div [data-testid=card-add-device]');
    await b.waitForSelector('[data-testid=bundle-join-code]', { timeout: STEP_MS });
    const digits = (await b.textContent('[data-testid=bundle-join-code]')).trim();
    expect(digits).toMatch(/^\d{6}$/);

    await b2.click('[data-testid=link-existing-identity-button]');
    await b2.click('[data-testid=join-nearby-identity] >> text=Bob', { timeout: STEP_MS });
    await b2.waitForSelector('[data-testid=join-code-view] >> text=on the local network');
    await b2.fill('[data-testid=join-code-input]', digits);
    await b2.click('[data-testid=join-send]');
    await shot(b2, 'b2-waiting');
    const joined = await acceptJoin(b, b2);
    await shot(b2, 'b2-joined');
    await checkJoined(b, b2, 'Bob', 'Alice', joined);
    await shot(b2, 'b2-people');
    expect(errors()).toEqual([]);
  }, 300000);
});
