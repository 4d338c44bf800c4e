// The core's contacts of the user's own identities and its pending contact and join
// requests, copied into contact and request documents. These phases only add: a
// document once written is never removed here, and edited only to bring the contact's
// keys and hosts up to what the core holds.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "dashboard/lib/cbor_text.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/methods.h"
#include "dashboard/lib/mirror_parts.h"
#include "dashboard/lib/rendered_read.h"

namespace vesk::dashboard {

namespace {

CborValue write_rules() { return CborValue::map({{text("*"), text("uid")}}); }
CborValue share_self() { return CborValue::map({{text("self"), CborValue::boolean(true)}}); }

CborValue text_or_empty(const CborValue* v) { return v && v->is_text() ? *v : text(""); }

Task<> add_document(ServicesPtr services, const char* type, CborValue content, Bytes luid, const char* tag) {
  auto doc = Document::from_value(std::move(content));
  if (!doc) co_return;
  auto add = services->store->add(type, std::move(*doc), std::move(luid));
  StoreResult<Hash> added = co_await std::move(add);
  if (!added) std::fprintf(stderr, "[%s] store.add(%s) failed: %s\n", tag, type, added.error().diagnostic().c_str());
}

CborValue request_document(const CborValue& request, const Bytes& luid, const Bytes& ruid) {
  const CborValue* kind = cbor_map_get(request, "kind");
  const bool join = kind && kind->as_text() && *kind->as_text() == "join";
  CborValue::Map m;
  m.emplace_back(text("uid"), CborValue::bytes(luid));
  m.emplace_back(text("kind"), text(join ? "joinRequest" : "contactRequest"));
  m.emplace_back(text("ruid"), CborValue::bytes(ruid));
  m.emplace_back(text("name"), text_or_empty(cbor_map_get(request, "name")));
  m.emplace_back(text("status"), text("pending"));
  m.emplace_back(text("received"), CborValue::integer(now_ms()));
  for (const char* key : {"device", "fingerprint"})
    if (const CborValue* v = cbor_map_get(request, key); v && v->is_text()) m.emplace_back(text(key), *v);
  if (auto cert = cbor_map_get_bytes(request, "cert")) m.emplace_back(text("cert"), CborValue::bytes(std::move(*cert)));
  if (const CborValue* signers = cbor_map_get(request, "signers")) m.emplace_back(text("signers"), *signers);
  m.emplace_back(text("write"), write_rules());
  m.emplace_back(text("share"), share_self());
  return CborValue::map(std::move(m));
}

// The contact's signer keys and hosts as this core holds them (it learnt them when the
// two became contacts), as an identity document names them, and the contact's
// certificate that last brought this core new signers of it. The user's other devices
// import a contact they do not hold yet from the keys and hosts (a device that joined
// later can verify the contact's own identity document only once it holds one of these
// keys); a contact they hold already takes new keys from the certificate alone, which
// their core checks against the signers it holds.
Task<CborValue::Map> contact_keys(ServicesPtr services, Bytes contact) {
  auto call = call_kernel_async(services, "identity.export", CborValue::array({CborValue::bytes(contact)}));
  CoreReply exported = co_await std::move(call);
  CborValue::Map out;
  if (!exported) co_return out;
  CborValue::Array signers, hosts;
  if (const CborValue* list = cbor_map_get(*exported, "signers"); list && list->as_array())
    for (const CborValue& s : *list->as_array()) {
      auto key = cbor_map_get_bytes(s, "pubkey");
      if (!key) continue;
      CborValue::Map m;
      if (auto id = cbor_map_get_bytes(s, "signerId")) m.emplace_back(text("signerId"), CborValue::bytes(std::move(*id)));
      m.emplace_back(text("pubkey"), CborValue::bytes(std::move(*key)));
      if (const CborValue* name = cbor_map_get(s, "name"); name && name->is_text()) m.emplace_back(text("name"), *name);
      signers.push_back(CborValue::map(std::move(m)));
    }
  if (const CborValue* list = cbor_map_get(*exported, "hosts"); list && list->as_array())
    for (const CborValue& h : *list->as_array()) {
      auto id = cbor_map_get_bytes(h, "host_id");
      if (!id) continue;
      CborValue::Map m;
      m.emplace_back(text("host_id"), CborValue::bytes(std::move(*id)));
      for (const char* key : {"name", "transports"})
        if (const CborValue* v = cbor_map_get(h, key)) m.emplace_back(text(key), *v);
      hosts.push_back(CborValue::map(std::move(m)));
    }
  if (signers.empty()) co_return out;
  out.emplace_back(text("signers"), CborValue::array(std::move(signers)));
  if (!hosts.empty()) out.emplace_back(text("hosts"), CborValue::array(std::move(hosts)));
  auto get = call_kernel_async(services, "identity.get", CborValue::array({CborValue::bytes(std::move(contact))}));
  CoreReply held = co_await std::move(get);
  if (held)
    if (auto cert = cbor_map_get_bytes(*held, "cert")) out.emplace_back(text("cert"), CborValue::bytes(std::move(*cert)));
  co_return out;
}

// The ids (hex text) of the "signers" ("signerId") and "hosts" (host ids) of an identity
// entry or a contact document.
std::set<std::string> ids_in(const CborValue& value, const char* list, bool hosts) {
  std::set<std::string> ids;
  const CborValue* items = cbor_map_get(value, list);
  if (items && items->as_array())
    for (const CborValue& item : *items->as_array())
      if (auto id = hosts ? host_id_hex(item) : id_text(cbor_map_get(item, "signerId"))) ids.insert(std::move(*id));
  return ids;
}

bool covers(const std::set<std::string>& have, const std::set<std::string>& want) {
  return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

// The contact documents of uid by hash, with the contact each names (as hex text) and
// the signer and host ids it carries.
struct ContactDoc {
  Bytes hash;
  std::string contact;
  std::set<std::string> signers, hosts;
};

// Only the user's own rows: a row somebody else wrote for the same contact must neither
// hide the core's contact nor be edited in its place.
Task<std::vector<ContactDoc>> contact_docs(RenderedDb rendered, Bytes uid) {
  auto read = load_contact_rows(rendered, std::move(uid));
  std::vector<ContactRow> rows = co_await std::move(read);
  std::vector<ContactDoc> out;
  for (ContactRow& row : rows) {
    auto contact = id_text(row.content.map_get("contactUid"));
    if (!contact) continue;
    out.push_back({std::move(row.hash), std::move(*contact), ids_in(row.content, "signers", false),
                   ids_in(row.content, "hosts", true)});
  }
  co_return out;
}

}  // namespace

Task<> sync_contacts(ServicesPtr services, RenderedDb rendered) {
  auto list = call_kernel_async(services, "identity.list", CborValue::array({}));
  CoreReply identities = co_await std::move(list);
  if (!identities || !identities->as_array()) co_return;
  // The core's signer and host ids of every identity it knows, by uid (hex).
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> held;
  for (const CborValue& identity : *identities->as_array())
    if (auto id = id_text(cbor_map_get(identity, "uid")))
      held[*id] = {ids_in(identity, "signers", false), ids_in(identity, "hosts", true)};
  for (const CborValue& identity : *identities->as_array()) {
    auto uid = local_identity_uid(identity);
    if (!uid) continue;
    auto contacts_call = call_kernel_async(services, "identity.contact.list", CborValue::array({CborValue::bytes(*uid)}));
    CoreReply contacts = co_await std::move(contacts_call);
    if (!contacts || !contacts->as_array() || contacts->as_array()->empty()) continue;
    auto read = contact_docs(rendered, *uid);
    std::vector<ContactDoc> docs = co_await std::move(read);
    for (const CborValue& contact : *contacts->as_array()) {
      auto contact_uid = cbor_map_get_bytes(contact, "uid");
      if (!contact_uid) continue;
      const std::string contact_hex = to_hex(*contact_uid);
      auto doc = std::find_if(docs.begin(), docs.end(), [&](const ContactDoc& d) { return d.contact == contact_hex; });
      // A document that names every signer and host the core holds for the contact is
      // left as it is; one that lacks some (the contact added a device) is brought up to
      // date, so that the user's other devices let that device in too.
      const auto& core_ids = held[contact_hex];
      if (doc != docs.end() && !doc->signers.empty() && covers(doc->signers, core_ids.first) &&
          covers(doc->hosts, core_ids.second))
        continue;
      // The core's export lists the signers its identity list does: with none listed
      // there are no keys to ask it for.
      CborValue::Map keys;
      if (!core_ids.first.empty()) {
        auto keys_call = contact_keys(services, *contact_uid);
        keys = co_await std::move(keys_call);
      }
      if (doc != docs.end()) {
        auto hash = Hash::from_bytes(doc->hash);
        if (keys.empty() || !hash) continue;
        Update update;
        for (auto& [key, value] : keys) map_builder_insert(update, *key.as_text(), std::move(value));
        auto edit = services->store->edit(Filter().by_hash(*hash), std::move(update), *uid);
        (void)co_await std::move(edit);
        continue;
      }
      CborValue::Map m;
      m.emplace_back(text("uid"), CborValue::bytes(*uid));
      m.emplace_back(text("contactUid"), CborValue::bytes(*contact_uid));
      m.emplace_back(text("name"), text_or_empty(cbor_map_get(contact, "name")));
      for (auto& entry : keys) m.push_back(std::move(entry));
      m.emplace_back(text("write"), write_rules());
      m.emplace_back(text("share"), share_self());
      auto add = add_document(services, "contact", CborValue::map(std::move(m)), *uid, "sync_contacts");
      co_await std::move(add);
      docs.push_back({{}, contact_hex, core_ids.first, core_ids.second});
    }
  }
}

Task<> sync_requests(ServicesPtr services, RenderedDb rendered) {
  auto list = call_kernel_async(services, "identity.contact.request.list", CborValue::array({}));
  CoreReply requests = co_await std::move(list);
  if (!requests || !requests->as_array() || requests->as_array()->empty()) co_return;
  auto read = load_requests(rendered);
  std::vector<RequestRow> rows = co_await std::move(read);
  std::set<std::pair<std::string, std::string>> known;
  // Only the user's own rows stand for a request already mirrored: a row somebody else
  // wrote for the same pair must not hide the core's request.
  for (const RequestRow& row : rows) {
    const CborValue* kind = cbor_map_get(row.content, "kind");
    if (!row.author || !kind || !kind->as_text() || *kind->as_text() == "joinWindow") continue;
    auto ruid = id_text(cbor_map_get(row.content, "ruid"));
    if (ruid) known.emplace(to_hex(*row.author), std::move(*ruid));
  }
  for (const CborValue& request : *requests->as_array()) {
    const CborValue* status = cbor_map_get(request, "status");
    if (!status || !status->as_text() || *status->as_text() != "pending") continue;
    auto luid = cbor_map_get_bytes(request, "luid");
    auto ruid = cbor_map_get_bytes(request, "ruid");
    if (!luid || !ruid || known.count({to_hex(*luid), to_hex(*ruid)})) continue;
    auto add = add_document(services, "request", request_document(request, *luid, *ruid), *luid, "sync_requests");
    co_await std::move(add);
  }
}

}  // namespace vesk::dashboard
