// How test failures show CBOR values: their diagnostic form.
#pragma once

#include <ostream>

#include "document-store/cbor/cbor.h"

namespace vesk {

inline void PrintTo(const CborValue& v, std::ostream* os) { *os << cbor_diagnostic(v); }

}  // namespace vesk
