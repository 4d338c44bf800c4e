// Copies everything the page writes to its console, and its uncaught errors, to the
// backend's standard error through the shell command webui_log. Records made before the
// command is known wait in a buffer of at most 500; the mirror never writes to the console.

export const LEVELS = ['log', 'info', 'warn', 'error', 'debug'];
export const BUFFER_LIMIT = 500;

function textOf(value) {
  if (typeof value === 'string') return value;
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // falls through to the plain form
  }
  return String(value);
}

// Errors become plain records; values JSON cannot write (cycles, big integers) their text.
function plainArg(value) {
  if (value instanceof Error) return { name: value.name, message: value.message, stack: value.stack };
  try {
    JSON.stringify(value);
    return value;
  } catch {
    return String(value);
  }
}

export function mirrorRecord(level, args) {
  const record = { level, msg: textOf(args[0]) };
  if (args.length > 1) record.args = args.slice(1).map(plainArg);
  return record;
}

// loadInvoke: a promise of the shell's command function (invoke(command, payload)).
export function installConsoleMirror({ console: target = console, win = globalThis.window, loadInvoke }) {
  let invoke = null;
  const buffer = [];

  const send = (record) => {
    try {
      Promise.resolve(invoke('webui_log', record)).catch(() => {});
    } catch {
      // a failed send is dropped without a trace
    }
  };

  const hand = (record) => {
    if (invoke) send(record);
    else if (buffer.length < BUFFER_LIMIT) buffer.push(record);
  };

  for (const level of LEVELS) {
    const present = target[level];
    if (present?.__veskMirrored) continue;
    const mirrored = function (...args) {
      hand(mirrorRecord(level, args));
      return present?.apply(target, args);
    };
    mirrored.__veskMirrored = true;
    target[level] = mirrored;
  }

  if (win?.addEventListener && !win.__veskMirrorEvents) {
    win.__veskMirrorEvents = true;
    win.addEventListener('error', (event) => {
      hand({
        level: 'error',
        msg: 'uncaught: ' + event.message,
        args: [{ filename: event.filename, lineno: event.lineno, colno: event.colno, error: plainArg(event.error) }],
      });
    });
    win.addEventListener('unhandledrejection', (event) => {
      hand({ level: 'error', msg: 'unhandledrejection: ' + textOf(event.reason), args: [plainArg(event.reason)] });
    });
  }

  Promise.resolve(loadInvoke?.()).then(
    (fn) => {
      if (typeof fn !== 'function') return;
      invoke = fn;
      for (const record of buffer.splice(0)) send(record);
    },
    () => {},
  );
}
