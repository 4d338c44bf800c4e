// "request.list", "request.accept", "request.decline", "joinWindow.open" and
// "joinWindow.close": the request documents the mirror wrote, the user's decisions on
// them, and the join window of an own identity. Each call runs as its own task and
// answers once; a decision is carried into the core before its reply.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

#include "app-base/rpc/rpc.h"
#include "app-base/runtime/runtime.h"
#include "dashboard/lib/cbor_text.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/mirror.h"
#include "dashboard/lib/mirror_parts.h"

namespace vesk::dashboard {

namespace {

bool is_text(const CborValue* v, std::string_view want) {
  return v != nullptr && v->as_text() != nullptr && *v->as_text() == want;
}

// The request object of one listed row; nothing for rows that are not listed: join
// windows, and rows that are not the user's own (nobody else's row is a request to
// decide).
std::optional<CborValue> listed_request(const RequestRow& row) {
  const CborValue& c = row.content;
  if (!row.author || !c.is_map() || is_text(c.map_get("kind"), "joinWindow")) return std::nullopt;
  auto ruid = id_bytes(c.map_get("ruid"));
  if (!ruid) return std::nullopt;
  CborValue::Map out;
  out.emplace_back(text("hash"), CborValue::bytes(row.hash));
  out.emplace_back(text("luid"), CborValue::bytes(*row.author));
  out.emplace_back(text("ruid"), CborValue::bytes(std::move(*ruid)));
  out.emplace_back(text("kind"), text(is_text(c.map_get("kind"), "joinRequest") ? "join" : "contact"));
  const CborValue* status = c.map_get("status");
  out.emplace_back(text("status"), status && status->is_text() ? *status : text("pending"));
  const CborValue* name = c.map_get("name");
  out.emplace_back(text("name"), name && name->is_text() ? *name : text(""));
  for (const char* key : {"device", "fingerprint"})
    if (const CborValue* v = c.map_get(key); v && v->is_text()) out.emplace_back(text(key), *v);
  if (const CborValue* received = c.map_get("received")) out.emplace_back(text("received"), *received);
  return CborValue::map(std::move(out));
}

Task<> request_list_task(RenderedDb rendered, sdk::ReplyHandle reply) {
  auto read = load_requests(rendered);
  std::vector<RequestRow> rows = co_await std::move(read);
  CborValue::Array out;
  for (const RequestRow& row : rows)
    if (auto listed = listed_request(row)) out.push_back(std::move(*listed));
  sdk::reply_ack(std::move(reply), CborValue::array(std::move(out)));
}

// Requests being decided right now, by hash: of two decisions on one request at once,
// the second finds the first here and is refused as already decided.
std::mutex deciding_mutex;
std::set<Bytes> deciding;

bool claim_decision(const Bytes& hash) {
  std::lock_guard lock(deciding_mutex);
  return deciding.insert(hash).second;
}

void release_decision(const Bytes& hash) {
  std::lock_guard lock(deciding_mutex);
  deciding.erase(hash);
}

// The user's own request row with that hash.
const RequestRow* find_row(const std::vector<RequestRow>& rows, const Bytes& hash) {
  for (const RequestRow& row : rows)
    if (row.hash == hash && row.author) return &row;
  return nullptr;
}

bool is_pending(const RequestRow& row) { return is_text(row.content.map_get("status"), "pending"); }

Task<> request_decide_task(ServicesPtr services, RenderedDb rendered, std::string word, std::string method,
                           CborValue args, sdk::ReplyHandle reply) {
  auto list = app_base::arg_list(args);
  if (!list) {
    sdk::reply_err(std::move(reply), 400, list.error());
    co_return;
  }
  auto hash = app_base::arg_bytes(*list, 0, "hash");
  if (!hash) {
    sdk::reply_err(std::move(reply), 400, hash.error());
    co_return;
  }
  auto read = load_requests(rendered);
  std::vector<RequestRow> rows = co_await std::move(read);
  const RequestRow* row = find_row(rows, *hash);
  if (row == nullptr) {
    sdk::reply_err(std::move(reply), 404, "No such request");
    co_return;
  }
  if (!is_pending(*row)) {
    sdk::reply_err(std::move(reply), 409, "Request already decided");
    co_return;
  }
  const Bytes owner = *row->author;
  auto key = Hash::from_bytes(*hash);
  if (!key) {
    sdk::reply_err(std::move(reply), 400, "Bad hash");
    co_return;
  }

  // Only one decision of a request at a time, and only on a request still pending once
  // it holds the claim: a decision that finished meanwhile is seen in the table again.
  if (!claim_decision(*hash)) {
    sdk::reply_err(std::move(reply), 409, "Request already decided");
    co_return;
  }
  auto reread = load_requests(rendered);
  std::vector<RequestRow> now = co_await std::move(reread);
  const RequestRow* current = find_row(now, *hash);
  if (current == nullptr || !is_pending(*current)) {
    release_decision(*hash);
    sdk::reply_err(std::move(reply), 409, "Request already decided");
    co_return;
  }

  auto host = call_kernel_async(services, "host.get", CborValue::array({}));
  CoreReply host_reply = co_await std::move(host);
  std::optional<Bytes> hid = take_hid_bytes(host_reply ? std::optional<CborValue>(std::move(*host_reply)) : std::nullopt);

  Update update;
  map_builder_insert(update, "status", CborValue::text(word));
  map_builder_insert(update, "decided", CborValue::integer(now_ms()));
  if (hid) map_builder_insert(update, "decidedBy", CborValue::bytes(std::move(*hid)));
  auto edit = services->store->edit(Filter().by_hash(*key), std::move(update), owner);
  StoreResult<EditOutcome> edited = co_await std::move(edit);
  release_decision(*hash);
  if (!edited) {
    sdk::reply_err(std::move(reply), 500, method + ": " + edited.error().message());
    co_return;
  }
  auto apply = apply_request_decisions(services, rendered);
  co_await std::move(apply);
  sdk::reply_ack(std::move(reply), CborValue::boolean(true));
}

// The window asked for, in seconds: a positive ttl up to the core's longest, else the
// default.
int64_t join_ttl(std::span<const CborValue> args) {
  auto ttl = app_base::arg_i64(args, 1, "ttl");
  if (!ttl || *ttl <= 0) return kJoinTtlDefault;
  return std::min(*ttl, kJoinTtlMax);
}

// The identity uid a join-window method names first in its argument array; on a bad
// argument the reply is answered with 400 and nothing is returned.
std::optional<Bytes> window_uid(const app_base::ArgList& list, sdk::ReplyHandle& reply) {
  if (!list) {
    sdk::reply_err(std::move(reply), 400, list.error());
    return std::nullopt;
  }
  auto uid = app_base::arg_bytes(*list, 0, "uid");
  if (!uid) {
    sdk::reply_err(std::move(reply), 400, uid.error());
    return std::nullopt;
  }
  return std::move(*uid);
}

Task<> join_window_open_task(ServicesPtr services, RenderedDb rendered, CborValue args, sdk::ReplyHandle reply) {
  const app_base::ArgList list = app_base::arg_list(args);
  std::optional<Bytes> uid = window_uid(list, reply);
  if (!uid) co_return;
  const int64_t ttl = join_ttl(*list);
  CborValue::Map options;
  options.emplace_back(text("ttl"), CborValue::integer(ttl));
  auto enable = call_kernel_async(services, "identity.join.enable",
                                  CborValue::array({CborValue::bytes(*uid), CborValue::map(std::move(options))}));
  CoreReply enabled = co_await std::move(enable);
  if (!enabled) {
    sdk::reply_err(std::move(reply), 500, "join.enable: " + enabled.error());
    co_return;
  }
  const CborValue* code = cbor_map_get(*enabled, "code");
  std::string window_code = code && code->as_text() ? *code->as_text() : std::string();

  auto read = load_requests(rendered);
  std::vector<RequestRow> rows = co_await std::move(read);
  auto close = close_join_windows(services, std::move(rows), *uid, std::nullopt);
  co_await std::move(close);

  CborValue::Map window;
  window.emplace_back(text("uid"), CborValue::bytes(*uid));
  window.emplace_back(text("kind"), text("joinWindow"));
  window.emplace_back(text("code"), CborValue::text(std::move(window_code)));
  window.emplace_back(text("expires"), CborValue::integer(now_seconds() + ttl));
  window.emplace_back(text("closed"), CborValue::boolean(false));
  window.emplace_back(text("opened"), CborValue::integer(now_ms()));
  window.emplace_back(text("write"), CborValue::map({{text("*"), text("uid")}}));
  window.emplace_back(text("share"), CborValue::map({{text("self"), CborValue::boolean(true)}}));
  auto doc = Document::from_value(CborValue::map(std::move(window)));
  if (doc) {
    auto add = services->store->add("request", std::move(*doc), *uid);
    StoreResult<Hash> added = co_await std::move(add);
    if (!added) std::fprintf(stderr, "[joinWindow.open] store.add failed: %s\n", added.error().diagnostic().c_str());
  }
  sdk::reply_ack(std::move(reply), std::move(*enabled));
}

Task<> join_window_close_task(ServicesPtr services, RenderedDb rendered, CborValue args, sdk::ReplyHandle reply) {
  const app_base::ArgList list = app_base::arg_list(args);
  std::optional<Bytes> uid = window_uid(list, reply);
  if (!uid) co_return;
  auto disable = call_kernel_async(services, "identity.join.disable", CborValue::array({CborValue::bytes(*uid)}));
  CoreReply disabled = co_await std::move(disable);
  // The windows are closed in the documents either way: the next decisions run asks the
  // core again while it still shows the window's code.
  auto read = load_requests(rendered);
  std::vector<RequestRow> rows = co_await std::move(read);
  auto close = close_join_windows(services, std::move(rows), *uid, std::nullopt);
  co_await std::move(close);
  if (!disabled) {
    sdk::reply_err(std::move(reply), 500, "join.disable: " + disabled.error());
    co_return;
  }
  sdk::reply_ack(std::move(reply), CborValue::boolean(true));
}

}  // namespace

void register_request_methods(sdk::RpcServer& server, std::shared_ptr<app_base::Services> services,
                              RenderedDb rendered) {
  sdk::rpc_server_register(server, "request.list", [rendered](sdk::MethodCall, sdk::ReplyHandle handle) {
    app_base::spawn_task(request_list_task(rendered, std::move(handle)));
  });
  for (const auto& [method, word] : {std::pair{"request.accept", "accepted"}, {"request.decline", "declined"}})
    sdk::rpc_server_register(server, method,
                             [services, rendered, word = std::string(word), method = std::string(method)](
                                 sdk::MethodCall call, sdk::ReplyHandle handle) {
                               app_base::spawn_task(request_decide_task(services, rendered, word, method,
                                                                        std::move(call.args), std::move(handle)));
                             });
  sdk::rpc_server_register(server, "joinWindow.open", [services, rendered](sdk::MethodCall call, sdk::ReplyHandle handle) {
    app_base::spawn_task(join_window_open_task(services, rendered, std::move(call.args), std::move(handle)));
  });
  sdk::rpc_server_register(server, "joinWindow.close", [services, rendered](sdk::MethodCall call, sdk::ReplyHandle handle) {
    app_base::spawn_task(join_window_close_task(services, rendered, std::move(call.args), std::move(handle)));
  });
}

}  // namespace vesk::dashboard
