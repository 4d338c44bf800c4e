#!/usr/bin/env bash
# Memory of the desktop program as a user runs it: the proportional set size (PSS, from
# /proc/<pid>/smaps_rollup) of the program and of the web engine's processes it starts,
# idle after start (the page's first screen, then a quiet moment) and again after the page
# has visited every view and settings tab, under a virtual display and a private session
# bus: once with the web engine's own renderer (as on a desktop, and under `xvfb-run make
# run`), once as `make run` starts it without a display (WEBKIT_DISABLE_DMABUF_RENDERER=1).
# Prints each process, then the totals against the 250 MB goal.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
if [[ -z "${DISPLAY:-}" ]]; then
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x900x24" "$0" "$@"
fi
export BUILD="$build"
exec python3 - <<'PY'
import base64, json, os, select, subprocess, tempfile, time
build = os.environ["BUILD"]
program = os.path.abspath(f"{build}/dashboard/shell/vesk-under-test")
GOAL_MB = 250
QUIET_S = 10  # the quiet moment before each reading: the page's start-up work is over

def env_for(root, extra):
    e = dict(os.environ)
    for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "WEBKIT_DISABLE_DMABUF_RENDERER"):
        e.pop(k, None)
    e.update(extra)
    e.update(HOME=f"{root}/home", VESK_SOCKET=f"{root}/core.sock", VESK_NODE_PORT="0", VESK_DHT_PORT="0",
             VESK_BOOTSTRAP="127.0.0.1:9", VESK_DEFAULT_RELAY="127.0.0.1:9",
             VESK_STUN_HOST="127.0.0.1", VESK_KEYSTORE="off")
    return e

def children():
    out = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        out.setdefault(ppid, []).append(int(d))
    return out

def family(pid):
    kids = children()
    todo, seen = [pid], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo.extend(kids.get(p, []))
    return seen

def reading(pid):
    rows = []
    for p in family(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            fields = {}
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    parts = line.split()
                    if len(parts) >= 3 and parts[-1] == "kB":
                        fields[parts[0].rstrip(":")] = int(parts[1])
        except OSError:
            continue
        rows.append((name, p, fields.get("Pss", 0) / 1024, fields.get("Rss", 0) / 1024))
    return rows

class Program:
    def __init__(self, root, extra):
        self.p = subprocess.Popen([program], env=env_for(root, extra), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True, bufsize=1)
        self.n = 0

    def line_starting(self, prefix, limit_s=120):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.p.stderr], [], [], 1)
            if not ready:
                continue
            line = self.p.stderr.readline()
            if not line:
                raise SystemExit("the program ended: " + str(self.p.wait()))
            if line.startswith(prefix):
                return line[len(prefix):].rstrip("\n")
        raise SystemExit(f"no line {prefix!r} within {limit_s} s")

    def run(self, body):
        self.n += 1
        self.p.stdin.write(f"{self.n} {base64.b64encode(body.encode()).decode()}\n")
        self.p.stdin.flush()
        answer = self.line_starting(f"[under-test] result {self.n} ")
        if answer.startswith("error "):
            raise SystemExit(f"the page: {answer} in {body}")
        return json.loads(answer)

# Every view of the main screen, the people view's dialogs and panel (the invite and join
# codes drawn), and every settings tab with developer mode on, each drawn once.
VISIT = """
const { dashboard, ui } = window.__vesk;
const frame = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
const until = async (selector) => {
  for (let i = 0; i < 400 && !document.querySelector(selector); i++) await new Promise((ok) => setTimeout(ok, 25));
  return document.querySelector(selector);
};
const click = async (selector) => {
  const el = await until(selector);
  if (!el) throw new Error('no ' + selector);
  el.click();
  await frame();
};
if (!dashboard.getState().identity) await dashboard.getState().createIdentity('Bench');
ui.getState().onboarding.completeOnboarding();
const seen = [];
ui.getState().setView('people');
await until('[data-testid^=identity-card-]');
seen.push('people');
for (const [button, shown] of [['card-add-contact', 'add-contact'], ['card-add-device', 'bundle-qr-code']]) {
  await click(`[data-testid=${button}]`);
  await until(`[data-testid=${shown}]`);
  await frame();
  ui.getState().modal.closeAll();
  await frame();
  seen.push(button);
}
await click('[data-testid^=identity-card-]');
await frame();
ui.getState().aside.closeAll();
seen.push('identity-panel');
ui.getState().setView('apps');
await frame();
seen.push('apps');
ui.getState().setView('settings');
await click('[data-testid=general-tab]');
const dev = await until('[data-testid=dev-mode-toggle]');
if (!dev.checked) dev.click();
await frame();
for (const tab of ['connections', 'general', 'ice', 'relay', 'dht', 'schema']) {
  await click(`[data-testid=${tab}-tab]`);
  await frame();
  seen.push(tab);
}
ui.getState().setView('people');
await frame();
return seen;
"""

def show(title, rows):
    print(title)
    for name, p, pss, rss in sorted(rows, key=lambda r: -r[2]):
        print(f"  {name:<24} pid {p:<8} PSS {pss:7.1f} MB  RSS {rss:7.1f} MB")
    pss = sum(r[2] for r in rows)
    rss = sum(r[3] for r in rows)
    print(f"  {'total':<33} PSS {pss:7.1f} MB  RSS {rss:7.1f} MB")
    return pss, rss

def measure(title, extra):
    print(f"== {title}")
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(f"{root}/home")
        vesk = Program(root, extra)
        try:
            vesk.line_starting("[under-test] page ready")
            time.sleep(QUIET_S)
            idle = show("idle after start:", reading(vesk.p.pid))
            visited = vesk.run(VISIT)
            time.sleep(QUIET_S)
            used = show(f"after visiting {', '.join(visited)}:", reading(vesk.p.pid))
        finally:
            vesk.p.kill()
            vesk.p.wait()
    return idle, used

runs = [("the web engine's own renderer", measure("the web engine's own renderer", {})),
        ("make run without a display", measure("as make run starts it without a display",
                                               {"WEBKIT_DISABLE_DMABUF_RENDERER": "1"}))]
for title, ((idle, idle_rss), (used, used_rss)) in runs:
    print(f"{title}: idle PSS {idle:.0f} MB (RSS {idle_rss:.0f} MB), after use PSS {used:.0f} MB (RSS {used_rss:.0f} MB)")
worst = max(idle for _, ((idle, _), _) in runs)
verdict = "within" if worst <= GOAL_MB else "over"
print(f"memory: idle PSS at most {worst:.0f} MB vs goal {GOAL_MB} MB ({verdict})")
PY
