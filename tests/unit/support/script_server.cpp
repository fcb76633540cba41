/*
 * Runs a loopback TCP server whose accept thread gives each connection its own worker thread. The
 * worker reads the request head, records it under the mutex, runs the test's script, then shuts
 * down and closes the socket. The destructor sets the stop flag and connects to the server itself
 * to wake the blocking accept. It joins the accept thread before closing the acceptor, then joins
 * every worker.
 */
#include "tests/unit/support/script_server.h"

#include <asio/read.hpp>
#include <asio/write.hpp>

namespace testing_support {

using asio::ip::tcp;

ScriptServer::ScriptServer(Script script)
    : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  // The acceptor was bound to port 0, so the system picked a free port; url() builds on the value
  // read back here.
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

ScriptServer::~ScriptServer() {
  stopping_ = true;
  // Wake the accept call with a connection of our own; the acceptor is closed only once its thread
  // has left it.
  std::error_code ignored;
  asio::io_context io;
  tcp::socket wake(io);
  wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)), ignored);
  thread_.join();
  acceptor_.close(ignored);
  for (auto& w : workers_) w.join();
}

std::string ScriptServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ScriptServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptServer::serve() {
  for (;;) {
    tcp::socket peer(io_);
    std::error_code ec;
    acceptor_.accept(peer, ec);
    if (ec || stopping_) return;
    // Only this thread appends to workers_, and the destructor reads it only after joining this
    // thread, so no lock is needed.
    workers_.emplace_back([this, peer = std::move(peer)]() mutable {
      std::string head = read_head(peer);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      script_(peer, head);
      std::error_code ignored;
      peer.shutdown(tcp::socket::shutdown_both, ignored);
      peer.close(ignored);
    });
  }
}

// Write errors are dropped, so a client that has gone away does not stop the script.
void send(tcp::socket& peer, const std::string& bytes) {
  std::error_code ignored;
  asio::write(peer, asio::buffer(bytes), ignored);
}

void pause(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

std::string read_head(tcp::socket& peer) {
  std::string head;
  char c;
  std::error_code ec;
  // Stops at the blank line or when a read fails; a client that closes early leaves a partial,
  // possibly empty, head.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (asio::read(peer, asio::buffer(&c, 1), ec) != 1) break;
    head += c;
  }
  return head;
}

bool wait_closed(tcp::socket& peer, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  peer.non_blocking(true);
  char buf[256];
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    peer.read_some(asio::buffer(buf), ec);
    // would_block means the client is still open. Data it sends is read and thrown away, and the
    // loop keeps waiting.
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // Any other error, end of file included, counts as the client having closed.
    if (ec) return true;
  }
  return false;
}

}  // namespace testing_support
