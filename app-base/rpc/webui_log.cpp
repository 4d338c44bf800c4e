// webui_log: one console line of the page on standard error.
#include <cstdio>
#include <vector>

#include "app-base/rpc/rpc.h"

namespace vesk::app_base {

namespace {

// Compact JSON, object keys in ascending order (the reader keeps objects sorted);
// invalid UTF-8 cannot reach here from a parsed body, but is replaced rather than thrown on.
std::string compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<std::string, std::string> webui_log_line(const RequestBody& body) {
  if (std::holds_alternative<Bytes>(body))
    return std::unexpected(std::string("webui_log expects JSON payload, got raw bytes"));
  const nlohmann::json& json = std::get<nlohmann::json>(body);
  std::string level = "log", msg;
  std::vector<std::string> args;
  if (json.is_object()) {
    if (auto it = json.find("level"); it != json.end() && it->is_string()) level = it->get<std::string>();
    if (auto it = json.find("msg"); it != json.end() && it->is_string()) msg = it->get<std::string>();
    if (auto it = json.find("args"); it != json.end() && it->is_array())
      for (const nlohmann::json& a : *it) args.push_back(a.is_string() ? a.get<std::string>() : compact(a));
  }
  std::string line = "[webui:" + level + "] " + msg;
  if (!args.empty()) {
    line += ' ';
    for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  }
  return line;
}

std::expected<void, std::string> webui_log(const RequestBody& body) {
  auto line = webui_log_line(body);
  if (!line) return std::unexpected(std::move(line.error()));
  *line += '\n';
  std::fwrite(line->data(), 1, line->size(), stderr);
  return {};
}

}  // namespace vesk::app_base
