// The HTTP/2 connection driver with a server that sends frames and stops reading: the stream's writes
// block (never complete) after the first few, while the server's bytes keep arriving. Two streams are
// open: one reads its head and body to the end, the other is cancelled or closed on its head. Nothing
// may crash, and what we owe the server may not grow past the driver's bound by more than one read's
// answers, however long the server goes on.
//
// Input: a byte of options (writes that complete, the second stream's fate), a byte picking how many
// times the server's bytes are sent over (a flood from a short input), a byte picking the size of the
// pieces the stream hands out, then the server's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "http/conn/h2_conn.h"
#include "tests/fuzz/fake_stream.h"

namespace {

using namespace http;

// The most server bytes one input sends, over all its repeats: several times what it takes to fill
// our queue with acknowledgements, so that floods reach the bound.
constexpr std::size_t kMaxServed = 1 << 20;
// What one read can add to our queue on top of the bound: a read takes at most kH2ReadBlock bytes, and
// no frame of the server's is answered with more than twice its size (a 9-byte frame on a closed stream
// costs a 13-byte RST_STREAM).
constexpr std::size_t kOneReadAnswer = 2 * kH2ReadBlock;

struct Run {
  Bytes server;
  std::shared_ptr<H2Conn> conn;
  std::size_t peak = 0;
  void look() {
    if (conn) peak = std::max(peak, conn->queued_output());
  }
};

asio::awaitable<void> read_to_end(std::shared_ptr<H2Exchange> x, Run& run) {
  auto head = co_await x->head();
  run.look();
  if (!head) co_return;
  std::vector<std::byte> buf(16384);
  for (;;) {
    ReadResult r = co_await x->read(buf);
    run.look();
    if (r.error) break;
  }
  x->close();
}

asio::awaitable<void> drop_on_head(std::shared_ptr<H2Exchange> x, Run& run, bool cancel) {
  if (cancel) x->cancel(Error::text("canceled"));
  (void)co_await x->head();
  run.look();
  co_await x->close_flushed(std::chrono::steady_clock::duration::zero());
  run.look();
}

// A failure escaping a task of ours is a fault.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

asio::awaitable<void> drive(std::size_t piece, std::uint8_t options, Run& run) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_unique<fuzz::FakeStream>(ex, run.server, piece);
  stream->writes_done = 1 + (options & 3);  // the start always goes out
  fuzz::FakeStream& s = *stream;
  s.before_read = [&run] { run.look(); };
  H2Conn::Options opts;
  opts.flood_patience = std::chrono::steady_clock::duration::zero();  // the writes never drain
  auto started = co_await H2Conn::start(std::move(stream), opts);
  if (!started) co_return;
  run.conn = *started;
  h2::Request req;
  req.authority = "example.com";
  auto a = run.conn->open(req);
  auto b = run.conn->open(req);
  if (a) asio::co_spawn(ex, read_to_end(*a, run), rethrow);
  if (b) asio::co_spawn(ex, drop_on_head(*b, run, (options & 4) != 0), rethrow);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const ByteSpan frames(data + 3, size - 3);
  const std::size_t repeats = std::size_t{1} << (data[1] % 8);
  Run run;
  for (std::size_t i = 0; i < repeats && run.server.size() + frames.size() <= kMaxServed; ++i)
    run.server.insert(run.server.end(), frames.begin(), frames.end());
  const std::size_t piece = data[2] == 0 ? run.server.size() : std::size_t{data[2]} * 64;
  {
    asio::io_context io;
    asio::co_spawn(io, drive(piece, data[0], run), rethrow);
    io.run();
    run.look();
    if (run.peak > kH2MaxQueuedOutput + kOneReadAnswer) std::abort();  // the queue outgrew its bound
    if (run.conn) run.conn->close();
    run.conn.reset();
  }
  return 0;
}
