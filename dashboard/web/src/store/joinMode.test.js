import { describe, expect, it } from 'vitest';
import { scriptedBackend, testId } from '../../tests/harness/scriptedBackend.js';
import { connectedStore, memoryStorage } from '../../tests/harness/testStore.js';
import { CORE_CLOCK_KEY, formatCountdown, joinWindowRemaining } from './joinModeSlice.js';

// The core's second counter stands at 1000 when the window opens for 600 s.
const openReply = ({ ttl = 600 } = {}) => ({ code: '123456', expires: 1000 + ttl, ttl });

async function store({ session = memoryStorage(), ttl } = {}) {
  const backend = scriptedBackend({ methods: { 'joinWindow.open': () => openReply({ ttl }), 'joinWindow.close': () => true } });
  const t = await connectedStore({ backend, session });
  return { ...t, join: () => t.store.getState().joinMode };
}

const remaining = (t, afterMs) => joinWindowRemaining(t.join(), t.clock.now + afterMs);

describe('join window', () => {
  it('enable sends [uid] without a ttl and [uid, ttl] with one, and keeps the code', async () => {
    const t = await store();
    expect(await t.join().enable(testId(1))).toBe('123456');
    await t.join().enable(testId(1), 120);
    expect(t.backend.callsOf('joinWindow.open').map((c) => c.args.length)).toEqual([1, 2]);
    expect(t.join()).toMatchObject({ activeIdentity: '01'.repeat(32), code: '123456', locked: false });
  });

  it.each([
    ['just opened', 0, '10:00'],
    ['two seconds on', 2000, '9:58'],
    ['at the end', 600_000, '0:00'],
    ['long past the end', 3_600_000, '0:00'],
  ])('the countdown follows the core\'s end: %s', async (_, after, text) => {
    const t = await store();
    await t.join().enable(testId(1));
    expect(formatCountdown(remaining(t, after))).toBe(text);
  });

  it('a window opened with another ttl counts down from that ttl', async () => {
    const t = await store({ ttl: 90 });
    await t.join().enable(testId(1), 90);
    expect(formatCountdown(remaining(t, 0))).toBe('1:30');
  });

  it('after a reload the countdown still ends at the core\'s end, never showing time on an expired window', async () => {
    const session = memoryStorage();
    const before = await store({ session });
    await before.join().enable(testId(1));
    expect(session.get(CORE_CLOCK_KEY)).not.toBeNull();

    // The page reloads 11 minutes later; the core still lists the window (it closes it lazily).
    const after = await store({ session });
    after.clock.now = before.clock.now + 660_000;
    after.backend.state.identities.push({ uid: testId(1), name: 'A', privkey: true, joinMode: true, joinCode: '123456', joinExpires: 1600 });
    after.store.getState().updateIdentity().then(() => after.join().syncFromIdentities());
    await after.flush();
    expect(after.join().activeIdentity).toBe('01'.repeat(32));
    expect(remaining(after, 0)).toBe(0);
  });

  it('without a reading of the core\'s clock the time left is unknown, not invented', async () => {
    const t = await store();
    t.backend.state.identities.push({ uid: testId(1), name: 'A', privkey: true, joinMode: true, joinCode: '654321', joinExpires: 1600 });
    await t.store.getState().updateIdentity();
    t.join().syncFromIdentities();
    expect(t.join().code).toBe('654321');
    expect(remaining(t, 0)).toBeNull();
    expect(formatCountdown(null)).toBe('');
  });

  it('a window the core shows when the page connects (restored after a restart) is open from the start', async () => {
    const backend = scriptedBackend({ identities: [{ uid: testId(1), name: 'A', privkey: true, joinMode: true, joinCode: '654321', joinExpires: 1600 }] });
    const t = await connectedStore({ backend });
    expect(t.store.getState().joinMode).toMatchObject({ activeIdentity: '01'.repeat(32), code: '654321', expires: 1600 });
  });

  it('sync closes the window the core no longer shows; disable reports whether it closed', async () => {
    const t = await store();
    await t.join().enable(testId(1));
    t.join().syncFromIdentities();
    expect(t.join()).toMatchObject({ activeIdentity: null, code: null, openedAt: null });
    expect(await t.join().disable(testId(1))).toBe(true);
  });

  it('a close the backend refuses reports false and keeps the window', async () => {
    const backend = scriptedBackend({ methods: { 'joinWindow.open': () => openReply(), 'joinWindow.close': () => { throw new Error('bad uid'); } } });
    const t = await connectedStore({ backend });
    await t.store.getState().joinMode.enable(testId(1));
    expect(await t.store.getState().joinMode.disable(testId(1))).toBe(false);
    expect(t.store.getState().joinMode.code).toBe('123456');
  });
});
