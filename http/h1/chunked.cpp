/*
 * Strips the chunked framing with a state machine that decode drives: each pass calls the handler
 * for the current state, until the input runs out, the output fills inside a chunk, or the body
 * ends or fails. Size lines and the trailer are kept across calls in line_ and trailer_, so any
 * split of the input gives the same result. Chunk data goes straight to the output, possibly over
 * the input itself.
 */
#include "http/h1/chunked.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "http/h1/errors.h"
#include "http/core/ascii.h"

namespace http::h1 {

namespace {


// parse_trailer checks the trailer's field lines (the block ends with the CR LF of its last line).
Error parse_trailer(std::string_view block) {
  // Splits on LF and drops one CR before it. Every line, the last included since the block keeps
  // its CR LF, must hold a colon; for example "X-A: 1\r\n" gives the one line "X-A: 1".
  while (!block.empty()) {
    std::size_t lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    block.remove_prefix(lf == std::string_view::npos ? block.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(':') == std::string_view::npos)
      return malformed_trailer_line(line);
  }
  return {};
}

}  // namespace

ChunkResult ChunkedDecoder::decode(ByteSpan in, std::span<std::uint8_t> out) {
  ByteReader reader(in);
  std::size_t produced = 0;
  while (state_ != State::kDone && state_ != State::kFailed) {
    Error err;
    switch (state_) {
      case State::kSizeLine: err = do_size_line(reader); break;
      case State::kData:
        // With no room left inside a chunk nothing is read, and the check below ends the loop,
        // leaving the rest of the input for the next call.
        if (produced == out.size()) break;
        do_data(reader, out, &produced);
        break;
      case State::kDataCr:
      case State::kDataLf: err = do_data_end(reader); break;
      case State::kTrailer: err = do_trailer(reader); break;
      default: break;
    }
    if (err) {
      state_ = State::kFailed;
      error_ = err;
    }
    if (reader.empty() || (state_ == State::kData && produced == out.size())) break;
  }
  return {in.size() - reader.remaining(), produced, state_ == State::kDone,
          state_ == State::kFailed ? error_ : Error{}};
}

Error ChunkedDecoder::do_size_line(ByteReader& in) {
  ByteSpan rest = in.rest();
  // Look no further than the byte that would make the line too long.
  std::size_t room = kMaxChunkLine - line_.size();
  std::size_t window = std::min(rest.size(), room);
  const void* lf = std::memchr(rest.data(), '\n', window);
  if (!lf) {
    if (window == room) return chunk_line_too_long();
    ByteSpan piece;
    in.bytes(window, &piece);
    line_.append(as_text(piece));
    return {};
  }
  std::size_t take = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - rest.data()) + 1;
  // Example: with 4,000 bytes held, an LF as the 96th new byte makes 4,096 and is refused, so an
  // accepted line is at most 4,095 bytes with its LF.
  if (line_.size() + take >= kMaxChunkLine) return chunk_line_too_long();
  ByteSpan piece;
  in.bytes(take, &piece);
  if (line_.empty()) return end_size_line(as_text(piece));
  line_.append(as_text(piece));
  Error err = end_size_line(line_);
  line_.clear();
  return err;
}

Error ChunkedDecoder::end_size_line(std::string_view line) {
  line = trim_right(line, kBlanksAndLineEnds);
  line = line.substr(0, line.find(';'));  // the extension is dropped
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    int d = hex_value(line[i]);
    if (d < 0) return invalid_chunk_length_byte();
    // Tested after the digit check, so a bad byte wins; a 17th digit is refused before the shift
    // could overflow. Example: "1a;x\r\n" gives 26.
    if (i == kMaxChunkDigits) return chunk_length_too_large();
    size = (size << 4) | static_cast<std::uint64_t>(d);
  }
  left_ = size;
  state_ = size == 0 ? State::kTrailer : State::kData;
  return {};
}

void ChunkedDecoder::do_data(ByteReader& in, std::span<std::uint8_t> out, std::size_t* produced) {
  std::size_t n = std::min<std::uint64_t>({left_, in.remaining(), out.size() - *produced});
  ByteSpan piece;
  in.bytes(n, &piece);
  // In place the data may overlap its new spot, or already be there when no framing came before it.
  std::uint8_t* to = out.data() + *produced;
  if (to != piece.data()) std::memmove(to, piece.data(), n);
  *produced += n;
  left_ -= n;
  if (left_ == 0) state_ = State::kDataCr;
}

Error ChunkedDecoder::do_data_end(ByteReader& in) {
  std::uint8_t b;
  if (!in.u8(&b)) return {};
  if (state_ == State::kDataCr) {
    // Both bytes are read before judging them, so that the end of input after one byte is told apart.
    first_ = b;
    state_ = State::kDataLf;
    return {};
  }
  if (first_ != '\r' || b != '\n') return malformed_chunked();
  state_ = State::kSizeLine;
  return {};
}

Error ChunkedDecoder::do_trailer(ByteReader& in) {
  // The first two bytes decide between the plain end and trailer fields.
  while (trailer_.size() < 2) {
    std::uint8_t b;
    if (!in.u8(&b)) return {};
    trailer_.push_back(static_cast<char>(b));
  }
  if (trailer_ == "\r\n") {
    state_ = State::kDone;
    return {};
  }
  std::size_t old = trailer_.size();
  std::size_t take = std::min(in.remaining(), kMaxTrailer - old);
  trailer_.append(as_text(in.rest().first(take)));
  // The CR LF CR LF may straddle the end of the previous call's input, so the search starts three
  // bytes back.
  std::size_t end = trailer_.find("\r\n\r\n", old < 3 ? 0 : old - 3);
  if (end != std::string::npos) {
    end += 4;
    // Example: first bytes "X-", then "A: 1\r\n\r\n": old is 2, end lands at 10, and 8 more bytes
    // are taken; bytes past the end stay unconsumed and are cut from trailer_.
    in.skip(end - old);
    trailer_.resize(end);
    Error err = parse_trailer(std::string_view(trailer_).substr(0, end - 2));
    if (err) return err;
    state_ = State::kDone;
    return {};
  }
  in.skip(take);
  if (trailer_.size() == kMaxTrailer) return trailer_too_long();
  return {};
}

Error ChunkedDecoder::at_eof() const {
  switch (state_) {
    case State::kSizeLine:
    case State::kDataLf: return unexpected_eof();
    case State::kData:
    case State::kDataCr: return eof_reading_trailer();
    case State::kTrailer:
      // Two bytes read means they were not a plain CR LF, so the input ended inside trailer
      // fields.
      if (trailer_.size() < 2) return eof_reading_trailer();
      return trailer_too_long();
    case State::kDone: return {};
    case State::kFailed: return error_;
  }
  return {};
}

}  // namespace http::h1
