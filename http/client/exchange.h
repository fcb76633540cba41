#pragma once
// One request and its response on a connection in hand, by protocol. The transport finds or makes the
// connection; these send the request, wait for the response head and hand out the body.

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "http/client/transport.h"
#include "http/conn/h1_conn.h"
#include "http/conn/h2_conn.h"
#include "http/conn/stream.h"

namespace http {

// GiveBack: takes an HTTP/1.1 connection whose response was read to its end and that may serve again.
using GiveBack = std::function<void(std::shared_ptr<H1Conn>)>;

// h1_round_trip sends `req` on an HTTP/1.1 connection and waits for the response head. Cancelling
// `scope`, until the body ends, closes the connection; a body read to its end hands a connection that
// may serve again to `give_back`. On failure the connection is closed; a reused connection that failed
// before any of the response arrived marks the error nothing_received().
asio::awaitable<Result<RoundTrip>> h1_round_trip(std::shared_ptr<H1Conn> conn, const Request& req, Scope& scope,
                                                 GiveBack give_back);

// h2_round_trip opens a stream for `req` on an HTTP/2 connection. Cancelling `scope`, until the body
// ends, resets the stream and keeps the connection. A failure marked retry_elsewhere() never reached
// the server's processing and belongs on another connection.
asio::awaitable<Result<RoundTrip>> h2_round_trip(std::shared_ptr<H2Conn> conn, const Request& req, Scope& scope);

// undo_gzip: the response's body with its gzip coding undone as it is read; its Content-Encoding and
// Content-Length fields go, and its length is no longer known.
void undo_gzip(RoundTrip& rt);

}  // namespace http
