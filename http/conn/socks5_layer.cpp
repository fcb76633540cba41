#include "http/conn/socks5_layer.h"

#include <array>
#include <cstddef>

#include "http/core/authority.h"

namespace http {

asio::awaitable<Result<StreamPtr>> socks5_connect(StreamPtr stream, std::string target, Socks5Proxy proxy) {
  const HostPort split = split_host_port(target);
  if (!split.has_port) {
    stream->close();
    co_return Error::leaf(Code::kAddress, "address " + target + ": missing port in address");
  }
  socks5::Exchange exchange(std::string(split.host), split.port, std::move(proxy.address), std::move(proxy.credentials));

  std::array<std::byte, socks5::kMaxWanted> buffer;
  Error pending;  // an end or failure that came with the last bytes of a field, for the next read
  for (;;) {
    switch (exchange.step()) {
      case socks5::Step::kWrite: {
        ByteSpan out = exchange.output();
        Error e = co_await stream->write(std::span(reinterpret_cast<const std::byte*>(out.data()), out.size()));
        exchange.wrote(e);
        break;
      }
      case socks5::Step::kRead: {
        if (pending) {
          exchange.read_failed(pending);
          break;
        }
        // Never more than the exchange still reads: a byte behind the reply belongs to the target.
        std::span<std::byte> room = std::span(buffer).first(exchange.wanted());
        ReadResult r = co_await stream->read_some(room);
        exchange.received({reinterpret_cast<const std::uint8_t*>(buffer.data()), r.bytes});
        pending = r.error;
        break;
      }
      case socks5::Step::kDone:
        // An end that came with the reply's last bytes is met again by the next read (a socket
        // reports its end on every read after it).
        co_return std::move(stream);
      case socks5::Step::kFailed:
        stream->close();
        co_return exchange.error();
    }
  }
}

}  // namespace http
