// The core's contacts of the user's own identities and its pending contact and join
// requests, copied into contact and request documents. These phases only add: a
// document once written is never edited or removed here, whatever the core says later.
#include <cstdio>

#include "dashboard/lib/cbor_text.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/mirror_parts.h"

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

}  // namespace

Task<> sync_contacts(ServicesPtr services, RenderedDb rendered) {
  auto list = call_kernel_async(services, "identity.list", CborValue::array({}));
  CoreReply identities = co_await std::move(list);
  if (!identities || !identities->as_array()) co_return;
  for (const CborValue& identity : *identities->as_array()) {
    auto uid = local_identity_uid(identity);
    if (!uid) continue;
    auto contacts_call = call_kernel_async(services, "identity.contact.list", CborValue::array({CborValue::bytes(*uid)}));
    CoreReply contacts = co_await std::move(contacts_call);
    if (!contacts || !contacts->as_array() || contacts->as_array()->empty()) continue;
    auto read = known_contact_uids(rendered, *uid);
    std::set<std::string> known = co_await std::move(read);
    for (const CborValue& contact : *contacts->as_array()) {
      auto contact_uid = cbor_map_get_bytes(contact, "uid");
      if (!contact_uid || known.count(to_hex(*contact_uid))) continue;
      CborValue::Map m;
      m.emplace_back(text("uid"), CborValue::bytes(*uid));
      m.emplace_back(text("contactUid"), CborValue::bytes(*contact_uid));
      m.emplace_back(text("name"), text_or_empty(cbor_map_get(contact, "name")));
      m.emplace_back(text("write"), write_rules());
      m.emplace_back(text("share"), share_self());
      auto add = add_document(services, "contact", CborValue::map(std::move(m)), *uid, "sync_contacts");
      co_await std::move(add);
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
