#include "http/conn/resolver.h"

#include <algorithm>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "http/conn/engine.h"
#include "platform/tasks.h"
#include "platform/thread.h"

namespace http {

// Flight: one system look-up and the dials waiting for its answer.
struct Resolver::Flight {
  std::optional<platform::LookupResult> result;
  std::vector<std::shared_ptr<Event>> waiters;
};

Resolver& Resolver::instance() {
  static Resolver* resolver = new Resolver();  // look-up threads may still use it at the end
  return *resolver;
}

asio::awaitable<std::optional<platform::LookupResult>> Resolver::lookup(const std::string& host, Scope& scope) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Flight>& slot = flights_[host];
  if (!slot) {
    auto flight = std::make_shared<Flight>();
    slot = flight;
    submit(Job{host, [this, ex, host, flight](platform::LookupResult r) {
                 asio::post(ex, [this, host, flight, r = std::move(r)]() mutable {
                   flight->result = std::move(r);
                   for (auto& w : flight->waiters) w->set();
                   if (auto it = flights_.find(host); it != flights_.end() && it->second == flight) flights_.erase(it);
                 });
               }});
  }
  std::shared_ptr<Flight> flight = slot;
  auto me = std::make_shared<Event>(ex);
  flight->waiters.push_back(me);
  {
    Scope::Registration on_cancel = scope.on_cancel([me] { me->set(); });
    co_await me->wait();
  }
  std::erase(flight->waiters, me);
  if (!scope.canceled() && flight->result) co_return flight->result;
  if (auto it = flights_.find(host); it != flights_.end() && it->second == flight) flights_.erase(it);
  co_return std::nullopt;
}

void Resolver::submit(Job job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    ready_.notify_one();
    return;
  }
  if (threads_ >= kMaxLookups) return;  // a busy thread takes it when it comes free
  ++threads_;
  lock.unlock();
  int rc = platform::start_thread(kLookupStack, [this] { work(); });
  if (rc == 0) return;
  // No thread could start (the system is short of memory or threads). Busy threads take the job in
  // their turn; without any, the look-up fails as the system's own would.
  lock.lock();
  --threads_;
  if (threads_ > 0) return;
  std::deque<Job> failed = std::move(queue_);
  queue_.clear();
  lock.unlock();
  for (Job& j : failed) {
    platform::LookupResult r;
    r.status = platform::LookupResult::Status::kFailed;
    r.text = platform::system_text(rc);
    j.done(std::move(r));
  }
}

void Resolver::work() {
  platform::Task task("platform::lookup", true);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      task.wait("select");
      ready_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    task.set_state(platform::TaskState::kSyscall);
    job.done(platform::lookup(job.host));
  }
}

}  // namespace http
