// The program as a user meets it, under a virtual display and a private session bus:
// the window "Vesk" at 1200 by 800 without a frame, the front end served from the
// program and past its connecting screen, screenshots of the first screen in the light
// and the dark theme, the autostart entry, a second start that brings the hidden window
// back and ends with 0, the tray's clicks and menu, closing that only hides while a tray
// host shows the icon and quits where none does, and the way out ending the process with
// code 0 after writing the window state. Then the web view's glue as a page meets it:
// the commands it may and may not ask, what a posted message must look like, navigation
// and frames that stay off outside pages, and which link clicks reach the opener.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "dashboard/shell/channels.h"
#include "dashboard/shell/probe.h"
#include "dashboard/shell/tests/session_bus.h"
#include "dashboard/shell/tests/watcher.h"
#include "dashboard/shell/tray.h"

// Last: Xlib defines names such as Bool and None as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vesk::shell {
namespace {

namespace fs = std::filesystem;
using testing::run_until;

const fs::path kBuild = VESK_BINARY_DIR "/dashboard/shell";

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One running copy of the program, its standard error read line by line.
struct Program {
  GSubprocess* process = nullptr;
  GDataInputStream* err = nullptr;
  std::vector<std::string> lines;
  bool ended = false;
  int code = -1;

  Program(const fs::path& exe, const std::vector<std::pair<std::string, std::string>>& env, bool display) {
    GSubprocessLauncher* l =
        g_subprocess_launcher_new(GSubprocessFlags(G_SUBPROCESS_FLAGS_STDERR_PIPE | G_SUBPROCESS_FLAGS_STDIN_PIPE));
    for (const char* k : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "WAYLAND_DISPLAY", "GTK_THEME"})
      g_subprocess_launcher_unsetenv(l, k);
    for (const auto& [k, v] : env) g_subprocess_launcher_setenv(l, k.c_str(), v.c_str(), TRUE);
    if (!display) g_subprocess_launcher_unsetenv(l, "DISPLAY");
    GError* error = nullptr;
    process = g_subprocess_launcher_spawn(l, &error, exe.c_str(), nullptr);
    g_object_unref(l);
    if (!process) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      ended = true;
      return;
    }
    err = g_data_input_stream_new(g_subprocess_get_stderr_pipe(process));
    read_next();
    g_subprocess_wait_async(process, nullptr, &Program::on_end, this);
  }
  ~Program() {
    if (process && !ended) {
      g_subprocess_force_exit(process);
      run_until([&] { return ended; });
    }
    if (err) {
      // Reads still under way end with the stream.
      g_input_stream_close(G_INPUT_STREAM(err), nullptr, nullptr);
      run_until([&] { return closed_reads; }, 2000);
      g_object_unref(err);
    }
    if (process) g_object_unref(process);
  }

  bool saw(const std::string& prefix) const { return seen(prefix); }
  // What follows prefix on the first line that starts with it.
  std::string after(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    return {};
  }
  std::vector<std::string> all_after(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }

  // Runs body as an async function in the page; its result as JSON, or "error <text>".
  std::string run_in_page(const std::string& body) {
    const std::string n = std::to_string(++scripts);
    const std::string line = n + " " + base64_encode(Bytes(body.begin(), body.end())) + "\n";
    GOutputStream* in = g_subprocess_get_stdin_pipe(process);
    EXPECT_TRUE(g_output_stream_write_all(in, line.data(), line.size(), nullptr, nullptr, nullptr));
    const std::string prefix = "[under-test] result " + n + " ";
    EXPECT_TRUE(run_until([&] { return ended || seen(prefix); }, 20000)) << body;
    return after(prefix);
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }

 private:
  bool seen(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  bool closed_reads = false;
  int scripts = 0;
  void read_next() { g_data_input_stream_read_line_async(err, G_PRIORITY_DEFAULT, nullptr, &Program::on_line, this); }
  static void on_line(GObject* src, GAsyncResult* res, gpointer self) {
    auto* p = static_cast<Program*>(self);
    char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(src), res, nullptr, nullptr);
    if (!line) {
      p->closed_reads = true;
      return;
    }
    p->lines.emplace_back(line);
    g_free(line);
    p->read_next();
  }
  static void on_end(GObject* src, GAsyncResult* res, gpointer self) {
    auto* p = static_cast<Program*>(self);
    g_subprocess_wait_finish(G_SUBPROCESS(src), res, nullptr);
    p->code = g_subprocess_get_if_exited(G_SUBPROCESS(src)) ? g_subprocess_get_exit_status(G_SUBPROCESS(src)) : -1;
    p->ended = true;
  }
};

