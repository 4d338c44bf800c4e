// The program with a reporter for the headless test and the benches, on standard error:
//   "[under-test] page <connecting|ready> scheme=<light|dark>" when the page shows its
//     first screen (a page script tells the program);
//   "[under-test] opened <url>" for each URL the page has opened, in place of the
//     system's browser;
//   "[under-test] navigation <allowed|refused> <uri>" for each navigation the web view
//     is asked for;
//   "[under-test] result <n> <json>" or "[under-test] result <n> error <text>" answering
//     "<n> <base64 script>" lines read from standard input: the script is the body of an
//     async function run in the page, its result written as JSON.
#include <cstdio>

#include <gio/gunixinputstream.h>

#include "dashboard/shell/channels.h"
#include "dashboard/shell/shell.h"

namespace {

using vesk::shell::MainWindow;

const char* const kReporter = R"JS((function () {
  var sent = {};
  function report(state) {
    if (sent[state]) return;
    sent[state] = true;
    var dark = window.matchMedia('(prefers-color-scheme: dark)').matches;
    window.webkit.messageHandlers.vesk.postMessage({cmd: 'test_report',
      json: JSON.stringify({state: state, scheme: dark ? 'dark' : 'light'})});
  }
  var timer = setInterval(function () {
    var root = document.getElementById('root');
    if (!root || !root.firstElementChild) return;
    if (document.querySelector('[data-testid="connecting-screen"]')) { report('connecting'); return; }
    report('ready');
    clearInterval(timer);
  }, 50);
})();)JS";

void say(const std::string& line) {
  std::fprintf(stderr, "[under-test] %s\n", line.c_str());
  std::fflush(stderr);
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// Standard input's scripts, run in the page one after another as they come.
struct Scripts {
  WebKitWebView* view = nullptr;
  GDataInputStream* input = nullptr;

  void read_next() { g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, nullptr, &Scripts::on_line, this); }

  static void on_line(GObject* source, GAsyncResult* result, gpointer self) {
    auto* s = static_cast<Scripts*>(self);
    char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
    if (!line) return;  // standard input ended
    const std::string text = line;
    g_free(line);
    s->read_next();
    const size_t space = text.find(' ');
    if (space == std::string::npos) return;
    auto* number = new std::string(text.substr(0, space));
    auto script = vesk::shell::base64_decode(text.substr(space + 1));
    if (!script) {
      say("result " + *number + " error the script is not base64");
      delete number;
      return;
    }
    const std::string body(script->begin(), script->end());
    webkit_web_view_call_async_javascript_function(s->view, body.c_str(), gssize(body.size()), nullptr, nullptr,
                                                   nullptr, nullptr, &Scripts::on_result, number);
  }

  static void on_result(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> number(static_cast<std::string*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
      say("result " + *number + " error " + one_line(error ? error->message : "no value"));
      if (error) g_error_free(error);
      return;
    }
    char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
    say("result " + *number + " " + one_line(json ? json : "null"));
    g_free(json);
    g_object_unref(value);
  }
};

}  // namespace

int main() {
  vesk::shell::RunOptions options;
  options.hooks = vesk::shell::program_hooks();
  options.page_scripts = {kReporter};
  options.extra_command = [](const vesk::shell::PageMessage& m, vesk::shell::CommandReply& reply) {
    if (m.cmd != "test_report") return false;
    const auto* body = std::get_if<nlohmann::json>(&m.body);
    std::string state = body ? body->value("state", "") : "";
    std::string scheme = body ? body->value("scheme", "") : "";
    say("page " + state + " scheme=" + scheme);
    reply(nlohmann::json(nullptr));
    return true;
  };
  options.opener = [](const std::string& url) -> std::expected<void, std::string> {
    say("opened " + one_line(url));
    return {};
  };
  options.window_made = [](MainWindow& window) {
    // The web engine releases its script context after a moment without scripts, and
    // with it the script engine, whose teardown calls a standard-library helper that
    // this program exports; the sanitizer build's copy of it type-checks objects of the
    // engine, which carries no type information, and fails. The process ends without
    // destructors anyway: the context is kept for its whole life.
    webkit_web_view_evaluate_javascript(
        window.web_view(), "0", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (!value) return;
          static JSCContext* kept = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
          (void)kept;
          g_object_unref(value);
        },
        nullptr);
    window.observe_navigation([](const std::string& uri, bool allowed) {
      say(std::string("navigation ") + (allowed ? "allowed " : "refused ") + one_line(uri));
    });
    static Scripts scripts;
    scripts.view = window.web_view();
    scripts.input = g_data_input_stream_new(g_unix_input_stream_new(0, FALSE));
    scripts.read_next();
  };
  vesk::shell::run(vesk::assets::embedded_assets(), std::move(options));
}
