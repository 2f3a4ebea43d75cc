/*
 * Runs a function to completion on a new POSIX thread whose stack size the caller chooses, and
 * blocks the caller until it returns. The body and the name reach the thread through a Start
 * record in the caller's frame. That record stays valid only because the caller joins before it
 * returns.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <cstring>

namespace kobrethun::platform {
namespace {

struct Start {
  const std::function<void()>* body;
  std::string name;
};

void* thread_main(void* arg) {
  const auto* start = static_cast<const Start*>(arg);
  // Linux limits names to 15 bytes; a longer one is left off rather than failing the start.
  pthread_setname_np(pthread_self(), start->name.c_str());
  (*start->body)();
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_sized_thread(std::size_t stack_bytes,
                                                     const std::string& name,
                                                     const std::function<void()>& body) {
  Start start{&body, name};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0)
    return std::unexpected(std::strerror(rc));
  // A size the system refuses, such as one below its minimum, skips creation, and the error is
  // reported through strerror below.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0)
    rc = pthread_create(&thread, &attr, &thread_main, &start);
  // The attributes are destroyed on both paths, since a created thread no longer depends on them.
  pthread_attr_destroy(&attr);
  if (rc != 0)
    return std::unexpected(std::strerror(rc));
  // The join must come before the return, because thread_main still reads `start` from this frame.
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace kobrethun::platform