// The window named "Vesk" among the display's top-level windows.
Window find_window(Display* d, Window w) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool match = std::string(name) == "Vesk";
    XFree(name);
    if (match) return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; i++) found = find_window(d, children[i]);
    if (children) XFree(children);
  }
  return found;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// The decorations the window asks of the window manager (Motif hints): -1 when it
// states none.
long decorations(Display* d, Window w) {
  Atom hints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long out = -1;
  if (XGetWindowProperty(d, w, hints, 0, 5, False, AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
      data && n >= 3) {
    const long* v = reinterpret_cast<const long*>(data);
    if (v[0] & 2) out = v[2];
  }
  if (data) XFree(data);
  return out;
}

// The window's pixels as a PNG file; the number of distinct colours in them.
size_t screenshot(Display* d, Window w, const fs::path& png) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return 0;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  std::set<unsigned long> colours;
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++) {
      unsigned long p = XGetPixel(img, x, y);
      colours.insert(p);
      guchar* o = px + y * stride + x * 3;
      o[0] = (p >> 16) & 0xff;
      o[1] = (p >> 8) & 0xff;
      o[2] = p & 0xff;
    }
  XDestroyImage(img);
  fs::create_directories(png.parent_path());
  gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  return colours.size();
}

void close_window(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

// A text as a JavaScript (and JSON) string literal.
std::string js_string(const std::string& text) { return nlohmann::json(text).dump(); }

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(getenv("DISPLAY")) << "run under xvfb-run";
    ASSERT_TRUE(bus.failure.empty()) << bus.failure;
    display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    std::string tmpl = (kBuild / "headless-run-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    // The program lies in a folder whose name holds a space.
    const fs::path dir = root / "Vesk App";
    fs::create_directories(dir);
    exe = dir / "vesk";
    std::error_code ec;
    fs::create_hard_link(kBuild / "vesk-under-test", exe, ec);
    if (ec) fs::copy_file(kBuild / "vesk-under-test", exe);
    fs::create_directories(root / "home");
    fs::create_directories(root / "s");
    host = bus.connect();
    watcher = std::make_unique<testing::Watcher>(host);
  }
  void TearDown() override {
    watcher.reset();
    if (host) g_object_unref(host);
    if (display) XCloseDisplay(display);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::vector<std::pair<std::string, std::string>> env(bool dark, bool keystore = false) const {
    std::vector<std::pair<std::string, std::string>> e = {
        {"HOME", (root / "home").string()},
        {"VESK_SOCKET", (root / "s" / "core.sock").string()},
        {"VESK_NODE_PORT", "0"},
        {"VESK_DHT_PORT", "0"},
        {"VESK_BOOTSTRAP", "127.0.0.1:9"},
        {"VESK_DEFAULT_RELAY", "127.0.0.1:9"},
        {"VESK_STUN_HOST", "127.0.0.1"},
        {"VESK_KEYSTORE", keystore ? "" : "off"},
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        {"NO_AT_BRIDGE", "1"},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address},
    };
    if (dark) e.emplace_back("GTK_THEME", "Adwaita:dark");
    return e;
  }

  // Waits for the page's first screen (the setup is done by then) and, where a tray host
  // runs, the tray's registration; the window.
  Window started(Program& p) {
    const size_t known = watcher ? watcher->items.size() : 0;
#ifdef VESK_HAVE_DASHBOARD_SERVICES
    const char* first_screen = "[under-test] page ready";
#else
    const char* first_screen = "[under-test] page connecting";
#endif
    EXPECT_TRUE(run_until(
        [&] { return p.ended || (p.saw(first_screen) && (!watcher || watcher->items.size() > known)); }, 60000))
        << p.all();
    EXPECT_FALSE(p.ended) << p.all();
    Window w = find_window(display, DefaultRootWindow(display));
    EXPECT_NE(w, 0u);
    item = !watcher || watcher->items.empty() ? "" : watcher->items.back();
    return w;
  }

  // A screenshot once the page has drawn its current screen (two frames after it) and more
  // than a blank window.
  void take_screenshot(Program& p, Window w, const char* name) {
    p.run_in_page("await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))); return null;");
    size_t colours = 0;
    const fs::path png = kBuild / "headless-screens" / name;
    EXPECT_TRUE(run_until([&] { return (colours = screenshot(display, w, png)) > 40; }, 20000))
        << "the window stays blank: " << colours << " colours";
    std::printf("screenshot %s: %zu colours\n", png.c_str(), colours);
  }

  void item_call(const char* method) {
    GVariant* r = watcher->call(item, kItemPath, "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 5, 5));
    if (r) g_variant_unref(r);
  }
  void menu_choice(int32_t id) {
    GVariant* r = watcher->call(item, kMenuPath, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }

  testing::SessionBus bus;
  GDBusConnection* host = nullptr;
  std::unique_ptr<testing::Watcher> watcher;
  Display* display = nullptr;
  fs::path root, exe;
  std::string item;
};

TEST_F(Headless, TheWindowTheTrayAndTheirWayOut) {
  const fs::path entry = root / "home" / ".config" / "autostart" / "Vesk.desktop";
  const fs::path state = root / "home" / ".config" / "dev.vesk.desktop" / ".window-state.json";
  {
    Program vesk(exe, env(false), true);
    Window w = started(vesk);
    ASSERT_NE(w, 0u) << vesk.all();
    XWindowAttributes a{};
    XGetWindowAttributes(display, w, &a);
    EXPECT_EQ(a.width, 1200);
    EXPECT_EQ(a.height, 800);
    EXPECT_EQ(decorations(display, w), 0) << "no title bar or frame";
    EXPECT_TRUE(viewable(display, w));
    EXPECT_NE(vesk.all().find("scheme=light"), std::string::npos);
    take_screenshot(vesk, w, "window-light.png");

    // Start at login, with the program's path quoted.
    EXPECT_NE(read(entry).find("Exec=\"" + exe.string() + "\"\n"), std::string::npos) << read(entry);
    fs::remove(entry);

    // A second start while this one runs, its window hidden: the window comes back and
    // the second start ends with 0 (it needs no display of its own to ask).
    close_window(display, w);
    EXPECT_TRUE(run_until([&] { return !viewable(display, w); }));
    {
      Program second(exe, env(false), false);
      ASSERT_TRUE(run_until([&] { return second.ended; }, 20000));
      EXPECT_EQ(second.code, 0) << second.all();
      EXPECT_TRUE(second.saw("[vesk] Vesk is already running; its window is shown")) << second.all();
      EXPECT_FALSE(second.saw("[vesk] refusing to start")) << second.all();
    }
    EXPECT_TRUE(run_until([&] { return viewable(display, w); })) << vesk.all();
    EXPECT_FALSE(vesk.ended);

    // A left click hides, the next shows.
    item_call("Activate");
    EXPECT_TRUE(run_until([&] { return !viewable(display, w); }));
    item_call("Activate");
    EXPECT_TRUE(run_until([&] { return viewable(display, w); }));

    // Closing hides; the process stays; "Show Vesk" brings it back.
    close_window(display, w);
    EXPECT_TRUE(run_until([&] { return !viewable(display, w); }));
    EXPECT_FALSE(vesk.ended);
    menu_choice(1);
    EXPECT_TRUE(run_until([&] { return viewable(display, w); }));

    // "Quit Vesk", while the window is hidden.
    close_window(display, w);
    EXPECT_TRUE(run_until([&] { return !viewable(display, w); }));
    const gint64 asked = g_get_monotonic_time();
    menu_choice(2);
    ASSERT_TRUE(run_until([&] { return vesk.ended; }, 5000));
    EXPECT_LT(g_get_monotonic_time() - asked, 1000000) << "ended within a second";
    EXPECT_EQ(vesk.code, 0) << vesk.all();
    EXPECT_NE(read(state).find("\"main\""), std::string::npos) << read(state);
    EXPECT_NE(read(state).find("\"visible\":false"), std::string::npos) << read(state);
  }
  {
    Program vesk(exe, env(true), true);
    Window w = started(vesk);
    ASSERT_NE(w, 0u) << vesk.all();
    EXPECT_TRUE(fs::exists(entry)) << "the entry is written again at the next start";
    EXPECT_NE(vesk.all().find("scheme=dark"), std::string::npos) << "the page follows the system's dark scheme";
    take_screenshot(vesk, w, "window-dark.png");
    menu_choice(2);
    ASSERT_TRUE(run_until([&] { return vesk.ended; }, 5000));
    EXPECT_EQ(vesk.code, 0);
  }
}

TEST_F(Headless, WithoutATrayHostClosingQuitsAndKeepsTheWindowState) {
  watcher.reset();  // nothing on the bus shows tray icons
  const fs::path state = root / "home" / ".config" / "dev.vesk.desktop" / ".window-state.json";
  Program vesk(exe, env(false), true);
  Window w = started(vesk);
  ASSERT_NE(w, 0u) << vesk.all();
  XMoveResizeWindow(display, w, 40, 30, 1000, 700);
  XSync(display, False);
  ASSERT_TRUE(run_until([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(display, w, &a) && a.width == 1000;
  }));
  close_window(display, w);
  ASSERT_TRUE(run_until([&] { return vesk.ended; }, 10000)) << "closing ends the program: nothing could bring it back";
  EXPECT_EQ(vesk.code, 0) << vesk.all();
  const std::string saved = read(state);
  EXPECT_NE(saved.find("\"width\":1000"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"height\":700"), std::string::npos) << saved;
}

// A keyring on the test's bus that keeps the program waiting, as one that asks the user
// for its password does, until the test answers for the user: declined.
struct WaitingKeyring {
  GDBusConnection* bus;
  guint reg = 0, name = 0;
  GDBusMethodInvocation* waiting = nullptr;
  bool declined = false;

  explicit WaitingKeyring(GDBusConnection* c) : bus(c) {
    static const char* xml = R"(<node><interface name="org.freedesktop.Secret.Service">
      <method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
        <arg type="v" direction="out"/><arg type="o" direction="out"/></method>
      </interface></node>)";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* k = static_cast<WaitingKeyring*>(self);
          if (k->waiting || k->declined)
            return g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied", "declined");
          k->waiting = inv;
        },
        nullptr, nullptr, {}};
    reg = g_dbus_connection_register_object(bus, "/org/freedesktop/secrets", info->interfaces[0], &vtable, this,
                                            nullptr, nullptr);
    g_dbus_node_info_unref(info);
    name = g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  ~WaitingKeyring() {
    if (waiting) decline();
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, reg);
  }
  void decline() {
    g_dbus_method_invocation_return_dbus_error(waiting, "org.freedesktop.DBus.Error.AccessDenied", "the user declined");
    waiting = nullptr;
    declined = true;
  }
};

