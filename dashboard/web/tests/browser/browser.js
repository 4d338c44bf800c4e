// Chromium for the browser suite: Debian's own binary, headless, with a fresh profile, never a
// downloaded browser. Pages are served from dist/ under a made-up origin by request
// interception, so no port is opened.
import { chromium } from 'playwright-core';
import { readFileSync, existsSync, mkdirSync } from 'node:fs';
import { join, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ORIGIN = 'https://vesk.test';
export const DIST = fileURLToPath(new URL('../../dist', import.meta.url));
export const ARTIFACTS = fileURLToPath(new URL('../../test-artifacts', import.meta.url));
const CHROMIUM = process.env.VESK_CHROMIUM || '/usr/bin/chromium';

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.wasm': 'application/wasm',
};

// One browser per test file; Playwright gives it a fresh temporary profile of its own.
// extraArgs: more Chromium switches (a fake camera, for instance).
export function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

// A page of its own storage at 1200x800, serving dist/.
export async function newPage(browser, { userAgent, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, colorScheme, userAgent });
  const page = await context.newPage();
  await serveDist(page);
  return page;
}

// Serves dist/ under ORIGIN; any other address is refused, so nothing leaves the machine.
export async function serveDist(page) {
  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort();
    let path = normalize(decodeURIComponent(url.pathname)).replace(/^\/+/, '');
    if (path === '' || path.endsWith('/')) path += 'index.html';
    const file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file)) return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? 'application/octet-stream', body: readFileSync(file) });
  });
}

export function artifactPath(name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  return join(ARTIFACTS, name);
}
