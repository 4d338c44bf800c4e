// The front end's one link to the backend: a Client whose messages travel as CBOR over the
// shell's commands (rpc_init once with a message channel, rpc_send per message). Replies are
// mapped to id objects; request arguments back to bytes.
import { encode, decode } from 'cbor2';
import { Client } from './client.js';
import { toBytes, toIds } from './id.js';
import { shellApi } from '../shell/shellApi.js';

export const NOT_CONNECTED = { code: 7, msg: "We're not connected yet." };

function debugSwitch(name) {
  try {
    return Boolean(globalThis.localStorage?.getItem(name));
  } catch {
    return false;
  }
}

export class RpcService {
  constructor(getShell = shellApi) {
    this.getShell = getShell;
    this.client = null;
    this.ready = false;
    this.connecting = false;
    this.destroyed = false;
    this.linked = false;
  }

  async connect() {
    if (this.destroyed) throw new Error('RpcService has been destroyed');
    if (this.connecting) throw new Error('Connection already in progress');
    this.connecting = true;

    const shell = this.getShell();
    const channel = new shell.Channel();
    this.client = new Client((message) => {
      if (debugSwitch('rpc')) console.log('> rpc frame:', message);
      // The answer of rpc_send is not awaited: a refusal stays an unhandled rejection, which
      // the console mirror reports.
      shell.invoke('rpc_send', encode(message));
    });
    channel.onmessage = (buffer) => {
      try {
        const message = decode(new Uint8Array(buffer));
        if (debugSwitch('rpc')) console.log('< rpc frame:', message);
        this.client.messageReceived(message);
      } catch (error) {
        console.error('rpc: could not handle a frame from the backend:', error);
      }
    };
    await shell.invoke('rpc_init', { channel });

    this.ready = true;
    this.linked = true;
    this.connecting = false;
  }

  destroy() {
    this.destroyed = true;
    this.ready = false;
    this.connecting = false;
    this.client?.destroy();
  }

  // [null, data] or [error, error]; before the link stands [NOT_CONNECTED] without sending.
  async request(op, args) {
    if (!this.linked) return [NOT_CONNECTED];
    return new Promise((resolve) => {
      let settled = false;
      this.client.request(op, toBytes(args), (error, data) => {
        if (settled) return;
        settled = true;
        if (error) {
          resolve([error, error]);
          return;
        }
        if (debugSwitch('debug')) console.log(op, '> ', data);
        resolve([null, toIds(data)]);
      });
    });
  }

  requestCallback(op, args, callback) {
    if (!this.client || !callback) return 0;
    return this.client.request(op, toBytes(args), callback);
  }

  async vesk(operation, args = []) {
    const [error, data] = await this.request('vesk', [operation, args]);
    if (error) {
      console.log('Error:', error);
      return [error];
    }
    return [null, data];
  }
}
