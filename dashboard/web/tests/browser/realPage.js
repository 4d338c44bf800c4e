// What the real-backend suites do on a page: backend calls through the page's own link, and
// screenshots of the open page in both schemes, kept as artifacts.
import { expect } from 'vitest';
import { writeFileSync } from 'node:fs';
import { artifactPath } from './browser.js';
import { imageContent } from './app.js';

// A backend call through the page's own link: [error, data].
export function call(page, kind, op, args) {
  return page.evaluate(
    async ({ kind, op, args }) => {
      const rpc = window.__vesk.dashboard.getState().rpc;
      const revive = (v) =>
        Array.isArray(v) ? v.map(revive) : v && v.__id ? new Uint8Array(v.__id) : v && typeof v === 'object' ? Object.fromEntries(Object.entries(v).map(([k, x]) => [k, revive(x)])) : v;
      const [error, data] = await rpc[kind](op, args.map(revive));
      // Bytes and ids leave the page as { __bytes: [...] }.
      return JSON.parse(
        JSON.stringify([error, data], function (k, v) {
          const original = this[k];
          const bytes = original instanceof Uint8Array ? original : original?.bytes instanceof Uint8Array ? original.bytes : null;
          return bytes ? { __bytes: Array.from(bytes) } : v;
        }),
      );
    },
    { kind, op, args },
  );
}

// Both schemes of the page that is open, kept as artifacts; each must hold content.
export async function screenshots(page, name) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    // The scheme's colours fade in (the controls' colour transitions): the picture is taken
    // once they have ended.
    await page.evaluate(async () => {
      await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
      await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {})));
    });
    const png = await page.screenshot();
    writeFileSync(artifactPath(`real-${name}-${scheme}.png`), png);
    const content = await imageContent(page, png);
    expect(content.differing, `${name} in ${scheme}`).toBeGreaterThan(0.005);
    expect(content.colours).toBeGreaterThan(8);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}
