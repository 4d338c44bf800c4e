import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createUiStore, ONBOARDED_KEY } from './uiStore.js';
import { actionAttributes, actionInfo, actionRegistry } from './actionRegistry.js';
import { memoryStorage } from '../../tests/harness/testStore.js';

function ui(stored = {}) {
  const storage = memoryStorage(stored);
  const applied = [];
  const store = createUiStore({ storage, theme: { stored: () => 'dark', apply: (t) => applied.push(t), save: (t) => storage.set('theme', t) } });
  return { store, storage, applied, s: () => store.getState() };
}

describe('modal stack', () => {
  it('closeTag removes every dialog with the tag, wherever it sits, and keeps the others in order', () => {
    const { s } = ui();
    s().modal.open('a', { tag: 'add-contact' });
    s().modal.open('b');
    s().modal.open('c', { tag: 'add-contact' });
    s().modal.open('d', { tag: 'join-code' });
    s().modal.closeTag('add-contact');
    expect(s().modal.stack.map((e) => [e.id, e.node])).toEqual([
      [2, 'b'],
      [4, 'd'],
    ]);
    expect(s().modal.show).toBe(true);
  });

  it('popping the last entry hides it; a new one shows again with the next id', () => {
    const { s } = ui();
    s().modal.open('a');
    s().modal.pop();
    expect(s().modal.show).toBe(false);
    s().modal.open('b');
    expect(s().modal).toMatchObject({ show: true, stack: [{ id: 2, node: 'b' }] });
  });

  it('dismiss pops the top entry and calls its onDismiss once; pop and closeTag call nothing', () => {
    const { s } = ui();
    const dismissed = [];
    s().modal.open('a', { tag: 'admin-request', onDismiss: () => dismissed.push('a') });
    s().modal.open('b', { onDismiss: () => dismissed.push('b') });
    s().modal.pop();
    s().modal.dismiss();
    expect(dismissed).toEqual(['a']);
    expect(s().modal.stack).toEqual([]);
    s().modal.open('c', { tag: 't', onDismiss: () => dismissed.push('c') });
    s().modal.closeTag('t');
    s().modal.dismiss();
    expect(dismissed).toEqual(['a']);
  });
});

describe('toasts', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ['success', (t) => t.success('saved'), 3000],
    ['info', (t) => t.show('note'), 5000],
    ['error', (t) => t.error('failed', { code: 1 }), 8000],
  ])('%s leaves after %#', (type, add, ms) => {
    const { s } = ui();
    add(s().toast);
    expect(s().toast.items[0].type).toBe(type);
    vi.advanceTimersByTime(ms - 1);
    expect(s().toast.items.length).toBe(1);
    vi.advanceTimersByTime(1);
    expect(s().toast.items.length).toBe(0);
  });

  it('three quick successes leave 3 s after each was added; dismissing a gone toast does nothing', () => {
    const { s } = ui();
    for (const offset of [0, 500, 500]) {
      vi.advanceTimersByTime(offset);
      s().toast.success('x');
    }
    vi.advanceTimersByTime(2000);
    expect(s().toast.items.map((t) => t.id)).toEqual([2, 3]);
    vi.advanceTimersByTime(500);
    expect(s().toast.items.map((t) => t.id)).toEqual([3]);
    s().toast.dismiss(1);
    vi.advanceTimersByTime(500);
    expect(s().toast.items).toEqual([]);
  });

  it.each([
    [0, true],
    [false, true],
    [undefined, false],
  ])('details %o offer Details: %s', (details, offered) => {
    const { s } = ui();
    s().toast.show('m', 'info', details);
    expect('details' in s().toast.items[0]).toBe(offered);
  });
});

describe('confirm', () => {
  it('resolves with the answer, fills in the defaults, and a newer question answers the older no', async () => {
    const { s } = ui();
    const first = s().confirm.show({ title: 'Remove?' });
    expect(s().confirm.current).toMatchObject({ title: 'Remove?', confirmText: 'Confirm', cancelText: 'Cancel', danger: false });
    const second = s().confirm.show({ title: 'Purge?', danger: true });
    await expect(first).resolves.toBe(false);
    s().confirm._resolve(true);
    await expect(second).resolves.toBe(true);
    expect(s().confirm.current).toBeNull();
  });
});

describe('onboarding, theme and panels', () => {
  it('stores completion and forgets it on reset', () => {
    const { s, storage } = ui({ [ONBOARDED_KEY]: 'true' });
    expect(s().onboarding.isCompleted).toBe(true);
    s().onboarding.markIdentityCreated();
    s().onboarding.reset();
    expect(s().onboarding).toMatchObject({ isCompleted: false, justCreatedIdentity: false });
    expect(storage.get(ONBOARDED_KEY)).toBeNull();
    s().onboarding.completeOnboarding();
    expect(storage.get(ONBOARDED_KEY)).toBe('true');
  });

  it('applies the stored theme at once and saves a new one', () => {
    const { s, applied, storage } = ui();
    expect(applied).toEqual(['dark']);
    s().theme.set('system');
    expect(applied).toEqual(['dark', 'system']);
    expect(storage.get('theme')).toBe('system');
  });

  it('the aside shows while panels remain', () => {
    const { s } = ui();
    s().aside.push('a');
    s().aside.push('b');
    s().aside.pop();
    expect(s().aside).toMatchObject({ show: true, stack: ['a'] });
    s().aside.closeAll();
    expect(s().aside).toMatchObject({ show: false, stack: [] });
  });
});

describe('action registry', () => {
  it('gives every entry its own id', () => {
    expect(new Set(actionRegistry.map((a) => a.id)).size).toBe(actionRegistry.length);
  });

  it.each([
    ['nav.people', { 'data-action': 'nav.people', 'data-testid': 'nav-people', 'aria-label': 'People', title: 'View contacts and friend requests' }],
    ['identity.requestIntroduction', { 'data-action': 'identity.requestIntroduction', 'data-testid': 'identity-requestIntroduction', 'aria-label': 'RequestIntroduction identity' }],
  ])('%s', (id, attrs) => {
    expect(actionAttributes(id)).toEqual(attrs);
  });

  it('names an unknown id from its parts', () => {
    expect(actionInfo('a.b.cDe').label).toBe('CDe a b');
  });
});
