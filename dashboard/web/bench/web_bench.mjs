// Production build size and first render time of the front end, against a bare React page
// built the same way in the same run. First render: from navigation start to the moment the
// root element first gets content, measured in Debian's Chromium, headless, median of runs.
import { build } from 'vite';
import { chromium } from 'playwright-core';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const WEB = fileURLToPath(new URL('..', import.meta.url));
const RUNS = Number(process.env.WEB_BENCH_RUNS || 15);
const ORIGIN = 'https://bench.test';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.woff2': 'font/woff2', '.woff': 'font/woff', '.png': 'image/png' };

async function buildInto(root, outDir) {
  await build({
    root,
    configFile: join(WEB, 'vite.config.js'),
    logLevel: 'warn',
    publicDir: root === WEB ? 'public' : false,
    build: { outDir, emptyOutDir: true },
  });
}

function files(dir) {
  return readdirSync(dir, { recursive: true })
    .map((f) => join(dir, f))
    .filter((f) => statSync(f).isFile());
}

// Bytes on disk; and the code (html, js, css) gzipped, what dominates loading.
function sizes(dir) {
  let total = 0;
  let code = 0;
  for (const f of files(dir)) {
    const bytes = readFileSync(f);
    total += bytes.length;
    if (['.html', '.js', '.css'].includes(extname(f))) code += gzipSync(bytes).length;
  }
  return { total, code };
}

async function firstRender(browser, dir) {
  const times = [];
  for (let i = 0; i < RUNS; i++) {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    await page.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (url.origin !== ORIGIN) return route.abort();
      const path = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
      try {
        return route.fulfill({ status: 200, contentType: TYPES[extname(path)] ?? 'application/octet-stream', body: readFileSync(join(dir, path)) });
      } catch {
        return route.fulfill({ status: 404, body: '' });
      }
    });
    await page.addInitScript(() => {
      new MutationObserver((records, observer) => {
        const root = document.getElementById('root');
        if (root && root.childNodes.length) {
          window.__firstRender = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await page.goto(ORIGIN + '/');
    await page.waitForFunction(() => window.__firstRender !== undefined);
    times.push(await page.evaluate(() => window.__firstRender));
    await context.close();
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const kb = (n) => (n / 1024).toFixed(1) + ' KiB';

const scratch = mkdtempSync(join(tmpdir(), 'vesk-web-bench-'));
try {
  const appDir = join(scratch, 'app');
  const bareDir = join(scratch, 'bare');
  await buildInto(WEB, appDir);
  await buildInto(join(WEB, 'bench', 'bare'), bareDir);

  const app = sizes(appDir);
  const bare = sizes(bareDir);
  const browser = await chromium.launch({
    executablePath: process.env.VESK_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // One warm-up load each, so that the first measured run does not pay for the browser's start.
  await firstRender(browser, bareDir).catch(() => {});
  const bareMs = await firstRender(browser, bareDir);
  const appMs = await firstRender(browser, appDir);
  await browser.close();

  console.log(`build size, all files:       front end ${kb(app.total)}, bare React page ${kb(bare.total)}`);
  console.log(`build size, code gzipped:    front end ${kb(app.code)}, bare React page ${kb(bare.code)}`);
  console.log(`first render, median of ${RUNS}: front end ${appMs.toFixed(1)} ms, bare React page ${bareMs.toFixed(1)} ms`);
  console.log(`front end / bare React page: code size x${(app.code / bare.code).toFixed(2)}, first render x${(appMs / bareMs).toFixed(2)}`);
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
