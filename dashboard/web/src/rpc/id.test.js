import { describe, expect, it } from 'vitest';
import { Id, sameId, toBytes, toHex, toIds } from './id.js';

const bytes = (n, fill) => new Uint8Array(n).fill(fill);

describe('Id', () => {
  it.each([
    ['0a0B', [10, 11]],
    ['abc', [171, 12]],
    ['', []],
  ])('fromHex(%j) reads pairs from the start', (text, expected) => {
    expect([...Id.fromHex(text).bytes]).toEqual(expected);
  });

  it('gives lowercase hex, its JSON form and a short form', () => {
    const id = new Id(bytes(32, 0xab));
    expect(id.toString()).toBe('ab'.repeat(32));
    expect(JSON.stringify({ id })).toBe(`{"id":"${'ab'.repeat(32)}"}`);
    expect(id.short()).toBe('abababab');
    expect(id.short(4)).toBe('abab');
  });

  it.each([
    ['an id of the same bytes', new Id(bytes(32, 1)), true],
    ['a byte array of the same bytes', bytes(32, 1), true],
    ['other bytes', bytes(32, 2), false],
    ['a shorter array', bytes(31, 1), false],
    ['null', null, false],
    ['undefined', undefined, false],
  ])('equals %s: %s', (_, other, expected) => {
    expect(new Id(bytes(32, 1)).equals(other)).toBe(expected);
  });

  it('from() keeps an id and wraps bytes', () => {
    const id = new Id(bytes(32, 1));
    expect(Id.from(id)).toBe(id);
    expect(Id.from(bytes(2, 3))).toBeInstanceOf(Id);
  });
});

describe('toHex and sameId', () => {
  it.each([
    [undefined, undefined],
    ['already text', 'already text'],
    [new Id(new Uint8Array([1, 255])), '01ff'],
    [new Uint8Array([0, 16]), '0010'],
    [[10, 11], '0a0b'],
  ])('toHex(%o) = %o', (value, expected) => {
    expect(toHex(value)).toBe(expected);
  });

  it.each([
    [new Id(bytes(32, 1)), bytes(32, 1), true],
    [bytes(32, 1), new Id(bytes(32, 1)), true],
    [bytes(32, 1), bytes(32, 2), false],
    [bytes(3, 1), bytes(4, 1), false],
  ])('sameId compares bytes (%#)', (a, b, expected) => {
    expect(sameId(a, b)).toBe(expected);
  });

  it.each([[null], ['ab'.repeat(32)]])('sameId throws for a side that is %o', (side) => {
    expect(() => sameId(bytes(32, 1), side)).toThrow();
  });
});

describe('toIds on reply data', () => {
  it('turns every 32-byte string into an id, at any key or depth, and leaves other bytes', () => {
    const out = toIds({ uid: bytes(32, 1), luid: bytes(32, 2), sign: bytes(64, 3), roots: [bytes(32, 4), bytes(32, 5)], deep: { x: [{ y: bytes(32, 6) }] } });
    expect(out.uid).toBeInstanceOf(Id);
    expect(out.luid).toBeInstanceOf(Id);
    expect(out.sign).toBeInstanceOf(Uint8Array);
    expect(out.roots.every((r) => r instanceof Id)).toBe(true);
    expect(out.deep.x[0].y.toString()).toBe('06'.repeat(32));
  });

  it.each([
    ['null', null, null],
    ['undefined', undefined, undefined],
    ['a number', 5, 5],
    ['text', 'x', 'x'],
    ['a map with integer keys becomes an empty object', new Map([[1, 'a']]), {}],
  ])('%s', (_, value, expected) => {
    expect(toIds(value)).toEqual(expected);
  });
});

describe('toBytes on request arguments', () => {
  it('sends ids as bytes, drops undefined members and keeps undefined elements', () => {
    const id = new Id(bytes(32, 7));
    const out = toBytes({ a: id, b: undefined, c: [id, undefined], d: bytes(3, 1), e: null });
    expect(out).toEqual({ a: id.bytes, c: [id.bytes, undefined], d: bytes(3, 1), e: null });
    expect('b' in out).toBe(false);
    expect(out.a).toBe(id.bytes);
  });
});
