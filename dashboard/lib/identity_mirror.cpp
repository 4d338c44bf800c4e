// What the core knows of each own identity and its document lacks, written into the
// identity document: signers, hosts, this device's own entry and transports, and host
// names the document is missing. Nothing is removed from the document and the core is
// not changed; an identity without a document is asked for through sync instead.
#include <map>
#include <set>

#include "dashboard/lib/cbor_text.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/mirror_parts.h"

namespace vesk::dashboard {

// Takes either spelling of the id key, hostId first. host_id is looked up just when hostId is
// absent, so a hostId that yields no id is not made good by a host_id beside it.
std::optional<std::string> host_id_hex(const CborValue& host) {
  if (!host.is_map()) return std::nullopt;
  const CborValue* id = host.map_get("hostId");
  if (id == nullptr) id = host.map_get("host_id");
  return id_text(id);
}

// Keeps the list's order and drops elements that are not text. A host without a transports array
// gives an empty vector.
std::vector<std::string> host_transports(const CborValue& host) {
  std::vector<std::string> out;
  const CborValue* list = cbor_map_get(host, "transports");
  if (list && list->as_array())
    for (const CborValue& t : *list->as_array())
      if (t.as_text()) out.push_back(*t.as_text());
  return out;
}

namespace {

// Null stands for a null value, a missing key and a value that is not an array, so callers test
// one pointer. The result points into value, which must outlive it.
const CborValue::Array* array_at(const CborValue* value, std::string_view key) {
  if (value == nullptr) return nullptr;
  const CborValue* v = cbor_map_get(*value, key);
  return v ? v->as_array() : nullptr;
}

// Replaces the entry of array whose key is id by entry, or appends it.
Task<> replace_entry(ServicesPtr services, Hash doc, Bytes uid, const char* array, const char* key, Bytes id,
                     CborValue entry) {
  // Pull and push travel in one edit. The new entry is not merged with the old one, so a caller
  // has to copy over whatever fields should survive.
  Update update;
  update.pull.insert_or_assign(array, CborValue::map({{text(key), CborValue::bytes(std::move(id))}}));
  update.push.insert_or_assign(array, std::move(entry));
  // The outcome is dropped, so a failed edit does not stop the steps after it; the next pass
  // compares again and retries what is still missing.
  auto edit = services->store->edit(Filter().by_hash(doc), std::move(update), std::move(uid));
  (void)co_await std::move(edit);
}

// An entry without a readable id compares as an empty optional, unequal to any id, and is passed
// over. The first match wins, and the pointer is valid as long as hosts is.
const CborValue* host_with_id(const CborValue::Array* hosts, const std::string& id) {
  if (hosts == nullptr) return nullptr;
  for (const CborValue& h : *hosts)
    if (host_id_hex(h) == id) return &h;
  return nullptr;
}

// doc and core_identity are references used across co_await, so the caller must keep both alive
// until the task ends.
Task<> mirror_signers(ServicesPtr services, const CborValue& doc, const CborValue& core_identity, Bytes uid, Hash hash) {
  const CborValue::Array* core_signers = array_at(&core_identity, "signers");
  if (core_signers == nullptr) co_return;
  // Public keys come from identity.export, by signer id. If that call fails the map stays empty
  // and missing signers are still written, without pubkey.
  std::map<std::string, Bytes> known_keys;
  auto exported_call = call_kernel_async(services, "identity.export", CborValue::array({CborValue::bytes(uid)}));
  CoreReply exported = co_await std::move(exported_call);
  if (exported)
    if (const CborValue::Array* signers = array_at(&*exported, "signers"))
      for (const CborValue& s : *signers) {
        auto id = id_text(cbor_map_get(s, "signerId"));
        auto key = cbor_map_get_bytes(s, "pubkey");
        if (id && key) known_keys[*id] = std::move(*key);
      }
  std::set<std::string> in_doc;
  if (const CborValue::Array* signers = array_at(&doc, "signers"))
    for (const CborValue& s : *signers)
      if (auto id = id_text(cbor_map_get(s, "signerId"))) in_doc.insert(*id);
  // With A and B in the core and A in the document, just B is written; A's entry is left as it
  // stands.
  for (const CborValue& s : *core_signers) {
    auto id = id_text(cbor_map_get(s, "signerId"));
    if (!id || in_doc.count(*id)) continue;
    // Ids are compared as text but stored as bytes, so an id that is not valid hex is skipped.
    auto id_bytes_value = from_hex(*id);
    if (!id_bytes_value) continue;
    CborValue::Map entry;
    entry.emplace_back(text("signerId"), CborValue::bytes(*id_bytes_value));
    if (const CborValue* name = cbor_map_get(s, "name"); name && name->is_text()) entry.emplace_back(text("name"), *name);
    if (auto key = known_keys.find(*id); key != known_keys.end())
      entry.emplace_back(text("pubkey"), CborValue::bytes(key->second));
    auto edit = replace_entry(services, hash, uid, "signers", "signerId", *id_bytes_value, CborValue::map(std::move(entry)));
    co_await std::move(edit);
  }
}

// The steps below all compare with doc as it was loaded; what an earlier step wrote does not show
// in doc_hosts or doc_ids.
Task<> mirror_hosts(ServicesPtr services, const CborValue& doc, const CborValue& core_identity, Bytes uid, Hash hash,
                    std::optional<Bytes> own_hid, std::optional<std::string> own_name) {
  // A core identity without a hosts array becomes an empty list, not an early return, because this
  // device's own entry may still have to be added.
  CborValue::Array core_hosts;
  if (const CborValue::Array* hosts = array_at(&core_identity, "hosts")) core_hosts = *hosts;
  const CborValue::Array* doc_hosts = array_at(&doc, "hosts");
  std::set<std::string> doc_ids;
  if (doc_hosts)
    for (const CborValue& h : *doc_hosts)
      if (auto id = host_id_hex(h)) doc_ids.insert(*id);
  // Hex, to match host_id_hex. Without own_hid it is empty, which turns off both steps for this
  // device and the own_name fallback.
  const std::optional<std::string> own_id = own_hid ? std::optional(to_hex(*own_hid)) : std::nullopt;

  // Hosts the core lists and the document lacks.
  for (const CborValue& h : core_hosts) {
    if (!h.as_map() || h.as_map()->empty()) continue;
    auto id = host_id_hex(h);
    if (!id || doc_ids.count(*id)) continue;
    auto id_value = from_hex(*id);
    if (!id_value) continue;
    CborValue::Map entry;
    entry.emplace_back(text("hostId"), CborValue::bytes(*id_value));
    // The core's name wins when it is text; own_name stands in for this device alone. An entry
    // written without a name can get one on a later pass, from the last step.
    if (const CborValue* name = h.map_get("name"); name && name->is_text())
      entry.emplace_back(text("name"), *name);
    else if (own_id && *own_id == *id && own_name)
      entry.emplace_back(text("name"), CborValue::text(*own_name));
    if (const CborValue* t = h.map_get("transports")) entry.emplace_back(text("transports"), *t);
    if (const CborValue* r = h.map_get("role")) entry.emplace_back(text("role"), *r);
    auto edit = replace_entry(services, hash, uid, "hosts", "hostId", *id_value, CborValue::map(std::move(entry)));
    co_await std::move(edit);
  }

  // This device's transports, as the core has them now.
  if (own_id && doc_hosts) {
    const CborValue* d = host_with_id(doc_hosts, *own_id);
    const CborValue* c = host_with_id(&core_hosts, *own_id);
    if (c && d) {
      // An empty list from the core leaves the document's transports alone. Order counts: a, b
      // against b, a is a difference and causes a write.
      std::vector<std::string> core_transports = host_transports(*c);
      if (!core_transports.empty() && core_transports != host_transports(*d)) {
        // The entry is built anew around the core's transports, with name and role taken from the
        // document's entry, not from the core's.
        CborValue::Map entry;
        entry.emplace_back(text("hostId"), CborValue::bytes(*own_hid));
        for (const char* key : {"name", "role"})
          if (const CborValue* v = d->map_get(key); v && v->is_text()) entry.emplace_back(text(key), *v);
        // Comparing with a true optional keeps out false and values that are not booleans; the
        // field is then left out.
        if (const CborValue* p = d->map_get("public"); p && p->as_bool() == std::optional<bool>(true))
          entry.emplace_back(text("public"), CborValue::boolean(true));
        CborValue::Array list;
        for (std::string& t : core_transports) list.push_back(CborValue::text(std::move(t)));
        entry.emplace_back(text("transports"), CborValue::array(std::move(list)));
        auto edit = replace_entry(services, hash, uid, "hosts", "hostId", *own_hid, CborValue::map(std::move(entry)));
        co_await std::move(edit);
      }
    }
  }

  // This device's own entry when neither the document nor the core lists it.
  if (own_id && !doc_ids.count(*own_id) && !host_with_id(&core_hosts, *own_id)) {
    // doc_ids predates the writes above, so the core_hosts test is what stops a host just added
    // from the core being replaced by this shorter entry.
    CborValue::Map entry;
    entry.emplace_back(text("hostId"), CborValue::bytes(*own_hid));
    if (own_name) entry.emplace_back(text("name"), CborValue::text(*own_name));
    auto edit = replace_entry(services, hash, uid, "hosts", "hostId", *own_hid, CborValue::map(std::move(entry)));
    co_await std::move(edit);
  }

  // Names the document is missing and the core knows; a name is filled, never changed.
  if (doc_hosts) {
    for (const CborValue& c : core_hosts) {
      auto id = host_id_hex(c);
      const CborValue* name = cbor_map_get(c, "name");
      if (!id || !name || !name->as_text() || name->as_text()->empty()) continue;
      const CborValue* d = host_with_id(doc_hosts, *id);
      if (d == nullptr) continue;
      // An absent or empty name counts as missing; one that is not text counts as present. With
      // "desk" in the core, "" becomes "desk" but "lab" stays.
      if (const CborValue* dn = d->map_get("name"); dn && (!dn->as_text() || !dn->as_text()->empty())) continue;
      auto id_value = from_hex(*id);
      if (!id_value) continue;
      CborValue::Map entry;
      entry.emplace_back(text("hostId"), CborValue::bytes(*id_value));
      // host_with_id matches maps only, so as_map is not null here. The id and name keys are
      // skipped because they are added separately and would otherwise appear twice.
      for (const auto& [k, v] : *d->as_map()) {
        const std::string* key = k.as_text();
        if (key && (*key == "host_id" || *key == "hostId" || *key == "name")) continue;
        entry.emplace_back(k, v);
      }
      entry.emplace_back(text("name"), *name);
      auto edit = replace_entry(services, hash, uid, "hosts", "hostId", *id_value, CborValue::map(std::move(entry)));
      co_await std::move(edit);
    }
  }
}

}  // namespace

// Identities are handled one after another. A failed identity.list ends the pass, while a failed
// identity.get skips that identity alone.
Task<> mirror_identities(ServicesPtr services, RenderedDb rendered, BusPtr bus) {
  auto list = call_kernel_async(services, "identity.list", CborValue::array({}));
  CoreReply identities = co_await std::move(list);
  if (!identities || !identities->as_array()) co_return;
  auto host_call = call_kernel_async(services, "host.get", CborValue::array({}));
  CoreReply host = co_await std::move(host_call);
  // Both stay empty when host.get fails; the pass still mirrors signers and the hosts the core
  // lists.
  std::optional<Bytes> own_hid;
  std::optional<std::string> own_name;
  if (host && host->is_map()) {
    own_hid = cbor_map_get_bytes(*host, "hid");
    if (const CborValue* n = host->map_get("name"); n && n->as_text()) own_name = *n->as_text();
  }
  for (const CborValue& element : *identities->as_array()) {
    auto uid = local_identity_uid(element);
    if (!uid) continue;
    // The uid doubles as the hash of the identity's document; one that does not convert is
    // skipped.
    auto hash = Hash::from_bytes(*uid);
    if (!hash) continue;
    auto read = load_identity_doc(rendered, *uid);
    std::optional<CborValue> doc = co_await std::move(read);
    if (!doc) {
      auto pull = add_pull_roots(services, rendered, bus, *uid, *uid);
      co_await std::move(pull);
      continue;
    }
    auto get = call_kernel_async(services, "identity.get", CborValue::array({CborValue::bytes(*uid)}));
    CoreReply core_identity = co_await std::move(get);
    if (!core_identity) continue;
    // Both tasks get the same loaded doc. Signer edits do not make it stale for mirror_hosts,
    // which reads just the hosts array.
    auto signers = mirror_signers(services, *doc, *core_identity, *uid, *hash);
    co_await std::move(signers);
    auto hosts = mirror_hosts(services, *doc, *core_identity, *uid, *hash, own_hid, own_name);
    co_await std::move(hosts);
  }
}

}  // namespace vesk::dashboard
