// The real backend for the browser suite: the program's backend without its window
// (vesk-test-bridge: its own embedded core, ds.db and rendered.db in a temporary folder) and
// the bridge's three commands carried over a socket this process opens as the program's file
// descriptor 3. attachShell (tests/browser/shellBridge.js) forwards the page's rpc_init, rpc_send
// and webui_log to it unchanged and delivers every channel message as the program sent it.
//
// The program is found through VESK_TEST_BRIDGE, else in the build folder (VESK_BUILD_DIR, else
// the checkout's build/) under dashboard/shell/; the suite's set-up (buildPrograms) builds it
// there first, or fails saying why. The cores of one test file announce and hear local
// discovery on a UDP port of their own: they find each other, never another node on the
// machine (another run's included).
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { createSocket } from 'node:dgram';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';

const CHECKOUT = fileURLToPath(new URL('../../../..', import.meta.url));

export function buildDir() {
  return resolve(process.env.VESK_BUILD_DIR || join(CHECKOUT, 'build'));
}

const bridgePath = () => process.env.VESK_TEST_BRIDGE || join(buildDir(), 'dashboard/shell/vesk-test-bridge');
const relayPath = () => process.env.VESK_TEST_RELAY || join(buildDir(), 'tools/relay/vesk-test-relay');

// The bridge program, or null when it (or the test relay built with it) is not there.
export function bridgeBinary() {
  return existsSync(bridgePath()) && relayBinary() ? bridgePath() : null;
}

export function relayBinary() {
  return existsSync(relayPath()) ? relayPath() : null;
}

