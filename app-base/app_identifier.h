// The application identifier: the one name under which the dashboard keeps its per-user
// state. The application base's state directory and the application context's
// configuration both take it from here.
#pragma once

#include <string_view>

namespace vesk::app_base {

// A reverse domain name of 16 characters.
inline constexpr std::string_view kAppIdentifier = "dev.vesk.desktop";
static_assert(kAppIdentifier.size() == 16);

}  // namespace vesk::app_base
