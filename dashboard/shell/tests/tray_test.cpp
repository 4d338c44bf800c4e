// The tray: its two handlers over a window that records what it was asked, and the
// icon and menu as a tray host sees them on a private session bus, through a test
// StatusNotifierWatcher: registration, the item's properties, the menu's layout, and
// clicks and menu choices reaching the handlers.
#include <gtest/gtest.h>

#include "dashboard/shell/tests/recording.h"
#include "dashboard/shell/tests/session_bus.h"
#include "dashboard/shell/tests/watcher.h"
#include "dashboard/shell/tray.h"

namespace vesk::shell {
namespace {
namespace tray_test {

using testing::RecordingWindow;
using testing::Watcher;

// The getters capture this, so a Target has to stay where it was built; a copy would still answer
// with the first one's window and exits. has_window is read at each call, which lets a test take
// the window away after construction.
struct Target {
  RecordingWindow window;
  bool has_window = true;
  std::vector<int> exits;
  TrayTarget target{[this]() -> WindowControl* { return has_window ? &window : nullptr; },
                    [this](int code) { exits.push_back(code); }};
};

TEST(TrayHandlers, IconEvents) {
  struct Case {
    const char* name;
    TrayIconEvent event;
    bool visible_before;
    std::vector<std::string> calls;
  };
  using K = TrayEventKind;
  using B = MouseButton;
  using S = ButtonState;
  // Only the release of the left button acts. The handler asks is_visible first and then hides, or
  // shows and focuses; the exact call lists also catch a needless query on the events that must do
  // nothing.
  const std::vector<Case> cases = {
      {"left release on a shown window hides it", {K::Click, B::Left, S::Up}, true, {"is_visible", "hide"}},
      {"left release on a hidden window shows and focuses it", {K::Click, B::Left, S::Up}, false,
       {"is_visible", "show", "set_focus"}},
      {"left press", {K::Click, B::Left, S::Down}, true, {}},
      {"right click", {K::Click, B::Right, S::Up}, true, {}},
      {"middle click", {K::Click, B::Middle, S::Up}, false, {}},
      {"double click", {K::DoubleClick, B::Left, S::Up}, true, {}},
      {"enter", {K::Enter, B::Left, S::Up}, true, {}},
      {"move", {K::Move, B::Left, S::Up}, true, {}},
      {"leave", {K::Leave, B::Left, S::Up}, true, {}},
  };
  for (const Case& c : cases) {
    Target t;
    // Set as a field rather than through show() or hide(), which would add entries to calls before
    // the event is sent.
    t.window.visible = c.visible_before;
    on_tray_icon_event(t.target, c.event);
    EXPECT_EQ(t.window.calls, c.calls) << c.name;
  }
  Target gone;
  // From here the getter gives null, while the recording window itself lives on, so its empty list
  // can still be read.
  gone.has_window = false;
  on_tray_icon_event(gone.target, {});
  EXPECT_TRUE(gone.window.calls.empty());
}

TEST(TrayHandlers, MenuEvents) {
  struct Case {
    const char* id;
    bool visible_before;
    std::vector<std::string> calls;
    std::vector<int> exits;
  };
  // Ids are matched exactly, so "Quit" does nothing. The show entry doesn't ask is_visible, since
  // it shows and focuses in both states, and quit passes code 0 to the exit callback without
  // touching the window.
  const std::vector<Case> cases = {
      {"show", false, {"show", "set_focus"}, {}},
      {"show", true, {"show", "set_focus"}, {}},
      {"quit", false, {}, {0}},
      {"Quit", true, {}, {}},
      {"", true, {}, {}},
      {"hide", true, {}, {}},
  };
  for (const Case& c : cases) {
    Target t;
    t.window.visible = c.visible_before;
    on_tray_menu_event(t.target, c.id);
    EXPECT_EQ(t.window.calls, c.calls) << c.id;
    EXPECT_EQ(t.exits, c.exits) << c.id;
    // Reads as "shown before implies shown after": no menu entry may hide the window. A case that
    // began hidden passes here whatever happens.
    EXPECT_TRUE(t.window.visible || !c.visible_before) << c.id;
  }
}

TEST(TrayIconPixels, AWhiteGlyphOnATransparentGround) {
  const auto& px = tray_icon_rgba();
  // 22 x 22 pixels of 4 bytes each make 1936.
  EXPECT_EQ(px.size(), 1936u);
  size_t opaque = 0, clear = 0, soft = 0;
  // One step is one pixel: red, green, blue, alpha. The colour has to be white even where alpha is
  // 0, so the glyph's shape lies in the alpha byte alone.
  for (size_t i = 0; i < px.size(); i += 4) {
    EXPECT_EQ(px[i], 255);
    EXPECT_EQ(px[i + 1], 255);
    EXPECT_EQ(px[i + 2], 255);
    if (px[i + 3] == 255) opaque++;
    else if (px[i + 3] == 0) clear++;
    else soft++;
  }
  // Of 484 pixels in all, these are loose lower bounds, so small changes to the drawing don't
  // break the test, but an empty, solid or hard-edged icon does.
  EXPECT_GT(opaque, 20u);
  EXPECT_GT(clear, 100u);
  EXPECT_GT(soft, 10u) << "soft edges";
  EXPECT_EQ(px[3], 0) << "the corner is ground";
}

// The tray host and the tray item get a connection each, so they meet through the daemon as two
// programs would. Both connections are made on the test's thread and deliver their messages to its
// main context: nothing is registered or answered unless run_until is turning that context.
class TrayOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.failure.empty()) << bus.failure;
    host_bus = bus.connect();
    item_bus = bus.connect();
    ASSERT_TRUE(host_bus && item_bus);
  }
  // Runs even when SetUp failed half way, hence the null checks. The watcher and tray are locals
  // of the test body and are gone by now, so they could still use the connections while cleaning
  // up.
  void TearDown() override {
    if (host_bus) g_object_unref(host_bus);
    if (item_bus) g_object_unref(item_bus);
  }

