// Puts a text on the clipboard; its icon turns into a check mark for two seconds. A refused
// write changes nothing.
import { useEffect, useRef, useState } from 'react';
import { MdCheck, MdContentCopy } from 'react-icons/md';

export const COPIED_MS = 2000;

export function CopyButton({ text }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async (event) => {
    event.stopPropagation();
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <button type="button" className="copy-button" title="Copy to clipboard" aria-label="Copy to clipboard" data-testid="copy-button" data-copied={copied ? 'true' : undefined} onClick={copy}>
      {copied ? <MdCheck aria-hidden /> : <MdContentCopy aria-hidden />}
    </button>
  );
}
