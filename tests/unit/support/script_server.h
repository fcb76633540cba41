#pragma once
// ScriptServer: a local TCP server for component tests. Each accepted connection runs the test's
// script on a thread of its own: read the request head, answer with chosen bytes and pauses, close.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace testing_support {

class ScriptServer {
 public:
  using Script = std::function<void(asio::ip::tcp::socket& peer, const std::string& request_head)>;

  explicit ScriptServer(Script script);
  ~ScriptServer();

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  // The request heads received so far, in order.
  std::vector<std::string> requests();

 private:
  void serve();

  Script script_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<bool> stopping_{false};
};

// Script pieces.
void send(asio::ip::tcp::socket& peer, const std::string& bytes);
void pause(std::chrono::milliseconds ms);
// read_head reads up to and including the empty line of a request head.
std::string read_head(asio::ip::tcp::socket& peer);
// wait_closed blocks until the client closes its side (or the wait runs past `limit`).
bool wait_closed(asio::ip::tcp::socket& peer, std::chrono::milliseconds limit);

}  // namespace testing_support
