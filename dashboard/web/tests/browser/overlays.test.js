// Toasts, the confirmation dialog, the modal host and its error boundary, the toast details
// with the JSON tree, and the side panel, on the main screen over a scripted backend. Toast
// timings run on the page's own clock.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser } from './browser.js';
import { openApp, people, ui } from './app.js';
import { scriptedBackend, testId } from '../harness/scriptedBackend.js';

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

async function mainScreen(options = {}) {
  const opened = await openApp(browser, { backend: scriptedBackend({ identities: people }), waitFor: '[data-testid=people-view]', ...options });
  page = opened.page;
  if (options.clock) {
    // From here on the page's time moves only when the test moves it.
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
  }
  return opened;
}

const toastCount = () => page.locator('.toast-container .toast').count();

describe('toasts', () => {
  it.each([
    ['success', 'ui.toast.success("Saved")', 3000],
    ['info', 'ui.toast.show("Heads up")', 5000],
    ['error', 'ui.toast.error("Failed", { code: 500 })', 8000],
  ])('a %s toast leaves after its time', async (type, call, ms) => {
    await mainScreen({ clock: true });
    await ui(page, call);
    await page.waitForSelector(`[data-testid=toast-${type}]`);
    expect(await page.locator('[data-testid=toast-container]').evaluate((el) => el.matches(':popover-open'))).toBe(true);
    await page.clock.runFor(ms - 100);
    expect(await toastCount()).toBe(1);
    await page.clock.runFor(100);
    await expect.poll(toastCount).toBe(0);
    expect(await page.locator('[data-testid=toast-container]').evaluate((el) => el.matches(':popover-open'))).toBe(false);
  });

  it('offers Details for details, shows them as a tree that stays after the toast goes', async () => {
    await mainScreen({ clock: true });
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await ui(page, 'ui.toast.error("Publish failed", { code: 500, msg: "relay down", hash: "' + 'cd'.repeat(32) + '", deep: { a: { b: { c: { d: { e: { f: { g: 1 } } } } } } } })');
    await ui(page, 'ui.toast.success("Saved")');
    expect(await page.locator('[data-testid=toast-success] [data-testid=toast-details]').count()).toBe(0);
    await page.click('[data-testid=toast-error] [data-testid=toast-details]');
    const dialog = page.locator('[data-testid=toast-details-dialog]');
    await dialog.locator('text=Error Details').waitFor();
    expect(await dialog.locator('[data-testid=json-tree]').textContent()).toContain('cdcdcdcd...cdcdcdcd');

    await dialog.locator('.json-fold').click();
    expect(await dialog.locator('[data-testid=json-tree]').textContent()).toContain('e: {f: {...}}');
    await dialog.locator('.json-fold').click();
    expect(await dialog.locator('[data-testid=json-tree]').textContent()).toContain('f: {g: 1}');

    const copy = dialog.locator('[data-testid=copy-button]').first();
    await copy.click();
    await expect.poll(() => copy.getAttribute('data-copied')).toBe('true');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('cd'.repeat(32));
    await page.clock.runFor(2000);
    await expect.poll(() => copy.getAttribute('data-copied')).toBeNull();

    await page.clock.runFor(8000);
    await expect.poll(toastCount).toBe(0);
    expect(await dialog.evaluate((el) => el.open)).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.evaluate((el) => el.open)).toBe(false);
  });
});

describe('copy button', () => {
it('a refused clipboard write shows no check mark', async () => {
  await mainScreen();
  await page.evaluate(() => {
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) } });
  });
  await ui(page, 'ui.toast.error("x", { hash: "' + 'ef'.repeat(32) + '" })');
  await page.click('[data-testid=toast-details]');
  const copy = page.locator('[data-testid=toast-details-dialog] [data-testid=copy-button]');
  await copy.click();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  expect(await copy.getAttribute('data-copied')).toBeNull();
});
});

describe('confirmation', () => {
  it.each([
    ['Escape answers false', async () => page.keyboard.press('Escape'), false],
    ['the confirm button answers true', async () => page.click('[data-testid=confirm-confirm]'), true],
    ['the cancel button answers false', async () => page.click('[data-testid=confirm-cancel]'), false],
  ])('%s', async (_, answer, expected) => {
    await mainScreen();
    await page.evaluate(() => {
      window.answer = window.__vesk.ui.getState().confirm.show({ title: 'Remove app?', message: 'It loses its grants.', confirmText: 'Remove', danger: true });
    });
    await page.waitForSelector('[data-testid=confirm-dialog][open]');
    expect(await page.getAttribute('[data-testid=confirm-confirm]', 'class')).toBe('danger');
    await answer();
    expect(await page.evaluate(() => window.answer)).toBe(expected);
    await page.waitForSelector('[data-testid=confirm-dialog]:not([open])', { state: 'attached' });
  });
});

