#include "http/conn/pool.h"

namespace http {

std::shared_ptr<H2Conn> Pool::h2(const std::string& target) {
  auto it = h2_.find(target);
  if (it == h2_.end()) return nullptr;
  if (it->second->can_take_request()) return it->second;
  if (it->second->closed()) h2_.erase(it);
  return nullptr;
}

asio::awaitable<Result<std::shared_ptr<H2Conn>>> Pool::hand_off(const std::string& target, StreamPtr stream) {
  if (auto existing = h2(target)) {
    stream->close();
    co_return existing;
  }
  auto conn = co_await H2Conn::start(std::move(stream));
  if (!conn) co_return conn.error();
  // The engine runs one task at a time, but the start above waited: another hand-off for the target
  // may have finished meanwhile, and then the pooled one serves.
  if (auto existing = h2(target)) {
    (*conn)->close();
    co_return existing;
  }
  h2_[target] = *conn;
  co_return *conn;
}

}  // namespace http
