#pragma once
// Pool: the open connections of the process. HTTP/2 connections are kept by target address and carry
// many requests at once; a new connection whose server chose HTTP/2 joins through hand_off. Idle
// HTTP/1.1 connections will wait here by PoolKey.
//
// Every member runs on the engine's thread.

#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "http/conn/h2_conn.h"
#include "http/conn/route.h"
#include "http/conn/stream.h"

namespace http {

class Pool {
 public:
  // h2: the pooled HTTP/2 connection to `target` when it can take a request, else null. A connection
  // that has closed leaves the pool here.
  std::shared_ptr<H2Conn> h2(const std::string& target);

  // hand_off: `stream`, whose server chose "h2", joins the pool under `target`, unless a pooled
  // connection already serves the target: then the newcomer is closed and the pooled one returned.
  // Fails when the HTTP/2 connection could not be started.
  asio::awaitable<Result<std::shared_ptr<H2Conn>>> hand_off(const std::string& target, StreamPtr stream);

 private:
  std::map<std::string, std::shared_ptr<H2Conn>> h2_;
};

}  // namespace http
