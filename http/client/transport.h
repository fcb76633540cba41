#pragma once
// Transport: what carries one hop of a fetch: it finds or makes a connection, writes the request and
// waits for the response head. The fetch above it owns the deadline; the transport obeys the hop's
// Scope: cancelling it ends the wait for a connection, closes an HTTP/1.1 connection in use, or resets
// an HTTP/2 stream.
//
// Everything here runs on the engine's thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "http/conn/scope.h"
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

// BodySource: the engine side of a response body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // read: the next bytes, the end (Code::kEof) or an error.
  virtual asio::awaitable<ReadResult> read(std::span<std::byte> into) = 0;
  // close: releases the body; a body not read to its end gives its connection up.
  virtual asio::awaitable<Error> close() = 0;
};

// RoundTrip: the response head and the engine side of its body.
struct RoundTrip {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0"
  Header header;
  std::int64_t length = -1;  // the body's announced length as the caller reads it; -1 when unknown
  std::shared_ptr<BodySource> body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // round_trip sends `request` and waits for the response head. The body it hands out keeps obeying
  // `scope` until it ends or is closed.
  virtual asio::awaitable<Result<RoundTrip>> round_trip(const Request& request, Scope& scope) = 0;
};

// The process-wide transport every client uses by default.
Transport& default_transport();

// The texts of a cancelled hop.
Error request_canceled();                   // "errand: request canceled"
Error request_canceled_waiting_for_conn();  // "errand: request canceled while waiting for connection"

}  // namespace http
