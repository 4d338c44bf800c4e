// Building the context at start-up: on a thread of its own with an 8 MiB stack, joined
// at once. A context that cannot be built ends the process with exit code 101.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "dashboard/context/context.h"

namespace vesk::context {

inline constexpr size_t kContextStackBytes = 8u * 1024 * 1024;
inline constexpr int kContextExitCode = 101;

// generate_context on its thread. Errors: "unable to create thread with 8MiB stack: "
// and the system's text, or the build's fatal error.
std::expected<ApplicationContext, std::string> build_context_on_thread(assets::AssetTable assets,
                                                                       const ContextInputs& inputs = {});

// The start-up's call: the context, or the error and "the generated context panicked
// during creation" on standard error and exit code 101.
ApplicationContext context_or_exit(assets::AssetTable assets, const ContextInputs& inputs = {});

}  // namespace vesk::context