// Builds the two programs in the build folder (configuring it first when it has never been),
// as the real-backend suites need them; programs named by VESK_TEST_BRIDGE and
// VESK_TEST_RELAY are taken as they are. Throws with the reason when they cannot be had.
export function buildPrograms({ log = () => {} } = {}) {
  if (process.env.VESK_TEST_BRIDGE || process.env.VESK_TEST_RELAY) {
    const missing = [bridgePath(), relayPath()].filter((p) => !existsSync(p));
    if (missing.length) throw new Error(`the real-backend browser tests need ${missing.join(' and ')}, which is not there`);
    return;
  }
  const dir = buildDir();
  const run = (args) => {
    log(`cmake ${args.join(' ')}`);
    const r = spawnSync('cmake', args, { cwd: CHECKOUT, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    if (r.error) throw new Error(`the real-backend browser tests need vesk-test-bridge and vesk-test-relay; cmake could not run: ${r.error.message}`);
    if (r.status !== 0) {
      const output = `${r.stdout}\n${r.stderr}`.trim().split('\n').slice(-30).join('\n');
      throw new Error(`building vesk-test-bridge and vesk-test-relay in ${dir} failed (cmake ${args.join(' ')}):\n${output}`);
    }
  };
  if (!existsSync(join(dir, 'CMakeCache.txt'))) run(['-S', CHECKOUT, '-B', dir, '-G', 'Ninja']);
  const jobs = process.env.JOBS ? ['-j', process.env.JOBS] : [];
  run(['--build', dir, ...jobs, '--target', 'vesk-test-bridge', 'vesk-test-relay']);
  if (!bridgeBinary()) throw new Error(`the build in ${dir} made no ${bridgePath()} or ${relayPath()}`);
}

// The suite's local discovery port: a UDP port the system gave out, held (shared, as the cores
// bind it too) so that it is given to no one else while the suite runs.
let discovery = null;
async function discoveryPort() {
  if (!discovery) {
    discovery = new Promise((ok, fail) => {
      const socket = createSocket({ type: 'udp4', reuseAddr: true });
      socket.on('error', fail);
      socket.bind(0, '0.0.0.0', () => {
        socket.unref();
        ok(socket.address().port);
      });
    });
  }
  return discovery;
}

// A network of the tests' own: a network namespace with its loopback and a veth pair, one end
// addressed, so that the local-discovery broadcasts of the backends started in it reach each
// other and nothing they send leaves this machine. Null where the system does not allow it
// (it takes root and ip); the suites that need it are then skipped.
export function privateNetwork() {
  const name = `vweb${process.pid % 100000}`;
  const ip = (...args) => execFileSync('ip', args, { stdio: 'ignore' });
  try {
    ip('netns', 'add', name);
  } catch {
    return null;
  }
  try {
    ip('-n', name, 'link', 'set', 'lo', 'up');
    ip('-n', name, 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1');
    ip('-n', name, 'addr', 'add', '10.214.0.1/24', 'brd', '+', 'dev', 'v0');
    ip('-n', name, 'link', 'set', 'v0', 'up');
    ip('-n', name, 'link', 'set', 'v1', 'up');
    ip('-n', name, 'route', 'add', 'default', 'dev', 'v0');
  } catch {
    ip('netns', 'del', name);
    return null;
  }
  return {
    name,
    // The program and its arguments as run inside the network.
    command: (binary, args = []) => ['ip', ['netns', 'exec', name, binary, ...args]],
    remove: () => ip('netns', 'del', name),
  };
}

const commandIn = (network, binary, args) => (network ? network.command(binary, args) : [binary, args]);

// The test relay on a loopback port of its own: the cores' hosts get their relay transport
// from it, which is what an invite carries. Resolves to { address, output, stop }.
export async function startTestRelay({ network = null } = {}) {
  const binary = relayBinary();
  if (!binary) throw new Error(MISSING_BRIDGE);
  const child = spawn(...commandIn(network, binary, ['-p', '0']), { stdio: ['pipe', 'pipe', 'pipe'] });
  const output = [];
  const port = await new Promise((ok, fail) => {
    const onLine = (line) => {
      output.push(line);
      if (output.length > 2000) output.shift();
      const m = /^Relay listening on port (\d+)/.exec(line);
      if (m) ok(Number(m[1]));
    };
    createInterface({ input: child.stdout }).on('line', onLine);
    createInterface({ input: child.stderr }).on('line', onLine);
    child.on('exit', (code) => fail(new Error(`the test relay ended (${code}): ${output.join('\n')}`)));
  });
  return {
    address: `127.0.0.1:${port}`,
    output,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const ended = new Promise((ok) => child.once('exit', ok));
      child.kill('SIGKILL');
      await ended;
    },
  };
}

export const MISSING_BRIDGE =
  'vesk-test-bridge or vesk-test-relay is not built: the browser suite\'s set-up builds them (or set VESK_TEST_BRIDGE and VESK_TEST_RELAY)';

// A TCP port and a UDP port the system gave out just now (bound on port 0 and read back).
async function freeTcpPort() {
  const server = createServer();
  await new Promise((ok, fail) => server.listen(0, '127.0.0.1', ok).on('error', fail));
  const { port } = server.address();
  await new Promise((ok) => server.close(ok));
  return port;
}
async function freeUdpPort() {
  const socket = createSocket('udp4');
  await new Promise((ok, fail) => socket.bind(0, '127.0.0.1', ok).on('error', fail));
  const { port } = socket.address();
  await new Promise((ok) => socket.close(ok));
  return port;
}

// Starts one backend in a fresh folder, or again in the folder of one that stopped with
// { keep: true } (inside network when given); resolves once its setup is done. name labels its log.
export async function startRealBackend({ name = 'backend', env = {}, dir: earlier, network = null } = {}) {
  const binary = bridgeBinary();
  if (!binary) throw new Error(MISSING_BRIDGE);
  const dir = earlier ?? mkdtempSync(join(tmpdir(), `vesk-web-${name}-`));
  if (!earlier) for (const sub of ['home', 'data', 'config']) mkdirSync(join(dir, sub), { mode: 0o700 });
  const nodePort = await freeTcpPort();
  const dhtPort = await freeUdpPort();
  const nearbyPort = await discoveryPort();
  const child = spawn(...commandIn(network, binary, []), {
    cwd: dir,
    stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
    env: {
      PATH: process.env.PATH,
      HOME: join(dir, 'home'),
      VESK_SOCKET: join(dir, 'home', 'core.sock'),
      XDG_DATA_HOME: join(dir, 'data'),
      XDG_CONFIG_HOME: join(dir, 'config'),
      VESK_NODE_PORT: String(nodePort),
      VESK_DHT_PORT: String(dhtPort),
      VESK_NEARBY_PORT: String(nearbyPort),
      VESK_STUN_HOST: 'stun.test.invalid',
      // No relay unless the test starts one: this address refuses at once.
      VESK_DEFAULT_RELAY: '127.0.0.1:9',
      ...env,
    },
  });
  const output = []; // the program's standard output and error, for failure messages
  const keep = (stream) => createInterface({ input: stream }).on('line', (l) => {
    output.push(l);
    if (output.length > 2000) output.shift();
  });
  keep(child.stdout);
  keep(child.stderr);

  const link = child.stdio[3];
  let next = 1;
  const waiting = new Map(); // command number -> { ok, fail }
  let onMessage = () => {};
  let exited = null;
  let readyResolve, readyReject;
  const ready = new Promise((ok, fail) => {
    readyResolve = ok;
    readyReject = fail;
  });
  const failAll = (why) => {
    readyReject(why);
    for (const { fail } of waiting.values()) fail(why);
    waiting.clear();
  };
  let stopping = false;
  child.on('exit', (code, signal) => {
    exited = { code, signal };
    const why = `${name} ended (${signal ?? code}):\n${output.slice(-40).join('\n')}`;
    // A program that ends on its own leaves the page waiting for answers that never come,
    // so the test fails on a timeout: its last output goes to the log to say why.
    if (!stopping) console.error(`${why}\n(${name} ended while a test was using it)`);
    failAll(new Error(why));
  });
  // The link breaks when the program ends: the exit above reports that.
  link.on('error', () => {});
  createInterface({ input: link }).on('line', (line) => {
    const space = line.indexOf(' ');
    const word = space < 0 ? line : line.slice(0, space);
    const rest = space < 0 ? '' : line.slice(space + 1);
    if (word === 'msg') return onMessage(new Uint8Array(Buffer.from(rest, 'base64')));
    if (word === 'ready') return readyResolve();
    if (word === 'fatal') return readyReject(new Error(`${name} failed to start: ${rest}`));
    const [n, ...text] = rest.split(' ');
    const entry = waiting.get(Number(n));
    if (!entry) return;
    waiting.delete(Number(n));
    if (word === 'ok') entry.ok(null);
    else entry.fail(new Error(text.join(' ')));
  });

  const command = (cmd, arg) => {
    if (exited) return Promise.reject(new Error(`${name} has ended`));
    const n = next++;
    return new Promise((ok, fail) => {
      waiting.set(n, { ok, fail });
      link.write(arg === undefined ? `${n} ${cmd}\n` : `${n} ${cmd} ${arg}\n`);
    });
  };

  await ready;
  return {
    name,
    dir,
    nodePort,
    output,
    // The page's three commands; deliver receives each channel message's bytes.
    init(deliver) {
      onMessage = deliver;
      return command('init');
    },
    send: (bytes) => command('send', Buffer.from(bytes).toString('base64')),
    log: (payload) => command('log', Buffer.from(JSON.stringify(payload)).toString('base64')),
    // Ends the program; its folder goes too unless keep is set (for a start again in it).
    async stop({ keep = false } = {}) {
      if (!exited) {
        stopping = true;
        const ended = new Promise((ok) => child.once('exit', ok));
        child.kill('SIGKILL');
        await ended;
      }
      if (!keep) rmSync(dir, { recursive: true, force: true });
    },
  };
}
