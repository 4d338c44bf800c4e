#!/usr/bin/env bash
# Start-up of the desktop program: from exec to the page's first screen past loading
# ("ready" once the backend reports itself ready, the connecting screen before that),
# against the embedded core's own start (exec of vesk-core with the program's options
# until its app socket accepts), in the same run, each five times under a virtual display
# and a private session bus. Prints the medians last.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
if [[ -z "${DISPLAY:-}" ]]; then
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" "$0" "$@"
fi
export BUILD="$build" WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1
exec python3 - <<'PY'
import os, socket, statistics, subprocess, tempfile, time
build = os.environ["BUILD"]
program = os.path.abspath(f"{build}/dashboard/shell/vesk-under-test")
core = os.path.abspath(f"{build}/core/vesk-core")

def env_for(root):
    e = dict(os.environ)
    for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        e.pop(k, None)
    e.update(HOME=f"{root}/home", VESK_SOCKET=f"{root}/core.sock", VESK_NODE_PORT="0", VESK_DHT_PORT="0",
             VESK_BOOTSTRAP="127.0.0.1:9", VESK_DEFAULT_RELAY="127.0.0.1:9", VESK_STUN_HOST="127.0.0.1",
             VESK_KEYSTORE="off")
    return e

def accepts(path):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()

def core_start():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(f"{root}/core", mode=0o700)
        sock = f"{root}/core.sock"
        t0 = time.monotonic()
        p = subprocess.Popen([core, "-t", "inproc", "-t", "unix:" + sock, "-p", "0", "-d", "0", "-r", "-s",
                              "-B", "127.0.0.1:9"], cwd=f"{root}/core", env=env_for(root),
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not accepts(sock):
            if p.poll() is not None:
                raise SystemExit("vesk-core ended")
            time.sleep(0.002)
        took = time.monotonic() - t0
        p.kill(); p.wait()
        return took

def program_start():
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(f"{root}/home")
        t0 = time.monotonic()
        p = subprocess.Popen([program], env=env_for(root), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        screen = None
        for line in p.stderr:
            if line.startswith("[under-test] page"):
                screen = line.split()[2]
                break
        took = time.monotonic() - t0
        p.kill(); p.wait()
        if screen is None:
            raise SystemExit("the program ended before its first screen")
        return took, screen

cores = [core_start() for _ in range(5)]
runs = [program_start() for _ in range(5)]
screens = sorted({s for _, s in runs})
c = statistics.median(cores) * 1000
v = statistics.median(t for t, _ in runs) * 1000
print(f"embedded core alone, exec to app socket accepting: median {c:.0f} ms")
print(f"vesk, exec to the page's first screen ({'/'.join(screens)}): median {v:.0f} ms")
print(f"start-up: vesk {v:.0f} ms vs core alone {c:.0f} ms ({v / c:.1f}x)")
PY
