// The one focus trap every dialog of the page uses: while a dialog is open, Tab and
// Shift+Tab go round its own controls and Escape closes it, wherever the focus was left (on
// the page behind a dialog shown without a modal backdrop, or nowhere after the pressed
// button disabled itself). Of several open dialogs the one opened last holds the keyboard.
// A key an inner control already handled (default prevented) is left to it.
import { useEffect, useRef } from 'react';

const open = []; // { root: ref, escape: ref to the close function }, oldest first

const TABBABLE = 'a[href], area[href], button, input, select, textarea, iframe, summary, [tabindex], [contenteditable="true"]';

// The controls of root that Tab reaches, in document order.
export function tabbables(root) {
  return [...root.querySelectorAll(TABBABLE)].filter(
    (el) => !el.disabled && el.tabIndex >= 0 && !el.closest('[inert]') && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden',
  );
}

function onKeyDown(event) {
  const top = open.at(-1);
  const root = top?.root.current;
  if (!root || event.defaultPrevented) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    event.stopPropagation();
    top.escape.current?.();
    return;
  }
  if (event.key !== 'Tab') return;
  const controls = tabbables(root);
  const active = document.activeElement;
  const inside = root.contains(active);
  event.preventDefault();
  if (!controls.length) {
    root.focus();
    return;
  }
  const at = controls.indexOf(active);
  let next;
  if (!inside || at < 0) next = event.shiftKey ? controls.at(-1) : controls[0];
  else next = controls[(at + (event.shiftKey ? controls.length - 1 : 1)) % controls.length];
  next.focus();
}

// Holds the keyboard for the dialog element in root while isOpen; onEscape closes it.
export function useDialogFocus(root, isOpen, onEscape) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    if (!isOpen) return undefined;
    const entry = { root, escape };
    open.push(entry);
    if (open.length === 1) document.addEventListener('keydown', onKeyDown);
    return () => {
      open.splice(open.indexOf(entry), 1);
      if (!open.length) document.removeEventListener('keydown', onKeyDown);
    };
  }, [root, isOpen]);
}
