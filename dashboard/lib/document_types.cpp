// The dashboard's six document types as the store registers them. They declare almost
// nothing: only the identity's "signers", an array kept as the temporal table
// "identity_signers" keyed by "signerId"; every other field of these documents is left
// free, fixed by the code that writes it.
#include "dashboard/lib/methods.h"

namespace vesk::dashboard {

std::vector<TypeDef> dashboard_type_defs() {
  std::vector<TypeDef> defs;
  for (const char* name : {"identity", "contact", "introduction", "introduction-request", "pullRoots", "request"}) {
    TypeDef def;
    def.name = name;
    defs.push_back(std::move(def));
  }
  FieldDef signers;
  signers.kind = FieldKind::Array;
  signers.temporal = TemporalSpec{"identity_signers", "signerId"};
  defs.front().fields.emplace("signers", std::move(signers));
  return defs;
}

void register_dashboard_types(Store& store) {
  for (TypeDef& def : dashboard_type_defs()) (void)store.register_type(std::move(def));
}

}  // namespace vesk::dashboard
