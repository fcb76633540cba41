#include "http/conn/pool.h"

#include <algorithm>
#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "http/conn/scope.h"
#include "http/core/log.h"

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

std::shared_ptr<H1Conn> Pool::take_idle(const PoolKey& key) {
  const auto now = now_();
  std::shared_ptr<H1Conn> found;
  while (!found) {
    // Looked up afresh each time: removing the last entry of a key drops the key's list.
    auto it = idle_.find(key);
    if (it == idle_.end()) break;
    std::shared_ptr<Idle> idle = it->second.back();  // the one that came back most recently
    remove(idle);
    if (now - idle->since >= kIdleLimit) {
      idle->conn->stream->close();
      continue;
    }
    idle->conn->stream->cancel_wait();
    found = idle->conn;
  }
  if (found) found->reused = true;
  return found;
}

void Pool::put_idle(std::shared_ptr<H1Conn> conn) {
  if (!conn->unread().empty()) {
    // Bytes beyond the response: an answer no request asked for.
    log_line(unsolicited_line(conn->unread(), Error{}));
    conn->stream->close();
    return;
  }
  for (Waiting& w : waiting_) {
    if (!w.take || w.key != conn->key) continue;
    auto take = std::exchange(w.take, nullptr);  // once; its Waiter still owns the entry
    conn->reused = true;
    take(std::move(conn));
    return;
  }
  auto& list = idle_[conn->key];
  if (list.size() >= kMaxIdlePerKey) {
    conn->stream->close();
    return;
  }
  auto idle = std::make_shared<Idle>(Idle{std::move(conn), now_()});
  list.push_back(idle);
  ++idle_count_;
  if (idle_count_ > kMaxIdle) {
    std::shared_ptr<Idle> oldest;
    for (auto& [key, entries] : idle_)
      for (auto& e : entries)
        if (!oldest || e->since < oldest->since) oldest = e;
    close_idle(oldest);
  }
  if (!idle->gone)
    asio::co_spawn(idle->conn->stream->executor(), watch(idle, Clock::now() + kIdleLimit), asio::detached);
}

std::unique_ptr<Pool::Waiter> Pool::wait_for_return(const PoolKey& key,
                                                    std::function<void(std::shared_ptr<H1Conn>)> take) {
  waiting_.push_back(Waiting{key, std::move(take)});
  return std::make_unique<Waiter>(this, std::prev(waiting_.end()));
}

void Pool::remove(const std::shared_ptr<Idle>& idle) {
  if (idle->gone) return;
  idle->gone = true;
  auto it = idle_.find(idle->conn->key);
  std::erase(it->second, idle);
  if (it->second.empty()) idle_.erase(it);
  --idle_count_;
}

void Pool::close_idle(const std::shared_ptr<Idle>& idle) {
  remove(idle);
  idle->conn->stream->cancel_wait();
  idle->conn->stream->close();
}

// watch: an idle connection waits for its next request, its idle time to run out, or the server.
asio::awaitable<void> Pool::watch(std::shared_ptr<Idle> idle, Clock::time_point until) {
  // Taken again before the watch began: the connection already serves a request.
  if (idle->gone) co_return;
  std::shared_ptr<H1Conn> conn = idle->conn;
  Scope limit(co_await asio::this_coro::executor, until);
  {
    Scope::Registration on_cancel = limit.on_cancel([conn] { conn->stream->cancel_wait(); });
    co_await conn->stream->wait_readable();
  }
  if (idle->gone) co_return;  // taken for a request, or closed by the limits
  remove(idle);
  if (!limit.expired()) {
    // The server closed its side, or sent what no request waits for.
    std::array<std::byte, kUnsolicitedShown> buf;
    ReadResult r = co_await conn->stream->read_some(buf);
    if (r.bytes > 0) {
      ByteSpan got(reinterpret_cast<const std::uint8_t*>(buf.data()), r.bytes);
      log_line(unsolicited_line(got, r.error.code() == Code::kEof ? Error{} : r.error));
    }
  }
  conn->stream->close();
}

std::string unsolicited_line(ByteSpan bytes, const Error& err) {
  return "Unsolicited response received on idle HTTP channel starting with " + quote(as_text(bytes)) +
         "; err=" + (err ? err.message() : std::string("<nil>"));
}

}  // namespace http
