// The line under a name field: what the name is for.
import { MdInfoOutline } from 'react-icons/md';

export const NAME_HINT = 'The name others see when you contact them. You can change it later.';

export function NameHint() {
  return (
    <p className="hint">
      <MdInfoOutline aria-hidden /> {NAME_HINT}
    </p>
  );
}
