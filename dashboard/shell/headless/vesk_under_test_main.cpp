// The program with a reporter for the headless test: a page script tells the program
// when the page shows its first screen, and the program writes
// "[under-test] page <connecting|ready> scheme=<light|dark>" to standard error.
#include <cstdio>

#include "dashboard/shell/shell.h"

namespace {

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
    std::fprintf(stderr, "[under-test] page %s scheme=%s\n", state.c_str(), scheme.c_str());
    std::fflush(stderr);
    reply(nlohmann::json(nullptr));
    return true;
  };
  vesk::shell::run(vesk::assets::embedded_assets(), std::move(options));
}
