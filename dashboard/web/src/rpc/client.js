// The calling end of the front end's RPC: numbers requests, keeps their callbacks by id and
// routes each reply ({ack}, {sig}, {err}, {fin}) to its request. It knows nothing of transport:
// it is given a write function that sends one message object.

export const CANCEL_TIMEOUT_MS = 1500;

export class Client {
  constructor(write) {
    this.write = write;
    this.counter = 0;
    this.requests = new Map();
  }

  request(op, args, cb) {
    const id = ++this.counter;
    const message = { op };
    if (Array.isArray(args)) message.args = args;
    if (cb) {
      message.id = id;
      const context = {
        id,
        cancel: () => this._cancel(id),
        emit: (data) => this.write({ sig: id, data }),
      };
      this.requests.set(id, { cb, context, canceled: false });
    }
    this.write(message);
    return cb ? id : null;
  }

  messageReceived(message) {
    const final = Boolean(message.ack || message.err || message.fin);
    const id = message.ack || message.err || message.sig || message.fin;
    const entry = this.requests.get(id);
    try {
      if (!entry?.cb) return undefined;
      if (message.fin) return entry.cb.call(entry.context, null, null, true);
      if (entry.canceled) {
        console.log('This request is canceled. Not calling the callback.');
        return undefined;
      }
      const error = message.err ? message.data : null;
      return entry.cb.call(entry.context, error, message.data, final);
    } finally {
      if (final) this.requests?.delete(id);
    }
  }

  requestAsync(op, args) {
    return new Promise((resolve, reject) => {
      let settled = false;
      this.request(op, args, (error, data) => {
        if (settled) return;
        settled = true;
        if (error) reject(error);
        else resolve(data ?? null);
      });
    });
  }

  send(name, data) {
    this.write({ push: name, data });
  }

  end(id) {
    this.write({ end: id });
  }

  destroy() {
    this.requests = null;
    this.write = null;
  }

  _cancel(id) {
    const entry = this.requests.get(id);
    if (!entry) throw new Error(`rpc-client: request ${id} is not pending`);
    setTimeout(() => {
      if (this.requests?.has(id)) {
        console.log('rpc-client: timeout, the request has not been removed while it was canceled', id, entry);
      }
    }, CANCEL_TIMEOUT_MS);
    entry.canceled = true;
    this.write({ end: id });
  }
}
