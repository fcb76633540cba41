/*
 * Starts detached POSIX threads with a given stack size and reads the user's process limit.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>

#include <memory>

namespace platform {
namespace {

void* run(void* arg) {
  // The unique_ptr deletes the heap-allocated body once it has run.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

int start_thread(std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return rc;
  // Each step runs only when the previous one succeeded; the first error number is the one
  // returned.
  int rc = ::pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  if (rc == 0) rc = ::pthread_create(&thread, &attr, run, owned.get());
  ::pthread_attr_destroy(&attr);
  // On any failure, owned still holds the body and deletes it unrun.
  if (rc == 0) owned.release();  // the thread owns it now
  return rc;
}

std::size_t process_limit() {
  rlimit processes{};
  if (::getrlimit(RLIMIT_NPROC, &processes) != 0) return 0;
  // No limit is reported as the largest size_t, leaving 0 to mean that getrlimit failed.
  if (processes.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(processes.rlim_cur);
}

}  // namespace platform