  // Runs the bus's messages while a synchronous call waits on another thread: the item
  // answers from this thread's context.
  GVariant* host_call(Watcher& w, const std::string& dest, const char* path, const char* iface, const char* method,
                      GVariant* args, std::string* error = nullptr) {
    GVariant* result = nullptr;
    bool done = false;
    std::thread caller([&] {
      result = w.call(dest, path, iface, method, args, error);
      done = true;
    });
    // The blocking call gives up after 5 seconds and run_until after 10, so a silent item ends as
    // a null result with an error text and not as a failed wait.
    bool finished = testing::run_until([&] { return done; });
    // Joined before anything is returned, whether or not the wait succeeded, because the thread
    // writes to locals of this function.
    caller.join();
    EXPECT_TRUE(finished);
    return result;
  }
  GVariant* host_property(Watcher& w, const std::string& dest, const char* path, const char* iface, const char* p) {
    GVariant* r = host_call(w, dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, p));
    if (!r) return nullptr;
    // Get wraps its answer in a variant. The inner value comes out with a reference of its own, so
    // the reply can be dropped first; the caller unrefs what it gets, and null means the call
    // failed.
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }

  testing::SessionBus bus;
  GDBusConnection* host_bus = nullptr;
  GDBusConnection* item_bus = nullptr;
};

TEST_F(TrayOnTheBus, RegistersWithTheWatcherAndShowsItsItem) {
  Watcher watcher(host_bus);
  Target t;
  auto tray = TrayIcon::create(t.target, item_bus);
  ASSERT_TRUE(tray) << tray.error();
  // Owning the watcher's name and registering the item both take messages over the bus, so items
  // stays empty until the context has run.
  ASSERT_TRUE(testing::run_until([&] { return !watcher.items.empty(); }));
  EXPECT_EQ(watcher.items, std::vector<std::string>{(*tray)->bus_name()});
  const std::string item = watcher.items[0];

  struct Text {
    const char* prop;
    const char* value;
  };
  for (Text p : {Text{"Id", "vesk-dashboard-tray"}, Text{"Title", "Vesk"}, Text{"Status", "Active"},
                 Text{"Category", "ApplicationStatus"}}) {
    GVariant* v = host_property(watcher, item, kItemPath, "org.kde.StatusNotifierItem", p.prop);
    ASSERT_TRUE(v) << p.prop;
    EXPECT_STREQ(g_variant_get_string(v, nullptr), p.value) << p.prop;
    g_variant_unref(v);
  }
  GVariant* tip = host_property(watcher, item, kItemPath, "org.kde.StatusNotifierItem", "ToolTip");
  ASSERT_TRUE(tip);
  const char* title = nullptr;
  // The & formats borrow from tip, so title must be read before tip is released.
  g_variant_get(tip, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  EXPECT_STREQ(title, "Vesk");
  g_variant_unref(tip);

  GVariant* is_menu = host_property(watcher, item, kItemPath, "org.kde.StatusNotifierItem", "ItemIsMenu");
  ASSERT_TRUE(is_menu);
  EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "a left click must reach Activate, not open the menu";
  g_variant_unref(is_menu);

  GVariant* pixmaps = host_property(watcher, item, kItemPath, "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  int32_t w = 0, h = 0;
  GVariant* data = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &data);
  EXPECT_EQ(w, 22);
  EXPECT_EQ(h, 22);
  gsize n = 0;
  // argb points into data, which therefore has to outlive the loop.
  const uint8_t* argb = static_cast<const uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
  ASSERT_EQ(n, 1936u);
  const auto& rgba = tray_icon_rgba();
  // The bus carries ARGB where the icon is kept as RGBA: a clear pixel 255, 255, 255, 0 is sent as
  // 0, 255, 255, 255. The colour bytes are all 255 by the pixel test above, so one of them is
  // enough to compare.
  for (size_t i = 0; i < n; i += 4) {
    ASSERT_EQ(argb[i], rgba[i + 3]) << "alpha first, in network order";
    ASSERT_EQ(argb[i + 1], rgba[i]);
  }
  g_variant_unref(data);
  g_variant_unref(pixmaps);

  GVariant* menu = host_property(watcher, item, kItemPath, "org.kde.StatusNotifierItem", "Menu");
  ASSERT_TRUE(menu);
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), kMenuPath);
  g_variant_unref(menu);
}

