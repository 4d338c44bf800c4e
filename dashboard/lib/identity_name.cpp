// An own identity's name: the one rule every name follows (blanks at either end removed,
// then 1 to 255 bytes); "identity.rename", which gives the identity's document the new
// name and then the core's record of the identity, so that peers, invites and the core's
// own lists use it too; and the reconciliation step that brings the core's record to a
// name the document got elsewhere (on another of the user's devices).
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include "app-base/rpc/rpc.h"
#include "app-base/runtime/runtime.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/mirror_parts.h"

namespace vesk::dashboard {

namespace {

// The length of the blank that starts at text[i] (a character the front end's trim also
// removes: ASCII blanks and line ends, the no-break and other Unicode spaces, the byte-order
// mark), or 0.
size_t blank_at(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && byte(1) == 0xA0) return 2;                                 // U+00A0
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;              // U+1680
  if (c == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF))
    return 3;                                                                 // U+2000-200A, 2028, 2029, 202F
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;              // U+205F
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;              // U+3000
  if (c == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) return 3;              // U+FEFF
  return 0;
}

std::string_view trimmed(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t n = blank_at(text, start);
    if (n == 0) break;
    start += n;
  }
  size_t end = start;
  for (size_t i = start; i < text.size();) {
    const size_t n = blank_at(text, i);
    i += n ? n : 1;
    if (n == 0) end = i;
  }
  return text.substr(start, end - start);
}

// The name as the core's record keeps it: the longest start of at most 47 bytes that ends
// on a character boundary.
std::string_view core_record_name(std::string_view name) {
  constexpr size_t kRecordMax = 47;
  if (name.size() <= kRecordMax) return name;
  size_t n = kRecordMax;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) n--;
  return name.substr(0, n);
}

CborValue name_update(const Bytes& uid, const std::string& name) {
  CborValue::Map changes;
  changes.emplace_back(CborValue::text("name"), CborValue::text(name));
  return CborValue::array({CborValue::bytes(uid), CborValue::map(std::move(changes))});
}

boost::asio::awaitable<void> identity_rename_task(ServicesRef services, std::shared_ptr<app_base::SignalBus> bus,
                                                  CborValue args, sdk::ReplyHandle reply) {
  auto list = app_base::arg_list(args);
  if (!list) {
    sdk::reply_err(std::move(reply), 400, list.error());
    co_return;
  }
  auto uid = app_base::arg_bytes(*list, 0, "uid");
  if (!uid) {
    sdk::reply_err(std::move(reply), 400, uid.error());
    co_return;
  }
  auto given = app_base::arg_str(*list, 1, "name");
  if (!given) {
    sdk::reply_err(std::move(reply), 400, given.error());
    co_return;
  }
  auto name = check_identity_name(*given);
  if (!name) {
    sdk::reply_err(std::move(reply), 400, name.error());
    co_return;
  }
  auto key = Hash::from_bytes(*uid);
  if (!key) {
    sdk::reply_err(std::move(reply), 400, "arg 0 (uid) must be 32 bytes");
    co_return;
  }

  // The document first: it is what the user's other devices receive, and what the
  // reconciliation brings the core back to should the core's part fail below.
  Update update;
  map_builder_insert(update, "name", CborValue::text(*name));
  auto edit = services->store->edit(Filter().by_hash(*key), std::move(update), *uid);
  StoreResult<EditOutcome> edited = co_await std::move(edit);
  if (!edited) {
    sdk::reply_err(std::move(reply), 500, "identity.rename: " + edited.error().message());
    co_return;
  }
  bus->emit("peer.notify", {});

  auto request = call_kernel_async(services, "identity.update", name_update(*uid, *name));
  CoreReply updated = co_await std::move(request);
  if (!updated) {
    sdk::reply_err(std::move(reply), 500, "identity.rename: the document has the new name, the core not: " + updated.error());
    co_return;
  }
  sdk::reply_ack(std::move(reply), CborValue::text(*name));
}

}  // namespace

std::expected<std::string, std::string> check_identity_name(std::string_view given) {
  const std::string_view name = trimmed(given);
  if (name.empty()) return std::unexpected(std::string(kNameEmptyText));
  if (name.size() > kNameMaxBytes) return std::unexpected(std::string(kNameTooLongText));
  return std::string(name);
}

Task<> apply_identity_names(ServicesPtr services, RenderedDb rendered) {
  auto list = call_kernel_async(services, "identity.list", CborValue::array({}));
  CoreReply identities = co_await std::move(list);
  if (!identities || !identities->as_array()) co_return;
  for (const CborValue& element : *identities->as_array()) {
    auto uid = local_identity_uid(element);
    if (!uid) continue;
    auto read = load_identity_doc(rendered, *uid);
    std::optional<CborValue> doc = co_await std::move(read);
    const CborValue* doc_name = doc ? cbor_map_get(*doc, "name") : nullptr;
    if (!doc_name || !doc_name->as_text()) continue;
    // A name the rule refuses (written before it held) is left where it is.
    auto name = check_identity_name(*doc_name->as_text());
    if (!name) continue;
    const CborValue* core_name = cbor_map_get(element, "name");
    if (core_name && core_name->as_text() && *core_name->as_text() == core_record_name(*name)) continue;
    auto update = call_kernel_async(services, "identity.update", name_update(*uid, *name));
    (void)co_await std::move(update);
  }
}

sdk::MethodHandler handle_identity_rename(ServicesRef services, std::shared_ptr<app_base::SignalBus> bus) {
  return [services, bus](sdk::MethodCall call, sdk::ReplyHandle handle) {
    app_base::spawn_task(identity_rename_task(services, bus, std::move(call.args), std::move(handle)));
  };
}

}  // namespace vesk::dashboard
