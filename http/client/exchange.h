#pragma once
// One request and its response on a connection in hand, by protocol. The transport finds or makes the
// connection; these send the request, wait for the response head and hand out the body.

#include <memory>

#include <asio/awaitable.hpp>

#include "http/conn/h2_conn.h"
#include "http/conn/stream.h"
#include "http/client/transport.h"

namespace http {

// h1_round_trip sends `req` on a new HTTP/1.1 connection over `stream` and waits for the response
// head. Cancelling closes the connection.
asio::awaitable<Result<RoundTrip>> h1_round_trip(StreamPtr stream, const Request& req, std::shared_ptr<Cancel> cancel);

// h2_round_trip opens a stream for `req` on an HTTP/2 connection. Cancelling resets the stream and
// keeps the connection. A failure marked retry_elsewhere() belongs on another connection.
asio::awaitable<Result<RoundTrip>> h2_round_trip(std::shared_ptr<H2Conn> conn, const Request& req,
                                                 std::shared_ptr<Cancel> cancel);

// gzip_body: `inner` with its gzip coding undone as it is read.
std::shared_ptr<BodySource> gzip_body(std::shared_ptr<BodySource> inner);

}  // namespace http