TEST_F(TrayOnTheBus, TheMenuHoldsShowAndQuit) {
  Watcher watcher(host_bus);
  Target t;
  auto tray = TrayIcon::create(t.target, item_bus);
  ASSERT_TRUE(tray) << tray.error();
  const std::string item = (*tray)->bus_name();
  ASSERT_TRUE(testing::run_until([&] { return !watcher.items.empty(); }));

  const char* names[] = {nullptr};
  // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
  // all properties.
  GVariant* reply = host_call(watcher, item, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii^as)", 0, -1, names));
  ASSERT_TRUE(reply);
  // Child 0 of the reply is the layout's revision; the root follows as (id, properties, children).
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<std::pair<int32_t, std::string>> items;
  for (gsize i = 0; i < g_variant_n_children(children); i++) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Children travel as an array of variants, so each has to be unboxed before its id and
    // properties can be read.
    GVariant* child = g_variant_get_variant(boxed);
    int32_t id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const char* label = nullptr;
    g_variant_lookup(props, "label", "&s", &label);
    // The label is borrowed from props and is copied here before props goes. An entry without one
    // becomes "", which fails the comparison below instead of crashing.
    items.emplace_back(id, label ? label : "");
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second, "Show Vesk");
  EXPECT_EQ(items[1].second, "Quit Vesk");

  std::string error;
  // An id that isn't in the menu must give a D-Bus error, not an empty layout.
  EXPECT_FALSE(host_call(watcher, item, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 42, -1, names), &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(TrayOnTheBus, ClicksAndMenuChoicesReachTheHandlers) {
  Watcher watcher(host_bus);
  Target t;
  auto tray = TrayIcon::create(t.target, item_bus);
  ASSERT_TRUE(tray) << tray.error();
  const std::string item = (*tray)->bus_name();
  ASSERT_TRUE(testing::run_until([&] { return !watcher.items.empty(); }));
  // Returns once the item has replied; the expectations after each call count on the handler
  // having run by then.
  auto item_call = [&](const char* method, GVariant* args) {
    GVariant* r = host_call(watcher, item, kItemPath, "org.kde.StatusNotifierItem", method, args);
    if (r) g_variant_unref(r);
  };
  auto menu_event = [&](int32_t id, const char* event) {
    GVariant* r = host_call(watcher, item, kMenuPath, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", id, event, g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  };

  item_call("Activate", g_variant_new("(ii)", 10, 10));
  EXPECT_FALSE(t.window.visible) << "a left click hides the shown window";
  item_call("Activate", g_variant_new("(ii)", 10, 10));
  EXPECT_TRUE(t.window.visible);
  EXPECT_EQ(t.window.calls.back(), "set_focus");
  // Five calls so far: is_visible and hide from the first click, then is_visible, show and
  // set_focus from the second.
  const size_t before = t.window.calls.size();
  item_call("ContextMenu", g_variant_new("(ii)", 10, 10));
  item_call("SecondaryActivate", g_variant_new("(ii)", 10, 10));
  EXPECT_EQ(t.window.calls.size(), before) << "right and middle clicks leave the window alone";

  t.window.visible = false;
  // The same entry gets both events, so only the event's name can make the difference.
  menu_event(1, "hovered");
  EXPECT_FALSE(t.window.visible);
  menu_event(1, "clicked");
  EXPECT_TRUE(t.window.visible);
  // No entry has id 7, so neither handler action may follow; id 2 then quits, which here just
  // records code 0.
  menu_event(7, "clicked");
  EXPECT_TRUE(t.exits.empty());
  menu_event(2, "clicked");
  EXPECT_EQ(t.exits, std::vector<int>{0});
}

TEST_F(TrayOnTheBus, AHostThatComesLaterGetsTheItemAndItsLeavingIsSeen) {
  Target t;
  auto tray = TrayIcon::create(t.target, item_bus);
  // Having no watcher on the bus isn't an error: the tray is created and waits for one.
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_FALSE((*tray)->host_present());
  {
    // The inner block ends the watcher's life early; its destructor gives up the bus name, and
    // that is what the tray must notice.
    Watcher watcher(host_bus);
    ASSERT_TRUE(testing::run_until([&] { return !watcher.items.empty(); }));
    EXPECT_EQ(watcher.items[0], (*tray)->bus_name());
    EXPECT_TRUE((*tray)->host_present());
  }
  EXPECT_TRUE(testing::run_until([&] { return !(*tray)->host_present(); })) << "the host left the bus";
}

}  // namespace tray_test
}  // namespace
}  // namespace vesk::shell
