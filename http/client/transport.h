#pragma once
// Transport: what carries one hop of a fetch: it finds or makes a connection, writes the request and
// waits for the response head. The fetch above it owns the deadline; the transport obeys its Cancel.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "http/client.h"
#include "http/core/error.h"
#include "http/core/header.h"
#include "http/core/url.h"

namespace http {

struct Request {
  std::string method = "GET";
  Url url;
  std::string host;  // overrides the address's host in the Host line when not empty
  Header header;     // the request's own fields
};

// BodySource: the engine side of a response body. Its calls run on the engine.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // read: the next bytes, the end (Code::kEof) or an error.
  virtual asio::awaitable<ReadResult> read(std::span<std::byte> into) = 0;
  // close: releases the body; a body not read to its end gives its connection up.
  virtual asio::awaitable<Error> close() = 0;
};

// Cancel: the cancellation of one hop. The phase the hop is in says what cancelling does.
class Cancel {
 public:
  bool canceled() const { return canceled_; }
  // on_cancel sets the action of the current phase, replacing the one before; it runs at once when
  // the hop is already cancelled.
  void on_cancel(std::function<void()> action) {
    action_ = std::move(action);
    if (canceled_ && action_) std::exchange(action_, nullptr)();
  }
  void cancel() {
    if (canceled_) return;
    canceled_ = true;
    if (action_) std::exchange(action_, nullptr)();
  }

 private:
  bool canceled_ = false;
  std::function<void()> action_;
};

struct RoundTrip {
  Response response;  // status, proto and header; its body is `body`
  std::shared_ptr<BodySource> body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::awaitable<Result<RoundTrip>> round_trip(const Request& request, std::shared_ptr<Cancel> cancel) = 0;
};

// The process-wide transport every client uses by default.
Transport& default_transport();

// The texts of a cancelled hop.
Error request_canceled();                   // "errand: request canceled"
Error request_canceled_waiting_for_conn();  // "errand: request canceled while waiting for connection"

}  // namespace http