describe('modal host', () => {
  it('contains a crashing dialog: "Something went wrong", a console line, and the stack stays usable', async () => {
    const { consoleLines } = await mainScreen();
    await ui(page, 'ui.modal.open({ not: "a react node" })');
    await page.waitForSelector('[data-testid=modal-error]');
    expect(await page.textContent('[data-testid=modal-error]')).toContain("This dialog hit an error and couldn't render. You can close it and keep using the app.");
    expect(consoleLines.some((l) => l.startsWith('Modal content crashed:'))).toBe(true);
    await page.click('.modal-close');
    await page.waitForSelector('[data-testid=modal]:not([open])', { state: 'attached' });
    await ui(page, 'ui.modal.open("Plain text dialog")');
    await page.waitForSelector('[data-testid=modal][open] >> text=Plain text dialog');
    expect(await page.$('[data-testid=modal-error]')).toBeNull();
  });

  it('Escape pops the top dialog only; the desktop gets its own backdrop below the title bar', async () => {
    await mainScreen();
    await ui(page, 'ui.modal.open("First"); ui.modal.open("Second")');
    await page.waitForSelector('[data-testid=modal][open] >> text=Second');
    expect(await page.locator('.modal-backdrop').count()).toBe(1);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=modal][open] >> text=First');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=modal]:not([open])', { state: 'attached' });
    expect(await page.locator('.modal-backdrop').count()).toBe(0);
  });
});

// Each dialog holds the keyboard: Tab and Shift+Tab, pressed more often than it has controls,
// never leave it, and Escape still closes it afterwards.
describe('focus in dialogs', () => {
  const insideOf = (selector) => page.evaluate((sel) => document.querySelector(sel).contains(document.activeElement), selector);
  const tabCount = (selector) => page.evaluate((sel) => document.querySelector(sel).querySelectorAll('button, input, select, textarea, a[href]').length, selector);

  it.each([
    ['an admin request in the modal host', '[data-testid=modal]', async (backend) => {
      backend.signal('admin.request', { id: 1, appId: testId(41), requestType: 'identity', appName: 'Notes', access: {} });
      await page.waitForSelector('[data-testid=opt-existing]');
    }, () => page.waitForSelector('[data-testid=modal]:not([open])', { state: 'attached' })],
    ['the confirmation', '[data-testid=confirm-dialog]', async () => {
      await page.evaluate(() => { window.answer = window.__vesk.ui.getState().confirm.show({ title: 'Remove app?', message: 'x' }); });
      await page.waitForSelector('[data-testid=confirm-dialog][open]');
    }, async () => expect(await page.evaluate(() => window.answer)).toBe(false)],
    ['the toast details', '[data-testid=toast-details-dialog]', async () => {
      await ui(page, 'ui.toast.error("Failed", { code: 500, msg: "x", deep: { a: { b: 1 } } })');
      await page.click('[data-testid=toast-details]');
      await page.waitForSelector('[data-testid=toast-details-dialog][open]');
    }, () => page.waitForSelector('[data-testid=toast-details-dialog]:not([open])', { state: 'attached' })],
    ['a contact request', '[data-testid=contact-request]', async () => {
      await page.waitForSelector('[data-testid=contact-request][open]');
    }, () => page.waitForSelector('[data-testid=request-dialog]:not([open])', { state: 'attached' })],
  ])('%s', async (_, dialog, open, closed) => {
    const backend = scriptedBackend({ identities: people, requests: [{ hash: testId(32), luid: testId(1), ruid: testId(33), kind: 'contact', status: 'pending', name: 'Erin' }] });
    const shown = dialog === '[data-testid=contact-request]';
    if (!shown) backend.state.requests = [];
    ({ page } = await openApp(browser, { backend, waitFor: '[data-testid=people-view]' }));
    await open(backend);
    const presses = (await tabCount(dialog)) + 2;
    for (const key of ['Tab', 'Shift+Tab']) {
      for (let i = 0; i < presses; i++) {
        await page.keyboard.press(key);
        expect(await insideOf(dialog), `${key} #${i + 1}`).toBe(true);
      }
    }
    await page.keyboard.press('Escape');
    await closed();
  });

  it('after the pressed button disables itself, Tab stays in the dialog and Escape still closes it', async () => {
    const backend = scriptedBackend({
      identities: people,
      requests: [{ hash: testId(32), luid: testId(1), ruid: testId(33), kind: 'contact', status: 'pending', name: 'Erin' }],
      methods: { 'request.accept': (args, ctx) => ctx.hold() },
    });
    ({ page } = await openApp(browser, { backend, waitFor: '[data-testid=contact-request][open]' }));
    await page.focus('[data-testid=contact-request-accept]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid=contact-request-accept][disabled]');
    await page.keyboard.press('Tab');
    expect(await insideOf('[data-testid=contact-request]')).toBe(true);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid=request-dialog]:not([open])', { state: 'attached' });
  });
});

describe('side panel', () => {
  it('shows the top panel in a third column, and back and close work', async () => {
    await mainScreen();
    await ui(page, 'ui.aside.push("Panel one"); ui.aside.push("Panel two")');
    await page.waitForSelector('.layout.aside [data-testid=aside] >> text=Panel two');
    await page.click('[data-testid=aside] button[title=Back]');
    await page.waitForSelector('[data-testid=aside] >> text=Panel one');
    await page.click('[data-testid=aside] button[title=Close]');
    await page.waitForSelector('.layout:not(.aside)');
  });
});
