// The browser suite runs over the production build: build dist/ once before the first test.
// The test runner sets NODE_ENV to "test", which would give the page React's development
// build; the program embeds the production one, so that is what the suite builds. Then the
// programs the real-backend tests start (the program's backend and the test relay), built
// with the C++ tree: the suite fails here, saying why, when they cannot be built.
import { build } from 'vite';
import { fileURLToPath } from 'node:url';
import { buildPrograms } from '../harness/realBackend.js';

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
  buildPrograms({ log: (line) => console.log(`browser suite set-up: ${line}`) });
}
