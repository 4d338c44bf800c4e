// The schema methods and the CBOR forms they answer with. The registry's name list is
// taken as it comes (it is not sorted here); a name whose definition has gone by the
// time it is looked up is skipped.
#include "app-base/schema_endpoints/schema_endpoints.h"

#include <string>

namespace vesk::app_base {

namespace {

// Turns registered type definitions and their capabilities into CBOR maps and serves them through
// five read-only methods. Field conversion is recursive: a field may hold properties or items,
// which lead back to fields. Methods that take a type name first go through requested_type, which
// either returns the definition or has already sent the error; the handler then converts and
// replies. The other two walk the registry's names and look each one up.
CborValue key(const char* name) { return CborValue::text(name); }

void put(CborValue::Map& m, const char* name, CborValue value) { m.emplace_back(key(name), std::move(value)); }

// A missing optional adds no entry at all, not a null; a value that is present but empty, such as
// an empty string, still gets one.
template <class T, class F>
void put_if(CborValue::Map& m, const char* name, const std::optional<T>& value, F convert) {
  if (value) put(m, name, convert(*value));
}

CborValue text_of(const std::string& s) { return CborValue::text(s); }

// There is no default case, so a compiler that checks switches can point out an enumerator without
// a name here. A value outside the enumerators falls through to "content".
std::string_view category_name(ActionCategory c) {
  switch (c) {
    case ActionCategory::Content: return "content";
    case ActionCategory::Settings: return "settings";
    case ActionCategory::Access: return "access";
    case ActionCategory::Danger: return "danger";
  }
  return "content";
}

// A value outside the enumerators reads as "PRIVATE".
std::string_view license_name(ShareSpec::License l) {
  switch (l) {
    case ShareSpec::License::SRL: return "SRL";
    case ShareSpec::License::CC_BY: return "CC-BY";
    case ShareSpec::License::PRIVATE: return "PRIVATE";
  }
  return "PRIVATE";
}

CborValue temporal_to_cbor(const TemporalSpec& t) {
  return CborValue::map({{key("table"), CborValue::text(t.table)}, {key("key"), CborValue::text(t.key)}});
}

// Every part is optional, so a field without any hint gives an empty map; capabilities_to_cbor
// still lists it under its name.
CborValue hint_to_cbor(const FieldPresentation& p) {
  CborValue::Map m;
  put_if(m, "label", p.label, localized_to_cbor);
  put_if(m, "description", p.description, localized_to_cbor);
  put_if(m, "placeholder", p.placeholder, localized_to_cbor);
  put_if(m, "icon", p.icon, text_of);
  put_if(m, "temporal", p.temporal, temporal_to_cbor);
  return CborValue::map(std::move(m));
}

CborValue action_to_cbor(const CapabilityAction& a) {
  CborValue::Map m;
  put(m, "key", CborValue::text(a.key));
  put(m, "label", localized_to_cbor(a.label));
  put_if(m, "description", a.description, localized_to_cbor);
  put_if(m, "icon", a.icon, text_of);
  // An undeclared category is left out and not reported as "content"; that fallback belongs to
  // category_name alone.
  put_if(m, "category", a.category, [](ActionCategory c) { return CborValue::text(category_name(c)); });
  put_if(m, "confirm", a.confirm, localized_to_cbor);
  return CborValue::map(std::move(m));
}

// A declared license appears nested, for example {"public": {"license": "CC-BY"}}. No entry is
// required, so a spec that declares nothing gives an empty map.
CborValue share_to_cbor(const ShareSpec& s) {
  CborValue::Map m;
  put_if(m, "public", s.license, [](ShareSpec::License l) {
    return CborValue::map({{key("license"), CborValue::text(license_name(l))}});
  });
  put_if(m, "ref", s.ref, [](ShareSpec::Ref r) { return CborValue::text(r == ShareSpec::Ref::Parent ? "parent" : "target"); });
  // Written only when true: a reader has to take a missing "private" as false.
  if (s.private_) put(m, "private", CborValue::boolean(true));
  put_if(m, "description", s.description, localized_to_cbor);
  return CborValue::map(std::move(m));
}

// Item properties are used only if the kind is Shape and the shape is present. Otherwise a nested
// definition is converted as a full field, and with neither the answer is an empty map. The double
// dereference opens first the optional, then the pointer it holds.
CborValue items_to_cbor(const ItemSchema& items) {
  if (items.kind == ItemSchema::Kind::Shape && items.shape)
    return CborValue::map({{key("type"), CborValue::text("object")}, {key("properties"), fields_to_cbor(**items.shape)}});
  if (items.nested) return field_def_to_cbor(**items.nested);
  return CborValue::map({});
}

// The type is reported under the name the caller looked up, not under def.name.
CborValue summary_of(const TypeDef& def, const std::string& name) {
  return CborValue::map({{key("type"), CborValue::text(name)}, {key("meta"), type_meta_to_cbor(def.meta)}});
}

// Position 0 of "schema.get", "schema.capabilities" and "schema.writeRules" looked up:
// the registered definition, or the reply has gone out.
std::shared_ptr<const TypeDef> requested_type(const Store& store, const CborValue& args, sdk::ReplyHandle& reply) {
  const CborValue::Array* items = args.as_array();
  if (!items) {
    sdk::reply_err(reply, 400, "args must be array");
    return nullptr;
  }
  // An empty list and a first element that is no text end in the same 400 answer. Further elements
  // are ignored: ["a", 5] asks for type "a".
  const std::string* name = items->empty() ? nullptr : (*items)[0].as_text();
  if (!name) {
    sdk::reply_err(reply, 400, "expected [type: string]");
    return nullptr;
  }
  // The shared pointer keeps the definition alive while the caller converts it.
  std::shared_ptr<const TypeDef> def = store.schema(*name);
  // After this reply def is null, which tells the caller not to answer a second time.
  if (!def) sdk::reply_err(reply, 404, "Unknown document type: " + *name);
  return def;
}

}  // namespace

CborValue localized_to_cbor(const LocalizedText& text) {
  CborValue::Map m;
  for (const auto& [tag, value] : text) m.emplace_back(CborValue::text(tag), CborValue::text(value));
  return CborValue::map(std::move(m));
}

CborValue type_meta_to_cbor(const TypeMeta& meta) {
  CborValue::Map m;
  put(m, "label", localized_to_cbor(meta.label));
  put_if(m, "description", meta.description, localized_to_cbor);
  put_if(m, "icon", meta.icon, text_of);
  return CborValue::map(std::move(m));
}

// "type" and "required" are there for every field, the rest only if declared. The call recurses
// through properties and items, so the output nests as deeply as the definition does.
CborValue field_def_to_cbor(const FieldDef& def) {
  CborValue::Map m;
  put(m, "type", CborValue::text(field_kind_name(def.kind)));
  put(m, "required", CborValue::boolean(def.required));
  put_if(m, "label", def.label, localized_to_cbor);
  put_if(m, "description", def.description, localized_to_cbor);
  // The values keep their declared order, and a declared but empty list gives an empty array
  // instead of a missing entry.
  put_if(m, "values", def.values, [](const std::vector<std::string>& values) {
    CborValue::Array out;
    for (const std::string& v : values) out.push_back(CborValue::text(v));
    return CborValue::array(std::move(out));
  });
  put_if(m, "refDoc", def.refDoc, text_of);
  // Handled without put_if because the optional holds a pointer to the map, while fields_to_cbor
  // takes the map itself.
  if (def.properties) put(m, "properties", fields_to_cbor(**def.properties));
  put_if(m, "items", def.items, items_to_cbor);
  return CborValue::map(std::move(m));
}

CborValue fields_to_cbor(const FieldMap& fields) {
  CborValue::Map m;
  for (const auto& [name, def] : fields) m.emplace_back(CborValue::text(name), field_def_to_cbor(def));
  return CborValue::map(std::move(m));
}

CborValue type_def_to_cbor(const TypeDef& def) {
  return CborValue::map({{key("type"), CborValue::text(def.name)},
                         {key("meta"), type_meta_to_cbor(def.meta)},
                         {key("fields"), fields_to_cbor(def.fields)}});
}

// "fields" and "actions" are written even when empty, so a reader can rely on both; only "share"
// may be absent.
CborValue capabilities_to_cbor(const TypeCapabilities& caps) {
  CborValue::Map fields;
  for (const auto& [name, hint] : caps.fields) fields.emplace_back(CborValue::text(name), hint_to_cbor(hint));
  CborValue::Array actions;
  for (const CapabilityAction& a : caps.actions) actions.push_back(action_to_cbor(a));
  CborValue::Map m;
  put(m, "type", CborValue::text(caps.type));
  put(m, "meta", type_meta_to_cbor(caps.meta));
  put(m, "fields", CborValue::map(std::move(fields)));
  put(m, "actions", CborValue::array(std::move(actions)));
  put_if(m, "share", caps.share, share_to_cbor);
  return CborValue::map(std::move(m));
}

void register_schema_endpoints(sdk::RpcServer& server, std::shared_ptr<Services> services) {
  using Reply = sdk::ReplyHandle;
  // The body is a plain function pointer, so the lambdas below can't capture and get the store as
  // an argument. The registered handler copies services and body, because it outlives this
  // function; each copy of services keeps the store's owner alive for as long as the server holds
  // the handler.
  auto add = [&](const char* op, void (*body)(const Store&, const CborValue&, Reply)) {
    sdk::rpc_server_register(server, op, [services, body](sdk::MethodCall call, Reply reply) {
      body(*services->store, call.args, std::move(reply));
    });
  };
  add("schema.list", [](const Store& store, const CborValue&, Reply reply) {
    CborValue::Array out;
    for (const std::string& name : store.schema_names())
      if (auto def = store.schema(name)) out.push_back(summary_of(*def, name));
    sdk::reply_ack(reply, CborValue::array(std::move(out)));
  });
  add("schema.get", [](const Store& store, const CborValue& args, Reply reply) {
    // A null result means the error reply has gone out, so nothing more may be sent.
    if (auto def = requested_type(store, args, reply)) sdk::reply_ack(reply, type_def_to_cbor(*def));
  });
  add("schema.capabilities", [](const Store& store, const CborValue& args, Reply reply) {
    if (auto def = requested_type(store, args, reply)) sdk::reply_ack(reply, capabilities_to_cbor(type_capabilities(*def)));
  });
  add("schema.writeRules", [](const Store& store, const CborValue& args, Reply reply) {
    if (auto def = requested_type(store, args, reply)) sdk::reply_ack(reply, write_rules_to_cbor(*def));
  });
  // Takes no arguments and answers with a map from type name to capabilities, where "schema.list"
  // gives an array of summaries.
  add("schema.allCapabilities", [](const Store& store, const CborValue&, Reply reply) {
    CborValue::Map out;
    for (const std::string& name : store.schema_names())
      if (auto def = store.schema(name)) out.emplace_back(CborValue::text(name), capabilities_to_cbor(type_capabilities(*def)));
    sdk::reply_ack(reply, CborValue::map(std::move(out)));
  });
}

}  // namespace vesk::app_base
