// The context thread: the build runs with a stack of its own while the caller waits,
// then the caller takes the record whole.
#include "dashboard/context/context_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/platform.h"

namespace vesk::context {
namespace {

// Runs one context build on a separate thread and hands the outcome back to the waiting caller.
// The job lives on the stack of build_context_on_thread, which joins before it returns, so the
// thread may use the job and the borrowed inputs throughout. The join also orders the thread's
// write of result before the caller's read.
struct Job {
  assets::AssetTable assets;
  const ContextInputs* inputs;
  std::expected<ApplicationContext, std::string> result = std::unexpected(std::string("not built"));
};

void* context_thread_main(void* arg) {
  Job* job = static_cast<Job*>(arg);
  try {
    job->result = generate_context(job->assets, *job->inputs);
  } catch (const std::exception& e) {
    // An exception must not leave a pthread start routine, as that would end the process; it
    // becomes an ordinary error instead, without kFatalPrefix.
    job->result = std::unexpected(std::string(e.what()));
  }
  return nullptr;
}

}  // namespace

std::expected<ApplicationContext, std::string> build_context_on_thread(assets::AssetTable assets,
                                                                       const ContextInputs& inputs) {
  Job job{assets, &inputs};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number and does not set errno, so rc itself is translated.
  // context_or_exit recognises this failure by the opening words, so the two texts must change
  // together.
  if (rc != 0) return std::unexpected("unable to create thread with 8MiB stack: " + platform::error_text(rc));
  pthread_setname_np(thread, "vesk-context");
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

ApplicationContext context_or_exit(assets::AssetTable assets, const ContextInputs& inputs) {
  auto context = build_context_on_thread(assets, inputs);
  if (!context) {
    std::fprintf(stderr, "[vesk] %s\n", context.error().c_str());
    if (!context.error().starts_with("unable to create thread"))
      std::fprintf(stderr, "[vesk] the generated context panicked during creation\n");
    std::fflush(stderr);
    std::exit(kContextExitCode);
  }
  return std::move(*context);
}

}  // namespace vesk::context
