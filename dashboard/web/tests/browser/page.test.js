// The page as a person meets it: the web-view check, the connecting screen, onboarding and
// the main layout in light and dark, the theme switch, and the shell contract underneath.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { writeFileSync } from 'node:fs';
import { launchBrowser, artifactPath } from './browser.js';
import { openApp, people, imageContent } from './app.js';
import { scriptedBackend } from '../harness/scriptedBackend.js';

let browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const chromeUa = (major) => `Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/${major}.0.0.0 Safari/537.36`;

describe('web-view check', () => {
  it('refuses Chrome 112 with a notice naming it, and mounts nothing', async () => {
    const { page } = await openApp(browser, { backend: scriptedBackend(), userAgent: chromeUa(112) });
    await page.waitForSelector('text=WebView too old');
    expect(await page.textContent('#root')).toContain('This device’s WebView is Chrome 112, but this app is tested on 113 or newer.');
    expect(await page.evaluate(() => window.__WEBVIEW_UNSUPPORTED__)).toBe(true);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    expect(await page.$('[data-testid=connecting-screen], [data-testid=identity-creation]')).toBeNull();
    await page.context().close();
  });

  it.each([
    ['Chrome 113', chromeUa(113)],
    ['no Chrome version', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15'],
  ])('mounts the application for %s', async (_, userAgent) => {
    const { page } = await openApp(browser, { backend: scriptedBackend(), userAgent, waitFor: '[data-testid=identity-creation]' });
    expect(await page.evaluate(() => window.__WEBVIEW_UNSUPPORTED__)).toBeUndefined();
    await page.context().close();
  });
});

describe('screens', () => {
  it('without a backend stays on the connecting screen and says "Failed to connect:"', async () => {
    const { page, consoleLines } = await openApp(browser, { waitFor: '[data-testid=connecting-screen]' });
    await expect.poll(() => consoleLines.some((l) => l.startsWith('Failed to connect:'))).toBe(true);
    expect(await page.textContent('[data-testid=connecting-screen]')).toContain('Connecting to backend...');
    expect(await page.textContent('[data-testid=connecting-screen]')).toContain('DB: connecting | Vesk: initializing | Store: initializing | Web: starting');
    await page.context().close();
  });

  const screens = [
    ['connecting', () => null, '[data-testid=connecting-screen]'],
    ['onboarding', () => scriptedBackend(), '[data-testid=identity-creation]'],
    ['main', () => scriptedBackend({ identities: people }), '[data-testid=people-view]'],
  ];

  for (const colorScheme of ['light', 'dark']) {
    it.each(screens)(`%s screen in ${colorScheme} at 1200x800 is drawn`, async (name, backend, selector) => {
      const { page, pageErrors } = await openApp(browser, { backend: backend(), colorScheme, waitFor: selector });
      await page.evaluate(() => document.fonts.ready);
      const png = await page.screenshot({ animations: 'disabled' });
      writeFileSync(artifactPath(`${name}-${colorScheme}.png`), png);
      const content = await imageContent(page, png);
      expect(content).toMatchObject({ width: 1200, height: 800 });
      expect(content.differing).toBeGreaterThan(0.005);
      expect(content.colours).toBeGreaterThan(20);
      expect(pageErrors).toEqual([]);
      await page.context().close();
    });
  }

  it('the main screen lists the backend\'s identities and switches views', async () => {
    const { page } = await openApp(browser, { backend: scriptedBackend({ identities: people }), waitFor: '[data-testid=people-view]' });
    const card = await page.waitForSelector('[data-testid=identity-card-01010101]');
    expect(await card.textContent()).toContain('Alice');
    expect(await card.textContent()).toContain('2 devices');
    await page.click('[data-testid=contacts-toggle]');
    expect(await page.$$eval('[data-testid=contact-view]', (rows) => rows.map((r) => r.textContent))).toEqual(['Bob']);
    await page.click('[data-testid=nav-apps]');
    await page.waitForSelector('[data-testid=apps-empty]');
    expect(await page.getAttribute('[data-testid=nav-apps]', 'class')).toContain('active');
    await page.click('[data-testid=nav-settings]');
    await page.waitForSelector('[data-testid=settings-view]');
    await page.context().close();
  });
});

describe('theme', () => {
  const variables = (page) =>
    page.evaluate(() => {
      const style = getComputedStyle(document.documentElement);
      return { theme: document.documentElement.getAttribute('data-theme'), bg: style.getPropertyValue('--color-bg').trim(), text: style.getPropertyValue('--color-text').trim() };
    });

  it('the title bar cycles system, light, dark and back, changing the variables, and a reload keeps the choice', async () => {
    const { page } = await openApp(browser, { backend: scriptedBackend(), colorScheme: 'dark', waitFor: '[data-testid=identity-creation]' });
    expect(await variables(page)).toEqual({ theme: null, bg: '#242424', text: 'rgba(255, 255, 255, .87)' });
    await page.click('[data-testid=theme-toggle]');
    expect(await variables(page)).toEqual({ theme: 'light', bg: '#ffffff', text: '#213547' });
    await page.click('[data-testid=theme-toggle]');
    expect(await variables(page)).toMatchObject({ theme: 'dark', bg: '#242424' });
    expect(await page.getAttribute('[data-testid=theme-toggle]', 'title')).toBe('Theme: dark');
    await page.reload();
    await page.waitForSelector('[data-testid=identity-creation]');
    expect(await variables(page)).toMatchObject({ theme: 'dark', bg: '#242424' });
    await page.click('[data-testid=theme-toggle]');
    expect(await variables(page)).toMatchObject({ theme: null, bg: '#242424' });
    await page.context().close();
  });
});

describe('the shell underneath', () => {
  it('mirrors the console to webui_log and sends window commands from the title bar', async () => {
    const { page, shell } = await openApp(browser, { backend: scriptedBackend({ identities: people }), waitFor: '[data-testid=people-view]' });
    await page.evaluate(() => console.warn('hello', { a: 1 }));
    await expect.poll(() => shell.log.find((r) => r.msg === 'hello')).toEqual({ level: 'warn', msg: 'hello', args: [{ a: 1 }] });

    await page.click('button[title=Maximize]');
    await page.waitForSelector('button[title=Restore]');
    const box = await page.locator('[data-testid=topbar]').boundingBox();
    await page.mouse.move(box.x + 300, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await page.click('button[title=Minimize]');
    await expect.poll(() => shell.windowCalls.filter((c) => c !== 'is_maximized')).toEqual(['toggle_maximize', 'start_dragging', 'minimize']);
    await page.context().close();
  });
});