TEST_F(Headless, TheWindowShowsWhileTheKeyringAsksAndADeclineIsToldInThePage) {
  WaitingKeyring keyring(host);
  ASSERT_TRUE(run_until([&] {
    GVariant* r = watcher->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"));
    bool owned = false;
    if (r) g_variant_get(r, "(b)", &owned);
    if (r) g_variant_unref(r);
    return owned;
  }));
  Program vesk(exe, env(false, true), true);
  ASSERT_TRUE(run_until([&] { return vesk.ended || keyring.waiting; }, 30000)) << vesk.all();
  ASSERT_FALSE(vesk.ended) << vesk.all();
  // The keyring waits for the user: the window is there meanwhile, its page connecting.
  Window w = 0;
  EXPECT_TRUE(run_until([&] {
    w = find_window(display, DefaultRootWindow(display));
    return w && viewable(display, w) && vesk.saw("[under-test] page connecting");
  }, 30000)) << vesk.all();

  keyring.decline();
  ASSERT_NE(started(vesk), 0u) << vesk.all();
  const std::string file = (root / "s" / "core" / "keyslots.key").string();
  EXPECT_TRUE(fs::exists(file)) << "the key went to a file beside the data";
  const std::string notice = vesk.run_in_page(
      "for (;;) { const t = document.querySelector('[data-testid=toast-info] .toast-message');"
      " if (t) return t.textContent; await new Promise((ok) => setTimeout(ok, 50)); }");
  EXPECT_EQ(notice, js_string("The system keyring wasn't available, so Vesk keeps its key in a file: " + file));
}

