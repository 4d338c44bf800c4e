// "debug.ds.export_plain" [path]: an unencrypted copy of ds.db written to a new file at
// the path the user chose, for examination with ordinary SQLite tools. The copy is the
// persistence's: a new file only (an existing one is refused, never overwritten), mode
// 0600, removed again when the copy fails. Here the path is made absolute against the
// working directory (the core directory), so that SQLite takes it as the file name the
// user typed and never as a "file:" URI with options of its own. Neither the path nor
// anything of the copy is logged.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <filesystem>
#include <system_error>

#include <boost/asio/use_awaitable.hpp>

#include "app-base/debug_endpoints/handlers.h"

namespace vesk::app_base::debug {

namespace {

constexpr std::string_view kMethod = "debug.ds.export_plain";

// The target as the file system will see it; none for a text that cannot name a file
// (empty, or holding a NUL, which would cut the name short).
std::optional<std::string> target_path(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(text, ec);
  if (ec) return std::nullopt;
  return absolute.string();
}

}  // namespace

Task handle_debug_ds_export_plain(CborValue args, sdk::ReplyHandle reply, ServicesRef services) {
  const CborValue::Array* items = args.as_array();
  if (!items) co_return bad_args(reply, "args must be array");
  const std::string* text = items->empty() ? nullptr : (*items)[0].as_text();
  std::optional<std::string> target = text ? target_path(*text) : std::nullopt;
  if (!target) co_return bad_args(reply, "expected [path: text]");
  std::shared_ptr<SqlitePersistence> persistence = services->persistence;
  if (!persistence) co_return failed(reply, kMethod, "no on-disk DS");
  auto exported = co_await persistence->export_plain(*target).async_wait(boost::asio::use_awaitable);
  if (!exported) co_return failed(reply, kMethod, exported.error().message());
  sdk::reply_ack(reply, CborValue::text(*text));
}

}  // namespace vesk::app_base::debug
