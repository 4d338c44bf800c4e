// The browser suite runs over the production build: build dist/ once before the first test.
// The test runner sets NODE_ENV to "test", which would give the page React's development
// build; the program embeds the production one, so that is what the suite builds.
import { build } from 'vite';
import { fileURLToPath } from 'node:url';

export default async function setup() {
  const root = fileURLToPath(new URL('../..', import.meta.url));
  const saved = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    await build({ root, logLevel: 'warn', configFile: fileURLToPath(new URL('../../vite.config.js', import.meta.url)) });
  } finally {
    if (saved === undefined) delete process.env.NODE_ENV;
    else process.env.NODE_ENV = saved;
  }
}
