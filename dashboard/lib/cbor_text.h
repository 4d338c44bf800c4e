// A CBOR text value from a C string: how the dashboard's method and mirror files write
// their keys and answers.
#pragma once

#include "document-store/cbor/cbor.h"

namespace vesk::dashboard {

inline CborValue text(const char* s) { return CborValue::text(s); }

}  // namespace vesk::dashboard
