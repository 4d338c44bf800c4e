// The side-panel column: close-all and back, then only the top panel of the stack.
import { MdArrowBack, MdClose } from 'react-icons/md';
import { useUi } from './stores.js';

export function Aside() {
  const aside = useUi((s) => s.aside);
  const top = aside.stack[aside.stack.length - 1];
  return (
    <aside className="aside" data-testid="aside">
      <section className="aside-bar">
        <button type="button" className="icon-button" title="Close" aria-label="Close" onClick={aside.closeAll}>
          <MdClose />
        </button>
        <button type="button" className="icon-button" title="Back" aria-label="Back" onClick={aside.pop}>
          <MdArrowBack />
        </button>
      </section>
      <section className="aside-content">{top ?? null}</section>
    </aside>
  );
}
