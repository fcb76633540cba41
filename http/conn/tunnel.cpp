#include "http/conn/tunnel.h"

#include <array>

#include "http/core/authority.h"
#include "http/h1/request_head.h"
#include "http/h1/response_head.h"

namespace http {
namespace {

// read_answer reads the proxy's answer head, bounded as every response head is.
asio::awaitable<Result<h1::ResponseHead>> read_answer(Stream& stream) {
  h1::HeadReader reader;
  std::array<std::uint8_t, kTunnelReadBuffer> buf;
  for (;;) {
    ReadResult r = co_await stream.read_some(std::as_writable_bytes(std::span(buf)));
    h1::FeedResult f = reader.feed(ByteSpan(buf.data(), r.bytes));
    if (f.error) co_return f.error;
    if (f.done) co_return reader.take();  // bytes behind the head are dropped with the buffer
    if (r.error.code() == Code::kEof) {
      Error e = reader.at_eof();
      // A proxy that closes without a word has cut its answer short.
      co_return e.code() == Code::kEof ? unexpected_eof() : e;
    }
    if (r.error) co_return r.error;
  }
}

}  // namespace

asio::awaitable<Result<StreamPtr>> connect_tunnel(StreamPtr stream, const std::string& target,
                                                  const std::string& authorization) {
  const std::string host = host_line_value(target);
  Header own;
  if (!authorization.empty()) own.add("Proxy-Authorization", authorization);
  std::string head = h1::write_request_head("CONNECT", host, host, own, Header{});
  // A failed write shows in the answer's read.
  (void)co_await stream->write(std::as_bytes(std::span(head.data(), head.size())));
  auto answer = co_await read_answer(*stream);
  if (!answer) {
    stream->close();
    co_return answer.error();
  }
  if (answer->status != 200) {
    stream->close();
    // The reason phrase alone is the text; with none, a text of ours (never an empty error).
    if (answer->reason.empty())
      co_return Error::text(std::string(kClientPrefix) + "proxy refused the tunnel with status " +
                            std::to_string(answer->status));
    co_return Error::text(answer->reason);
  }
  co_return std::move(stream);
}

}  // namespace http
