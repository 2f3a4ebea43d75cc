#include "startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "shell/app.hpp"

namespace kobrethun::gui {
namespace {

struct Job {
  std::function<std::expected<shell::Context, std::string>()> build;
  std::optional<shell::Context> context;
  std::string error;
};

void* build_thread(void* arg) {
  auto* job = static_cast<Job*>(arg);
  pthread_setname_np(pthread_self(), "app-context");
  try {
    auto built = job->build();
    if (built)
      job->context = std::move(*built);
    else
      job->error = built.error();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

shell::Context build_context_on_startup_thread(
    std::function<std::expected<shell::Context, std::string>()> build) {
  Job job{std::move(build), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(&thread, &attr, &build_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0)
    shell::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during its creation: %s\n",
                 job.error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

}  // namespace kobrethun::gui
