// The line under a name field: what the name is for, or what the field's text needs (the
// note of the rule for names, when it has one).
import { MdInfoOutline } from 'react-icons/md';

export const NAME_HINT = 'The name others see when you contact them. You can change it later.';

export function NameHint({ note = null }) {
  if (note) {
    return (
      <p className={note.warn ? 'hint warn' : 'hint'} role={note.warn ? 'alert' : undefined} data-testid="name-note">
        <MdInfoOutline aria-hidden /> {note.text}
      </p>
    );
  }
  return (
    <p className="hint">
      <MdInfoOutline aria-hidden /> {NAME_HINT}
    </p>
  );
}
