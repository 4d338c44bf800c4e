import { describe, expect, it } from 'vitest';
import { platformMarks } from './platform.js';

describe('platform marks', () => {
  it.each([
    ['Mozilla/5.0 (Linux; Android 14) Chrome/120', 'Linux armv8', {}],
    ['Mozilla/5.0 (iPad; CPU OS 17_0)', 'MacIntel', {}],
    ['Mozilla/5.0 (Macintosh) Chrome/120', 'MacIntel', { desktop: 'true', platform: 'darwin' }],
    ['Mozilla/5.0 (X11; Linux x86_64) Chrome/120', 'Linux x86_64', { desktop: 'true', platform: 'linux' }],
    ['Mozilla/5.0 (Windows NT 10.0) Chrome/120', 'Win32', { desktop: 'true', platform: 'win32' }],
    ['Mozilla/5.0', '', { desktop: 'true', platform: 'win32' }],
  ])('%s on %s', (ua, platform, marks) => {
    expect(platformMarks(ua, platform)).toEqual(marks);
  });
});
