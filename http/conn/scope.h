#pragma once
// Scope: a cancellation scope. It has a deadline (or none) and any number of cancel actions; when the
// deadline passes or someone cancels it, it marks itself cancelled and runs every registered action,
// once. A scope made inside another is cancelled with it (a dial's attempts inside the dial); a scope
// made on its own (a dial, a TLS handshake) is a root that nothing outside it can end.
//
// Every member runs on the engine's thread, as do the actions; none may be called from elsewhere.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>

#include "http/conn/engine.h"

namespace http {

class Scope {
 public:
  class Registration;

  // A root scope; with a deadline, it cancels itself when the deadline passes.
  explicit Scope(asio::any_io_executor ex, Clock::time_point deadline = Clock::time_point::max());
  // A scope inside `parent`: cancelled when the parent is, or by its own deadline, whichever is first.
  Scope(Scope& parent, Clock::time_point deadline);
  // Leaving a scope stops its timer and detaches it from its parent; it runs no action.
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // canceled: the scope was cancelled, by its deadline, its parent or cancel().
  bool canceled() const { return state_->canceled; }
  // expired: the scope was cancelled by its own deadline. Set before any action runs, so whatever
  // the cancellation causes sees it.
  bool expired() const { return state_->expired; }
  Clock::time_point deadline() const { return state_->deadline; }
  asio::any_io_executor executor() const { return state_->timer.get_executor(); }

  // on_cancel registers `action` until the returned registration is dropped. When the scope is
  // already cancelled the action runs at once.
  [[nodiscard]] Registration on_cancel(std::function<void()> action);

  // on_expire: `action` runs when the deadline passes, before the cancellation (the fetch sets its
  // limit flag there). One per scope.
  void on_expire(std::function<void()> action) { state_->expire_action = std::move(action); }

  // cancel: cancels the scope and every scope inside it. Only the first call acts.
  void cancel() { cancel_state(*state_); }

  // disarm: the deadline no longer acts; the scope can still be cancelled by other means.
  void disarm() {
    state_->deadline = Clock::time_point::max();
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    bool canceled = false;
    bool expired = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> actions;
    std::function<void()> expire_action;
  };
  static void cancel_state(State& state);
  static void arm(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::unique_ptr<Registration> in_parent_;

 public:
  // Registration: keeps an action registered; dropping it removes the action.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) { other.state_.reset(); }
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.state_.reset();
      }
      return *this;
    }
    ~Registration() { reset(); }
    void reset() {
      if (auto s = state_.lock()) s->actions.erase(id_);
      state_.reset();
    }

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
};

// Deadlined: an operation's result and whether its deadline passed before it ended.
template <class T>
struct Deadlined {
  T value;
  bool expired = false;
};

// with_deadline runs `op` in a scope that ends at `deadline`: a root scope, or one inside `parent` when
// given. When the scope is cancelled first, `stop` runs to end op's outstanding work (close a stream,
// cancel a socket operation); op then ends with whatever that gives it.
template <class T, class Stop>
asio::awaitable<Deadlined<T>> with_deadline(Clock::time_point deadline, Scope* parent, Stop stop, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Scope> scope = parent ? std::make_unique<Scope>(*parent, deadline) : std::make_unique<Scope>(ex, deadline);
  Scope::Registration on_cancel = scope->on_cancel(std::move(stop));
  T value = co_await std::move(op);
  co_return Deadlined<T>{std::move(value), scope->canceled()};
}

}  // namespace http
