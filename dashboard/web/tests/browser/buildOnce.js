// The browser suite runs over the production build: build dist/ once before the first test.
import { build } from 'vite';
import { fileURLToPath } from 'node:url';

export default async function setup() {
  const root = fileURLToPath(new URL('../..', import.meta.url));
  await build({ root, logLevel: 'warn', configFile: fileURLToPath(new URL('../../vite.config.js', import.meta.url)) });
}