TEST_F(Headless, ASetupStepThatFailsEndsTheStartWithItsText) {
  // The state directory's place is taken by a file.
  std::ofstream(root / "data") << "x";
  auto e = env(false);
  e.emplace_back("XDG_DATA_HOME", (root / "data").string());
  Program vesk(exe, e, true);
  ASSERT_TRUE(run_until([&] { return vesk.ended; }, 30000));
  EXPECT_EQ(vesk.code, 1);
  EXPECT_TRUE(vesk.saw("[fatal] Vesk failed to start: ")) << vesk.all();
  EXPECT_FALSE(fs::exists(root / "s" / "core" / "keyslots.cbor")) << "nothing after the failed step ran";
}

// A loopback TCP port that records whether anything connected to it.
struct Outside {
  int fd = -1;
  int port = 0;
  Outside() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~Outside() { ::close(fd); }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + path;
  }
  // A connection made at any time so far is waiting in the backlog.
  bool reached() const {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    return c >= 0;
  }
};

TEST_F(Headless, TheWebViewKeepsCommandsToItsOwnPage) {
  Outside outside;
  ASSERT_NE(outside.port, 0);
  Program vesk(exe, env(false), true);
  Window w = started(vesk);
  ASSERT_NE(w, 0u) << vesk.all();
  const std::string page = vesk.run_in_page("return location.href;");
  ASSERT_TRUE(page.starts_with("\"vesk://localhost/")) << page;

  // What the page posts to the handler, and what it gets back.
  struct Ask {
    const char* name;
    std::string message;  // a JavaScript expression
    std::string answer;   // the result as JSON, or "error <text>"
  };
  const std::vector<Ask> asks = {
      {"an allowed window command", "{cmd: 'plugin:window|is_maximized', json: '{}'}", "false"},
      {"a command the page's permissions leave out", "{cmd: 'plugin:window|hide', json: '{}'}",
       "error Command plugin:window|hide not allowed by ACL"},
      {"a plug-in the program does not have", "{cmd: 'plugin:fs|read_file', json: '{\"path\": \"/etc/passwd\"}'}",
       "error Command plugin:fs|read_file not allowed by ACL"},
      {"an outside URL the opener may not open", "{cmd: 'plugin:opener|open_url', json: '{\"url\": \"file:///etc/passwd\"}'}",
       "error Not allowed to open url file:///etc/passwd"},
      {"a log line as bytes", "{cmd: 'webui_log', bytes: 'AQI='}", "error webui_log expects JSON payload, got raw bytes"},
      {"bytes that are not base64", "{cmd: 'rpc_send', bytes: '**'}", "error invalid message: base64 length is not a multiple of 4"},
      {"a message that is not an object", "'rpc_init'", "error invalid message: not an object"},
      {"no command", "{json: '{}'}", "error invalid message: no command"},
      {"a command name that is not text", "{cmd: 7}", "error invalid message: no command"},
  };
  for (const Ask& a : asks) {
    const std::string answer = vesk.run_in_page(
        "try { return await window.webkit.messageHandlers.vesk.postMessage(" + a.message +
        "); } catch (e) { return {error: String(e && e.message || e)}; }");
    std::string got = answer;
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (parsed.is_object() && parsed.contains("error")) got = "error " + parsed["error"].get<std::string>();
    EXPECT_EQ(got, a.answer) << a.name;
  }

  // Navigation and frames to an outside page are refused before anything is asked of it.
  const std::string away = outside.url("http", "/away");
  const std::string framed = outside.url("http", "/framed");
  vesk.run_in_page("location.href = " + js_string(away) + "; return null;");
  EXPECT_TRUE(run_until([&] { return vesk.saw("[under-test] navigation refused " + away); })) << vesk.all();
  vesk.run_in_page("const f = document.createElement('iframe'); f.id = 'outside-frame'; f.src = " + js_string(framed) +
                   "; document.body.appendChild(f); return null;");
  EXPECT_TRUE(run_until([&] { return vesk.saw("[under-test] navigation refused " + framed); })) << vesk.all();
  EXPECT_EQ(vesk.run_in_page("return location.href;"), page) << "the page stays";
  EXPECT_EQ(vesk.run_in_page("return document.getElementById('outside-frame').contentWindow.location.href;"),
            "\"about:blank\"")
      << "the frame stays empty";

  // Link clicks: only an https link that opens a new window reaches the opener; the last
  // one shows that every click before it has been handled. A click the opener leaves
  // (Alt held, a scheme it does not take) is the web view's, which opens no window.
  struct Link {
    std::string href;
    const char* target;
    bool alt;
    bool opened;
  };
  const std::vector<Link> links = {
      {outside.url("https", "/first"), "_blank", false, true},
      {"file:///etc/passwd", "_blank", false, false},
      {"javascript:void(document.title='clicked')", "_blank", false, false},
      {outside.url("http", "/plain-http"), "_blank", false, false},
      {outside.url("https", "/alt-held"), "_blank", true, false},
      {outside.url("https", "/same-window"), "", false, false},
      {outside.url("https", "/last"), "_blank", false, true},
  };
  std::vector<std::string> expected;
  for (const Link& l : links) {
    vesk.run_in_page("const a = document.createElement('a'); a.href = " + js_string(l.href) + "; a.target = " +
                     js_string(l.target) + "; a.textContent = 'link'; document.body.appendChild(a); " +
                     "a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, altKey: " +
                     (l.alt ? "true" : "false") + "})); a.remove(); return null;");
    if (l.opened) expected.push_back(l.href);
  }
  EXPECT_TRUE(run_until([&] { return vesk.saw("[under-test] opened " + links.back().href); })) << vesk.all();
  EXPECT_EQ(vesk.all_after("[under-test] opened "), expected);
  EXPECT_TRUE(vesk.saw("[under-test] navigation refused javascript:")) << "the new window it asked for is refused";
  EXPECT_EQ(vesk.run_in_page("return location.href;"), page);
  EXPECT_FALSE(outside.reached()) << "nothing asked the outside page for anything\n" << vesk.all();
}

}  // namespace
}  // namespace vesk::shell
