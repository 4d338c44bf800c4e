// The documents carried back into the core: signers and hosts that an own identity's
// document holds (also from the user's other devices), and contacts with the identity
// each one names; a contact's new keys only by its own certificate, which the core
// checks. Each step reads the core afresh and calls only on a difference; the refresh
// job runs the mirror steps before them.
#include <cstdio>
#include <map>
#include <set>

#include "dashboard/lib/cbor_text.h"
#include "dashboard/lib/core_call.h"
#include "dashboard/lib/mirror_parts.h"

namespace vesk::dashboard {

namespace {

const CborValue::Array* array_at(const CborValue& value, std::string_view key) {
  const CborValue* v = cbor_map_get(value, key);
  return v ? v->as_array() : nullptr;
}

std::string name_text(const CborValue* host) {
  const CborValue* n = host ? cbor_map_get(*host, "name") : nullptr;
  return n && n->as_text() ? *n->as_text() : std::string();
}

bool public_flag(const CborValue& host) {
  const CborValue* p = cbor_map_get(host, "public");
  return p && p->as_bool() == std::optional<bool>(true);
}

Task<std::optional<CborValue::Array>> local_identities(ServicesPtr services, CborValue* whole = nullptr) {
  auto list = call_kernel_async(services, "identity.list", CborValue::array({}));
  CoreReply identities = co_await std::move(list);
  if (!identities || !identities->as_array()) co_return std::nullopt;
  if (whole) *whole = *identities;
  co_return std::move(*identities->as_array());
}

Task<> check_connections(ServicesPtr services) {
  auto call = call_kernel_async(services, "connection.check", CborValue::array({CborValue::integer(0)}));
  (void)co_await std::move(call);
}

// The host list sent for one identity: the document's hosts, then those the core holds
// and the document does not know yet (a host is never dropped from the core because
// its device's edit has not reached this document).
struct HostPlan {
  CborValue::Array hosts;
  bool differs = false;
};

HostPlan plan_hosts(const CborValue::Array& doc_hosts, const CborValue* core_identity,
                    const std::optional<std::string>& own_id) {
  std::map<std::string, CborValue> core_by_id;
  std::vector<std::string> core_order;
  if (core_identity)
    if (const CborValue::Array* hosts = array_at(*core_identity, "hosts"))
      for (const CborValue& h : *hosts)
        if (auto id = host_id_hex(h)) {
          if (!core_by_id.count(*id)) core_order.push_back(*id);
          core_by_id[*id] = h;
        }
  HostPlan plan;
  std::set<std::string> sent;
  for (const CborValue& e : doc_hosts) {
    auto id = host_id_hex(e);
    if (!id) continue;
    auto id_value = from_hex(*id);
    if (!id_value) continue;
    auto core = core_by_id.find(*id);
    const CborValue* core_host = core == core_by_id.end() ? nullptr : &core->second;
    CborValue::Map entry;
    entry.emplace_back(text("hostId"), CborValue::bytes(*id_value));
    std::string name = name_text(&e);
    if (name.empty()) name = name_text(core_host);
    if (!name.empty()) entry.emplace_back(text("name"), CborValue::text(name));
    if (const CborValue* role = cbor_map_get(e, "role")) entry.emplace_back(text("role"), *role);
    const CborValue* p = cbor_map_get(e, "public");
    entry.emplace_back(text("public"), CborValue::boolean(p && p->as_bool() ? *p->as_bool() : false));
    if (const CborValue* t = cbor_map_get(e, "transports"); t && own_id != *id) entry.emplace_back(text("transports"), *t);
    CborValue host = CborValue::map(std::move(entry));
    if (core_host == nullptr) {
      plan.differs = true;
    } else {
      std::vector<std::string> transports = host_transports(host);
      if (name_text(&host) != name_text(core_host) ||
          (!transports.empty() && transports != host_transports(*core_host)) ||
          public_flag(host) != public_flag(*core_host))
        plan.differs = true;
    }
    sent.insert(*id);
    plan.hosts.push_back(std::move(host));
  }
  for (const std::string& id : core_order)
    if (!sent.count(id)) {
      // The core's entry as it stands, under the key the core reads.
      const CborValue& h = core_by_id[id];
      auto id_value = from_hex(id);
      if (!id_value) continue;
      CborValue::Map entry;
      entry.emplace_back(text("hostId"), CborValue::bytes(*id_value));
      for (const char* key : {"name", "role", "public", "transports"})
        if (const CborValue* v = cbor_map_get(h, key)) entry.emplace_back(text(key), *v);
      plan.hosts.push_back(CborValue::map(std::move(entry)));
    }
  return plan;
}

}  // namespace

Task<> sync_signers(ServicesPtr services, RenderedDb rendered) {
  auto list = local_identities(services);
  std::optional<CborValue::Array> identities = co_await std::move(list);
  if (!identities) co_return;
  bool changed = false;
  for (const CborValue& element : *identities) {
    auto uid = local_identity_uid(element);
    if (!uid) continue;
    auto read = load_identity_doc(rendered, *uid);
    std::optional<CborValue> doc = co_await std::move(read);
    if (!doc || !array_at(*doc, "signers")) continue;
    auto get = call_kernel_async(services, "identity.get", CborValue::array({CborValue::bytes(*uid)}));
    CoreReply core_identity = co_await std::move(get);
    if (!core_identity) continue;
    std::set<std::string> core_ids;
    if (const CborValue::Array* signers = array_at(*core_identity, "signers"))
      for (const CborValue& s : *signers)
        if (auto id = id_text(cbor_map_get(s, "signerId"))) core_ids.insert(*id);
    for (const CborValue& s : *array_at(*doc, "signers")) {
      auto id = id_text(cbor_map_get(s, "signerId"));
      if (!id || core_ids.count(*id)) continue;
      auto key_text = id_text(cbor_map_get(s, "pubkey"));
      if (!key_text) continue;
      auto key = from_hex(*key_text);
      if (!key) continue;
      const CborValue* name = cbor_map_get(s, "name");
      auto add = call_kernel_async(services, "identity.signer.add",
                                   CborValue::array({CborValue::bytes(*uid), CborValue::bytes(*key),
                                                     name && name->is_text() ? *name : text("")}));
      (void)co_await std::move(add);
      changed = true;
    }
  }
  if (changed) {
    auto check = check_connections(services);
    co_await std::move(check);
  }
}

Task<> apply_identity_updates(ServicesPtr services, RenderedDb rendered) {
  auto list = local_identities(services);
  std::optional<CborValue::Array> identities = co_await std::move(list);
  if (!identities) co_return;
  auto host_call = call_kernel_async(services, "host.get", CborValue::array({}));
  CoreReply host = co_await std::move(host_call);
  std::optional<std::string> own_id;
  if (host)
    if (auto hid = cbor_map_get_bytes(*host, "hid")) own_id = to_hex(*hid);
  for (const CborValue& element : *identities) {
    auto uid = local_identity_uid(element);
    if (!uid) continue;
    auto read = load_identity_doc(rendered, *uid);
    std::optional<CborValue> doc = co_await std::move(read);
    if (!doc) continue;
    const CborValue::Array* doc_hosts = array_at(*doc, "hosts");
    if (!doc_hosts || doc_hosts->empty()) continue;
    auto get = call_kernel_async(services, "identity.get", CborValue::array({CborValue::bytes(*uid)}));
    CoreReply core_identity = co_await std::move(get);
    if (!core_identity) continue;
    HostPlan plan = plan_hosts(*doc_hosts, &*core_identity, own_id);
    if (!plan.differs) continue;
    CborValue::Map changes;
    changes.emplace_back(text("hosts"), CborValue::array(std::move(plan.hosts)));
    auto update = call_kernel_async(services, "identity.update",
                                    CborValue::array({CborValue::bytes(*uid), CborValue::map(std::move(changes))}));
    (void)co_await std::move(update);
  }
}

namespace {

// The import document of a contact's identity, or nothing when its document names no
// signer with a usable key.
std::optional<CborValue> import_document(const Bytes& contact, const CborValue& identity_doc,
                                         const CborValue& contact_doc) {
  const CborValue::Array* signers = array_at(identity_doc, "signers");
  if (signers == nullptr) return std::nullopt;
  CborValue::Array keys;
  for (const CborValue& s : *signers) {
    if (!s.is_map()) continue;
    auto key = id_bytes(cbor_map_get(s, "pubkey"));
    if (!key) continue;
    CborValue::Map m;
    m.emplace_back(text("pubkey"), CborValue::bytes(std::move(*key)));
    if (const CborValue* n = cbor_map_get(s, "name"); n && n->is_text()) m.emplace_back(text("name"), *n);
    keys.push_back(CborValue::map(std::move(m)));
  }
  if (keys.empty()) return std::nullopt;
  CborValue name = text("");
  if (const CborValue* n = cbor_map_get(identity_doc, "name")) {
    if (n->is_text()) name = *n;
  } else if (const CborValue* c = cbor_map_get(contact_doc, "name"); c && c->is_text()) {
    name = *c;
  }
  CborValue::Array hosts;
  if (const CborValue::Array* list = array_at(identity_doc, "hosts"))
    for (const CborValue& h : *list) {
      auto id = host_id_hex(h);
      auto id_value = id ? from_hex(*id) : std::nullopt;
      if (!id_value) continue;
      CborValue::Map m;
      m.emplace_back(text("host_id"), CborValue::bytes(std::move(*id_value)));
      if (const CborValue* n = cbor_map_get(h, "name"); n && n->is_text()) m.emplace_back(text("name"), *n);
      if (const CborValue* t = cbor_map_get(h, "transports")) m.emplace_back(text("transports"), *t);
      hosts.push_back(CborValue::map(std::move(m)));
    }
  CborValue::Map doc;
  doc.emplace_back(text("uid"), CborValue::bytes(contact));
  doc.emplace_back(text("name"), std::move(name));
  doc.emplace_back(text("signers"), CborValue::array(std::move(keys)));
  if (!hosts.empty()) doc.emplace_back(text("hosts"), CborValue::array(std::move(hosts)));
  return CborValue::map(std::move(doc));
}

// Whether a contact document lists a signer (by "signerId") that is not among held.
bool lists_other_signer(const CborValue& contact, const std::set<std::string>& held) {
  if (const CborValue::Array* signers = array_at(contact, "signers"))
    for (const CborValue& s : *signers)
      if (auto id = id_text(cbor_map_get(s, "signerId")); id && !held.count(*id)) return true;
  return false;
}

}  // namespace

Task<> import_contacts(ServicesPtr services, RenderedDb rendered, BusPtr bus) {
  CborValue whole;
  auto list = local_identities(services, &whole);
  std::optional<CborValue::Array> identities = co_await std::move(list);
  if (!identities) co_return;
  std::set<std::string> known;
  std::map<std::string, std::set<std::string>> signer_ids;  // of every known identity
  for (const CborValue& element : *identities)
    if (auto uid = cbor_map_get_bytes(element, "uid")) {
      known.insert(to_hex(*uid));
      if (const CborValue::Array* signers = array_at(element, "signers"))
        for (const CborValue& s : *signers)
          if (auto id = id_text(cbor_map_get(s, "signerId"))) signer_ids[to_hex(*uid)].insert(*id);
    }
  bool changed = false;
  for (const CborValue& element : *identities) {
    auto local = local_identity_uid(element);
    if (!local) continue;
    auto read = load_contacts(rendered, *local);
    std::vector<CborValue> contacts = co_await std::move(read);
    if (contacts.empty()) continue;
    auto core_call = call_kernel_async(services, "identity.contact.list", CborValue::array({CborValue::bytes(*local)}));
    CoreReply core_contacts = co_await std::move(core_call);
    std::set<std::string> held;
    if (core_contacts && core_contacts->as_array())
      for (const CborValue& c : *core_contacts->as_array())
        if (auto uid = cbor_map_get_bytes(c, "uid")) held.insert(to_hex(*uid));
    // Every contact's identity is a root to pull, all added in one write; the identity
    // documents of those the core does not know yet are read in one go.
    std::vector<Bytes> roots, unknown;
    for (const CborValue& contact : contacts) {
      auto contact_text = id_text(cbor_map_get(contact, "contactUid"));
      auto contact_uid = contact_text ? from_hex(*contact_text) : std::nullopt;
      if (!contact_uid) continue;
      if (!known.count(to_hex(*contact_uid))) unknown.push_back(*contact_uid);
      roots.push_back(std::move(*contact_uid));
    }
    auto pull = add_pull_roots(services, rendered, bus, *local, std::move(roots));
    co_await std::move(pull);
    auto identities_read = load_identity_docs(rendered, std::move(unknown));
    std::map<Bytes, CborValue> identity_docs = co_await std::move(identities_read);
    for (const CborValue& contact : contacts) {
      auto contact_text = id_text(cbor_map_get(contact, "contactUid"));
      auto contact_uid = contact_text ? from_hex(*contact_text) : std::nullopt;
      if (!contact_uid) continue;
      const std::string contact_hex = to_hex(*contact_uid);
      if (!known.count(contact_hex)) {
        auto held_doc = identity_docs.find(*contact_uid);
        const CborValue* identity_doc = held_doc == identity_docs.end() ? nullptr : &held_doc->second;
        // The contact's own document when this device holds it; else the keys and hosts
        // the device that made the contact wrote into the contact document (a device
        // that joined later verifies the contact's own document only with them). The
        // core imports a document only of an identity it does not hold yet.
        std::optional<CborValue> doc = identity_doc ? import_document(*contact_uid, *identity_doc, contact) : std::nullopt;
        if (!doc) doc = import_document(*contact_uid, contact, contact);
        if (!doc) continue;
        auto import = call_kernel_async(services, "identity.contact.import",
                                        CborValue::array({CborValue::bytes(encode_value(*doc))}));
        CoreReply imported = co_await std::move(import);
        if (!imported) continue;
        known.insert(contact_hex);
      } else if (auto cert = id_bytes(cbor_map_get(contact, "cert")); cert && lists_other_signer(contact, signer_ids[contact_hex])) {
        // A device the contact added, which another of the user's devices heard of from
        // the contact: the contact's own certificate goes to the core, which takes the
        // new keys only when a signer it holds for the contact signed it. The keys the
        // document lists are never added from it.
        auto import = call_kernel_async(services, "identity.contact.import", CborValue::array({CborValue::bytes(*cert)}));
        CoreReply taken = co_await std::move(import);
        // A refused certificate changes nothing in the core, and would otherwise pass
        // unseen at every run: the log names the contact and the core's reason.
        if (!taken)
          std::fprintf(stderr, "[import_contacts] the certificate in the contact document of %s was refused: %s\n",
                       contact_hex.c_str(), taken.error().c_str());
        const CborValue* added = taken ? cbor_map_get(*taken, "signersAdded") : nullptr;
        if (added && added->as_i64().value_or(0) > 0) changed = true;
      }
      if (held.count(contact_hex)) continue;
      auto add = call_kernel_async(services, "identity.contact.add",
                                   CborValue::array({CborValue::bytes(*local), CborValue::bytes(*contact_uid)}));
      (void)co_await std::move(add);
      changed = true;
    }
  }
  if (changed) {
    auto check = check_connections(services);
    co_await std::move(check);
  }
}

Task<> reconcile_core_state(ServicesPtr services, RenderedDb rendered, BusPtr bus) {
  auto signers = sync_signers(services, rendered);
  co_await std::move(signers);
  auto hosts = apply_identity_updates(services, rendered);
  co_await std::move(hosts);
  auto names = apply_identity_names(services, rendered);
  co_await std::move(names);
  auto contacts = import_contacts(services, rendered, bus);
  co_await std::move(contacts);
  auto decisions = apply_request_decisions(services, rendered);
  co_await std::move(decisions);
}

Task<> refresh_core_mirror(ServicesPtr services, RenderedDb rendered, BusPtr bus) {
  auto identities = mirror_identities(services, rendered, bus);
  co_await std::move(identities);
  auto contacts = sync_contacts(services, rendered);
  co_await std::move(contacts);
  auto requests = sync_requests(services, rendered);
  co_await std::move(requests);
  auto reconcile = reconcile_core_state(services, rendered, bus);
  co_await std::move(reconcile);
}

}  // namespace vesk::dashboard
