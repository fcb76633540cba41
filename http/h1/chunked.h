#pragma once
// ChunkedDecoder: undoes the chunked transfer coding of a response body. Chunk data goes straight from
// the input to the output; size lines, extensions, the CR LF after each chunk and the trailer are
// consumed and dropped. Decisions never depend on how the input was split.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "http/core/bytes.h"
#include "http/core/error.h"

namespace http::h1 {

// kMaxChunkLine: a chunk-size line of this many bytes or more, its LF counted, is refused; it must fit
// the connection's read buffer.
inline constexpr std::size_t kMaxChunkLine = 4096;
// kMaxTrailer: the trailer, up to and including its closing CR LF CR LF, must fit the read buffer.
inline constexpr std::size_t kMaxTrailer = 4096;
// kMaxChunkDigits: more hex digits cannot be a 64-bit size.
inline constexpr std::size_t kMaxChunkDigits = 16;

struct ChunkResult {
  std::size_t consumed = 0;  // input bytes used; never past the end of the chunked body
  std::size_t produced = 0;  // data bytes placed at the front of `out`
  bool done = false;         // the last chunk and its trailer were read
  Error error;
};

class ChunkedDecoder {
 public:
  // decode consumes as much of `in` as it can while `out` has room for data. It stops early when `out`
  // is full inside a chunk: call again with room. An error is final. `out` may be the memory of `in`
  // itself, starting at or before it: the framing is then stripped in place, data moving towards the
  // front (as framing only goes, the data written never overtakes the input still to read).
  ChunkResult decode(ByteSpan in, std::span<std::uint8_t> out);

  // at_eof gives the error for the input ending now, nothing once done.
  Error at_eof() const;

  bool done() const { return state_ == State::kDone; }

 private:
  enum class State {
    kSizeLine,  // reading a chunk-size line up to its LF
    kData,      // copying a chunk's data
    kDataCr,    // the first byte of the CR LF after data
    kDataLf,    // the second byte of it
    kTrailer,   // after the last chunk: CR LF, or trailer fields closed by CR LF CR LF
    kDone,
    kFailed,
  };

  Error do_size_line(ByteReader& in);
  void do_data(ByteReader& in, std::span<std::uint8_t> out, std::size_t* produced);
  Error do_data_end(ByteReader& in);
  Error do_trailer(ByteReader& in);
  Error end_size_line(std::string_view line);

  State state_ = State::kSizeLine;
  std::string line_;           // the size line so far
  std::uint64_t left_ = 0;     // data bytes left in the chunk
  std::uint8_t first_ = 0;     // the byte read in kDataCr
  std::string trailer_;        // the trailer so far
  Error error_;
};

}  // namespace http::h1
