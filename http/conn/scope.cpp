/*
 * Implements the cancellation state shared by a Scope, its timer callback and its registrations.
 * Each holds the State through a shared or weak pointer, so a late timer or a dropped registration
 * finds it gone and does nothing.
 */
#include "http/conn/scope.h"

namespace http {

Scope::Scope(asio::any_io_executor ex, Clock::time_point deadline) : state_(std::make_shared<State>(ex)) {
  state_->deadline = deadline;
  arm(state_);
}

Scope::Scope(Scope& parent, Clock::time_point deadline) : state_(std::make_shared<State>(parent.executor())) {
  state_->deadline = deadline;
  // The parent's action holds only a weak pointer, so it never keeps this scope's state alive
  // after the scope is destroyed.
  in_parent_ = std::make_unique<Registration>(parent.on_cancel([weak = std::weak_ptr<State>(state_)] {
    if (auto s = weak.lock()) cancel_state(*s);
  }));
  arm(state_);
}

Scope::~Scope() {
  in_parent_.reset();
  state_->actions.clear();
  state_->timer.cancel();
}

void Scope::arm(const std::shared_ptr<State>& state) {
  if (state->canceled || state->deadline == Clock::time_point::max()) return;
  state->timer.expires_at(state->deadline);
  state->timer.async_wait([weak = std::weak_ptr<State>(state)](std::error_code ec) {
    auto s = weak.lock();
    // disarm or cancel may have run after the wait began, so the state is checked again before
    // expiring.
    if (ec || !s || s->canceled || s->deadline == Clock::time_point::max()) return;  // stopped meanwhile
    s->expired = true;
    if (s->expire_action) s->expire_action();
    cancel_state(*s);
  });
}

Scope::Registration Scope::on_cancel(std::function<void()> action) {
  if (state_->canceled) {
    action();
    return {};
  }
  std::uint64_t id = state_->next_id++;
  state_->actions.emplace(id, std::move(action));
  return Registration(state_, id);
}

void Scope::cancel_state(State& state) {
  if (state.canceled) return;
  state.canceled = true;
  state.timer.cancel();
  // An action may drop registrations (its own among them): take them all out first.
  auto actions = std::move(state.actions);
  state.actions.clear();
  for (auto& [id, action] : actions) action();
}

}  // namespace http
