// The seven directory methods. Each checks its arguments at once (400 with the argument
// readers' texts) and hands its work to a job on the directory's own threads, since
// every relay and core request blocks until its reply or the one-shot limit. The relay
// is asked through the link's client; the core through a share of the services' app
// link, taken under its lock and used without it. What the relay keeps is the relay's.
#include <utility>  // before Asio's awaitable.hpp, which needs std::exchange

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app-base/rpc/rpc.h"
#include "dashboard/directory/directory.h"

namespace vesk::dashboard {

namespace {

namespace asio = boost::asio;

// Jobs wait on the network for up to a minute each; they get threads of their own so
// that the runtime's workers never wait with them. Never torn down, like the runtime.
constexpr unsigned kJobThreads = 16;
asio::thread_pool& job_pool() {
  static auto* pool = new asio::thread_pool(kJobThreads);
  return *pool;
}

using JobResult = std::expected<CborValue, std::string>;
using Job = std::function<JobResult()>;
// Reads the arguments into a job, or gives the 400 text.
using Prepare = std::function<std::expected<Job, std::string>(const CborValue& args)>;

CborValue array_of(CborValue::Array items) { return CborValue::array(std::move(items)); }

std::expected<CborValue, std::string> arg_any(std::span<const CborValue> args, size_t index, std::string_view name) {
  if (index >= args.size())
    return std::unexpected("missing arg " + std::to_string(index) + " (" + std::string(name) + ")");
  return args[index];
}

void register_job_method(sdk::RpcServer& server, const std::string& op, Prepare prepare) {
  app_base::register_task_method(
      server, op, [op, prepare](CborValue args, sdk::ReplyHandle reply) -> asio::awaitable<void> {
        auto job = prepare(args);
        if (!job) {
          sdk::reply_err(reply, 400, job.error());
          co_return;
        }
        asio::post(job_pool(), [op, job = std::move(*job), reply] {
          JobResult result = [&]() -> JobResult {
            try {
              return job();
            } catch (const std::exception& e) {
              return std::unexpected(std::string(e.what()));
            }
          }();
          if (result)
            sdk::reply_ack(reply, std::move(*result));
          else
            sdk::reply_err(reply, 500, op + ": " + result.error());
        });
        co_return;
      });
}

// ---------------------------------------------------------------------------
// Requests.

JobResult ask(sdk::RpcClient& client, std::string_view op, CborValue args) {
  auto reply = sdk::rpc_one_shot(client, op, std::move(args));
  if (!reply) return std::unexpected(reply.error().message());
  return std::move(*reply);
}

std::expected<int64_t, std::string> relay_time(sdk::RpcClient& relay) {
  auto time = sdk::rpc_one_shot_typed<int64_t>(relay, "time", array_of({}));
  if (!time) return std::unexpected(time.error().message());
  return *time;
}

// A share of the core client; the lock is held only while it is taken.
std::expected<std::shared_ptr<sdk::RpcClient>, std::string> core_client(const DirectoryHandle& h) {
  if (!h.kernel) return std::unexpected("no kernel attached");
  std::lock_guard lock(h.kernel->mutex);
  if (!h.kernel->app || !h.kernel->app->client) return std::unexpected("no kernel attached");
  return h.kernel->app->client;
}

// The core's "identity.sign" of bytes for uid, as a signed entry.
JobResult sign_entry(sdk::RpcClient& core, const Bytes& uid, const Bytes& bytes) {
  auto signed_reply = ask(core, "identity.sign", array_of({CborValue::bytes(uid), CborValue::bytes(bytes)}));
  if (!signed_reply) return std::unexpected("identity.sign: " + signed_reply.error());
  return parse_sign_reply(bytes, *signed_reply);
}

CborValue text_keyed(std::initializer_list<std::pair<const char*, CborValue>> entries) {
  CborValue::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(CborValue::text(k), v);
  return CborValue::map(std::move(m));
}

// ---------------------------------------------------------------------------
// The jobs.

JobResult publish(const DirectoryHandle& h, const Bytes& uid, const std::optional<CborValue>& meta) {
  auto core = core_client(h);
  if (!core) return std::unexpected(core.error());
  auto exported = ask(**core, "identity.export", array_of({CborValue::bytes(uid)}));
  if (!exported) return std::unexpected("identity.export: " + exported.error());
  // A document that is not a map cannot take the genesis or the meta; it goes out as it is.
  if (exported->is_map() && h.genesis)
    if (auto genesis = h.genesis(uid)) exported->as_map()->emplace_back(CborValue::text("genesis"), CborValue::bytes(*genesis));
  if (meta && exported->is_map()) exported->as_map()->emplace_back(CborValue::text("meta"), *meta);
  const Bytes document = encode_value(*exported);
  auto entry = sign_entry(**core, uid, document);
  if (!entry) return entry;
  auto time = relay_time(*h.client);
  if (!time) return std::unexpected(time.error());
  const Bytes stamp = encode_value(text_keyed({{"uid", CborValue::bytes(uid)}, {"timestamp", CborValue::integer(*time)}}));
  return ask(*h.client, "directory.publish", array_of({std::move(*entry), CborValue::bytes(stamp)}));
}

JobResult unpublish(const DirectoryHandle& h, const Bytes& uid) {
  auto core = core_client(h);
  if (!core) return std::unexpected(core.error());
  auto time = relay_time(*h.client);
  if (!time) return std::unexpected(time.error());
  const Bytes intent = encode_value(
      text_keyed({{"op", CborValue::text("directory.unpublish")}, {"timestamp", CborValue::integer(*time)}}));
  auto entry = sign_entry(**core, uid, intent);
  if (!entry) return entry;
  auto done = ask(*h.client, "directory.unpublish", array_of({CborValue::bytes(uid), std::move(*entry)}));
  if (!done) return done;
  return CborValue::boolean(true);
}

// Whether the entry (a map with a "cert") speaks for the uid it names.
bool entry_verified(const CborValue& entry) {
  const CborValue* cert = entry.map_get("cert");
  if (!cert || !verify_signed_entry(*cert)) return false;
  const CborValue* named = entry.map_get("uid");
  return !named || (named->as_bytes() && *named->as_bytes() == *cert->map_get("uid")->as_bytes());
}

// The relay's answer with "verified" added to each entry it lists.
CborValue marked_entries(CborValue found) {
  if (CborValue::Array* entries = found.as_array())
    for (CborValue& entry : *entries)
      if (entry.is_map() && entry.map_get("cert"))
        entry.as_map()->emplace_back(CborValue::text("verified"), CborValue::boolean(entry_verified(entry)));
  return found;
}

// The entry's certificate goes to the core only when its signature is its identity's:
// a relay could otherwise hand out an identity document that its signer never signed.
// An entry that does not speak for its uid (anybody may publish one for any uid, with a
// key and a host of their own) goes only on the user's say, and then still only signed
// by a signer its own document names.
JobResult friend_request(const DirectoryHandle& h, const Bytes& uid, const CborValue& entry, bool unverified_ok) {
  const CborValue* cert = entry.is_map() && !entry.as_map()->empty() ? entry.map_get("cert") : nullptr;
  if (!cert) return std::unexpected("entry: missing cert");
  if (auto checked = check_entry_signature(*cert); !checked) return std::unexpected(checked.error());
  if (!unverified_ok)
    if (auto verified = verify_signed_entry(*cert); !verified) return std::unexpected(verified.error());
  const CborValue* named = entry.map_get("uid");
  if (named && named->as_bytes() && *named->as_bytes() != *cert->map_get("uid")->as_bytes())
    return std::unexpected("entry: uid is not its cert's");
  const Bytes certificate = encode_value(*cert);
  auto core = core_client(h);
  if (!core) return std::unexpected(core.error());
  auto sent = ask(**core, "identity.contact.request.send", array_of({CborValue::bytes(uid), CborValue::bytes(certificate)}));
  if (!sent) return std::unexpected("contact.request.send: " + sent.error());
  return sent;
}

}  // namespace

void register_directory_methods(sdk::RpcServer& server, std::shared_ptr<DirectoryHandle> handle) {
  using std::expected, std::unexpected;
  auto h = std::move(handle);

  app_base::register_task_method(server, "directory.status",
                                 [h](CborValue, sdk::ReplyHandle reply) -> asio::awaitable<void> {
                                   sdk::reply_ack(reply, text_keyed({{"connected", CborValue::boolean(h->connected->load())}}));
                                   co_return;
                                 });

  register_job_method(server, "directory.time", [h](const CborValue&) -> expected<Job, std::string> {
    return Job([h]() -> JobResult {
      auto time = relay_time(*h->client);
      if (!time) return unexpected(time.error());
      return CborValue::integer(*time);
    });
  });

  register_job_method(server, "directory.find", [h](const CborValue& args) -> expected<Job, std::string> {
    auto list = app_base::arg_list(args);
    if (!list) return unexpected(list.error());
    auto search = arg_any(*list, 0, "search");
    if (!search) return unexpected(search.error());
    return Job([h, search = std::move(*search)]() -> JobResult {
      auto found = ask(*h->client, "directory.find", array_of({search}));
      if (!found) return found;
      return marked_entries(std::move(*found));
    });
  });

  register_job_method(server, "directory.publish", [h](const CborValue& args) -> expected<Job, std::string> {
    auto list = app_base::arg_list(args);
    if (!list) return unexpected(list.error());
    auto uid = app_base::arg_bytes(*list, 0, "uid");
    if (!uid) return unexpected(uid.error());
    std::optional<CborValue> meta;
    if (list->size() >= 2) meta = (*list)[1];
    return Job([h, uid = std::move(*uid), meta = std::move(meta)] { return publish(*h, uid, meta); });
  });

  register_job_method(server, "directory.unpublish", [h](const CborValue& args) -> expected<Job, std::string> {
    auto list = app_base::arg_list(args);
    if (!list) return unexpected(list.error());
    auto uid = app_base::arg_bytes(*list, 0, "uid");
    if (!uid) return unexpected(uid.error());
    return Job([h, uid = std::move(*uid)] { return unpublish(*h, uid); });
  });

  register_job_method(server, "directory.remove", [h](const CborValue& args) -> expected<Job, std::string> {
    auto list = app_base::arg_list(args);
    if (!list) return unexpected(list.error());
    auto id = app_base::arg_str(*list, 0, "id");
    if (!id) return unexpected(id.error());
    return Job([h, id = std::move(*id)]() -> JobResult {
      auto done = ask(*h->client, "directory.remove", array_of({CborValue::text(id)}));
      if (!done) return done;
      return CborValue::boolean(true);
    });
  });

  register_job_method(server, "directory.friendRequest", [h](const CborValue& args) -> expected<Job, std::string> {
    auto list = app_base::arg_list(args);
    if (!list) return unexpected(list.error());
    auto uid = app_base::arg_bytes(*list, 0, "uid");
    if (!uid) return unexpected(uid.error());
    auto entry = arg_any(*list, 1, "entry");
    if (!entry) return unexpected(entry.error());
    bool unverified_ok = false;
    if (list->size() >= 3)
      if (const CborValue* say = (*list)[2].is_map() ? (*list)[2].map_get("unverified") : nullptr)
        unverified_ok = say->as_bool() == std::optional<bool>(true);
    return Job([h, uid = std::move(*uid), entry = std::move(*entry), unverified_ok] {
      return friend_request(*h, uid, entry, unverified_ok);
    });
  });
}

}  // namespace vesk::dashboard
