// The schema methods of the front end, which show the document types the application
// registered: "schema.list", "schema.get", "schema.capabilities", "schema.writeRules"
// and "schema.allCapabilities". They only read the store's type registry. Each answers
// on the thread that delivers the request, before it returns. Also the CBOR forms of a
// type definition and of its capabilities; maps keyed by names or language tags come in
// ascending bytewise order of the keys, optional entries are left out when not declared.
#pragma once

#include <memory>

#include "app-base/databases.h"
#include "document-store/schema_validator/schema_validator.h"
#include "sdk/rpc_server.h"

namespace vesk::app_base {

void register_schema_endpoints(sdk::RpcServer& server, std::shared_ptr<Services> services);

CborValue localized_to_cbor(const LocalizedText& text);
// {"label", "description"?, "icon"?}
CborValue type_meta_to_cbor(const TypeMeta& meta);
// {"type", "required", "label"?, "description"?, "values"?, "refDoc"?, "properties"?,
// "items"?}; array items given by their properties read {"type": "object", "properties"}.
CborValue field_def_to_cbor(const FieldDef& def);
CborValue fields_to_cbor(const FieldMap& fields);
// {"type", "meta", "fields"}: what "schema.get" answers.
CborValue type_def_to_cbor(const TypeDef& def);
// {"type", "meta", "fields" (hints of every field), "actions", "share"?}.
CborValue capabilities_to_cbor(const TypeCapabilities& caps);

}  // namespace vesk::app_base
