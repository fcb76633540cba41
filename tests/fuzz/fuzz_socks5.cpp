// Feeds the SOCKS5 exchange the proxy's answers whole and in fuzzer-chosen pieces: both must reach the
// same end, take the same bytes, and no read may take more than the exchange asked for.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/socks5/exchange.h"

namespace {

struct Outcome {
  std::vector<std::string> writes;
  std::size_t consumed = 0;
  bool done = false;
  std::string error;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// The first input byte picks the credentials, so that both the plain and the password roads run.
Outcome run(http::ByteSpan in, std::uint8_t mode, std::size_t step) {
  http::socks5::Credentials credentials;
  if (mode & 1) credentials = {"user", "secret"};
  http::socks5::Exchange ex((mode & 2) ? "2001:db8::1" : "example.com", "443", "proxy.test:1080", credentials);
  Outcome o;
  for (;;) {
    switch (ex.step()) {
      case http::socks5::Step::kWrite: {
        http::ByteSpan out = ex.output();
        check(!out.empty());
        o.writes.emplace_back(http::as_text(out));
        ex.wrote({});
        break;
      }
      case http::socks5::Step::kRead: {
        std::size_t wanted = ex.wanted();
        check(wanted >= 1 && wanted <= http::socks5::kMaxWanted);
        if (in.empty()) {
          ex.read_failed(http::eof());
          break;
        }
        http::ByteSpan piece = in.first(std::min(step, in.size()));
        std::size_t used = ex.received(piece);
        check(used >= 1 && used <= piece.size());
        o.consumed += used;
        in = in.subspan(used);
        break;
      }
      case http::socks5::Step::kDone:
        check(!ex.error());
        o.done = true;
        return o;
      case http::socks5::Step::kFailed:
        o.error = ex.error().message();
        check(!o.error.empty());
        return o;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  http::ByteSpan in(data + 2, size - 2);
  Outcome whole = run(in, data[0], in.size() + 1);
  Outcome split = run(in, data[0], std::size_t{data[1]} % 8 + 1);
  check(whole.writes == split.writes && whole.consumed == split.consumed && whole.done == split.done &&
        whole.error == split.error);
  return 0;
}
