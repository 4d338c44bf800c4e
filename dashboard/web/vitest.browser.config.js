// The browser suite: Chromium (Debian's) driven headless over the production build.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  esbuild: { jsx: 'automatic' },
  test: {
    include: ['tests/browser/**/*.test.js'],
    environment: 'node',
    globalSetup: ['tests/browser/buildOnce.js'],
    testTimeout: 90000,
    // A poll waits on the page and the scripted backend, which a loaded machine makes slow.
    expect: { poll: { timeout: 20000 } },
    hookTimeout: 60000,
    maxWorkers: 2,
    minWorkers: 1,
  },
});
