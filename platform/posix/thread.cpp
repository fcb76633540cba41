#include "platform/thread.h"

#include <pthread.h>

#include <memory>

namespace platform {
namespace {

void* run(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

int start_thread(std::size_t stack_size, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return rc;
  int rc = ::pthread_attr_setstacksize(&attr, stack_size);
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  if (rc == 0) rc = ::pthread_create(&thread, &attr, run, owned.get());
  ::pthread_attr_destroy(&attr);
  if (rc == 0) owned.release();  // the thread owns it now
  return rc;
}

}  // namespace platform
