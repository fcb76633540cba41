#include "http/gzip/decoder.h"

#include <cstdlib>

#include "platform/memory.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

namespace http::gzip {

namespace {

constexpr std::uint8_t kFlagHeaderCrc = 1 << 1;
constexpr std::uint8_t kFlagExtra = 1 << 2;
constexpr std::uint8_t kFlagName = 1 << 3;
constexpr std::uint8_t kFlagComment = 1 << 4;

Error invalid_header() { return Error::text("gzip: invalid header"); }

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// zlib's memory comes through here: a refused allocation is the run time's fatal error, never a
// decoding failure.
voidpf allocate(voidpf, uInt items, uInt size) {
  std::size_t bytes = static_cast<std::size_t>(items) * size;
  void* p = std::malloc(bytes);
  if (p == nullptr) platform::out_of_memory(bytes);
  return p;
}
void release(voidpf, voidpf p) { std::free(p); }

}  // namespace

// Inflater: one raw (headerless) DEFLATE stream of zlib.
struct Decoder::Inflater {
  z_stream z{};
  Inflater() {
    z.zalloc = allocate;
    z.zfree = release;
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
  }
  Inflater(const Inflater& from) {
    if (inflateCopy(&z, const_cast<z_stream*>(&from.z)) != Z_OK) throw std::bad_alloc();
  }
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() { inflateEnd(&z); }
};

Decoder::Decoder(std::size_t replay_span)
    : inflater_(std::make_unique<Inflater>()), replay_span_(std::max<std::size_t>(replay_span, 1)) {}

Decoder::~Decoder() = default;

DecodeResult Decoder::decode(ByteSpan in, std::span<std::uint8_t> out) {
  if (state_ == State::kFailed) return {0, 0, error_};
  ByteReader reader(in);
  std::size_t produced = 0;
  for (;;) {
    State before = state_;
    std::size_t left = reader.remaining(), made = produced;
    Error err;
    switch (state_) {
      case State::kFixed: err = do_fixed(reader); break;
      case State::kExtraLen: err = do_extra_len(reader); break;
      case State::kExtra: do_extra(reader); break;
      case State::kName:
      case State::kComment: err = do_text(reader); break;
      case State::kHeaderCrc: err = do_header_crc(reader); break;
      case State::kDeflate: err = do_deflate(reader, out, &produced); break;
      case State::kTrailer: err = do_trailer(reader); break;
      case State::kFailed: break;
    }
    if (err) {
      state_ = State::kFailed;
      error_ = err;
      break;
    }
    if (state_ == before && reader.remaining() == left && produced == made) break;  // needs input or room
    if (produced >= kMaxDecodeOut) break;  // this call's share of work is done
  }
  return {in.size() - reader.remaining(), produced, error_};
}

bool Decoder::gather(ByteReader& in, std::size_t want) {
  std::size_t n = std::min(want - have_, in.remaining());
  ByteSpan piece;
  in.bytes(n, &piece);
  std::memcpy(buf_ + have_, piece.data(), n);
  have_ += n;
  return have_ == want;
}

void Decoder::header_bytes(ByteSpan b) {
  header_crc_ = static_cast<std::uint32_t>(crc32(header_crc_, b.data(), static_cast<uInt>(b.size())));
}

Error Decoder::do_fixed(ByteReader& in) {
  // All ten bytes are read before any is judged: fewer at the end of the body is "unexpected EOF".
  if (!gather(in, 10)) return {};
  if (buf_[0] != 0x1f || buf_[1] != 0x8b || buf_[2] != 8) return invalid_header();
  flags_ = buf_[3];
  header_crc_ = 0;
  header_bytes({buf_, 10});
  next_header_field(State::kFixed);
  return {};
}

void Decoder::next_header_field(State after) {
  have_ = 0;
  text_len_ = 0;
  if (after < State::kExtraLen && (flags_ & kFlagExtra)) {
    state_ = State::kExtraLen;
  } else if (after < State::kName && (flags_ & kFlagName)) {
    state_ = State::kName;
  } else if (after < State::kComment && (flags_ & kFlagComment)) {
    state_ = State::kComment;
  } else if (after < State::kHeaderCrc && (flags_ & kFlagHeaderCrc)) {
    state_ = State::kHeaderCrc;
  } else {
    inflateReset(&inflater_->z);
    saved_.reset();
    saved_at_ = 0;
    kept_.clear();
    out_since_saved_ = 0;
    member_in_ = 0;
    crc_ = 0;
    size_ = 0;
    state_ = State::kDeflate;
  }
}

Error Decoder::do_extra_len(ByteReader& in) {
  if (!gather(in, 2)) return {};
  header_bytes({buf_, 2});
  extra_left_ = std::size_t{buf_[0]} | std::size_t{buf_[1]} << 8;
  if (extra_left_ == 0) {
    next_header_field(State::kExtra);
  } else {
    have_ = 0;
    state_ = State::kExtra;
  }
  return {};
}

void Decoder::do_extra(ByteReader& in) {
  ByteSpan piece;
  in.bytes(std::min(extra_left_, in.remaining()), &piece);
  header_bytes(piece);
  extra_left_ -= piece.size();
  if (extra_left_ == 0) next_header_field(State::kExtra);
}

Error Decoder::do_text(ByteReader& in) {
  ByteSpan rest = in.rest();
  const void* zero = std::memchr(rest.data(), 0, rest.size());
  std::size_t n = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - rest.data()) : rest.size();
  if (text_len_ + n >= kMaxHeaderText) return invalid_header();
  std::size_t take = zero ? n + 1 : n;
  header_bytes(rest.first(take));
  in.skip(take);
  text_len_ += n;
  if (zero) next_header_field(state_);
  return {};
}

Error Decoder::do_header_crc(ByteReader& in) {
  if (!gather(in, 2)) return {};
  std::uint32_t sent = std::uint32_t{buf_[0]} | std::uint32_t{buf_[1]} << 8;
  if (sent != (header_crc_ & 0xffff)) return invalid_header();
  next_header_field(State::kHeaderCrc);
  return {};
}

Error Decoder::do_deflate(ByteReader& in, std::span<std::uint8_t> out, std::size_t* produced) {
  // The state before this call is saved once the work since the last saved state reaches the span,
  // so that a fault met in this call replays at most that span and this call's own bytes.
  if (kept_.size() + out_since_saved_ >= replay_span_) {
    saved_ = std::make_unique<Inflater>(*inflater_);
    saved_at_ = member_in_;
    kept_.clear();
    out_since_saved_ = 0;
  }
  z_stream& z = inflater_->z;
  ByteSpan feed = in.rest().first(std::min(in.remaining(), kMaxInflateIn));
  std::size_t room = std::min(out.size() - *produced, kMaxDecodeOut - std::min(*produced, kMaxDecodeOut));
  z.next_in = const_cast<Bytef*>(feed.data());
  z.avail_in = static_cast<uInt>(feed.size());
  z.next_out = out.data() + *produced;
  z.avail_out = static_cast<uInt>(room);
  int rc = inflate(&z, Z_NO_FLUSH);
  std::size_t used = feed.size() - z.avail_in;
  std::size_t made = room - z.avail_out;
  crc_ = static_cast<std::uint32_t>(crc32(crc_, out.data() + *produced, static_cast<uInt>(made)));
  size_ += static_cast<std::uint32_t>(made);
  *produced += made;
  if (rc == Z_DATA_ERROR)
    return Error::text("flate: corrupt input before offset " + std::to_string(corrupt_offset(feed, used)));
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  kept_.insert(kept_.end(), feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(used));
  out_since_saved_ += made;
  member_in_ += used;
  in.skip(used);
  if (rc == Z_STREAM_END) {
    have_ = 0;
    state_ = State::kTrailer;
    return {};
  }
  if (rc != Z_OK && rc != Z_BUF_ERROR) return Error::text("gzip: inflate failed");
  return {};
}

// corrupt_offset replays the compressed bytes from the saved state on (those since it, then the failing
// call's) into another inflater one byte at a time, and counts the bytes it had taken in when it met the fault: the offset is then
// the bytes needed to meet it, never what the bulk inflater happened to be handed.
std::uint64_t Decoder::corrupt_offset(ByteSpan rest, std::size_t used) {
  Inflater replay = saved_ ? Inflater(*saved_) : Inflater();
  const uLong start = replay.z.total_in;
  std::uint8_t scratch[4096];
  auto fault_at = [&](std::uint8_t b) {
    replay.z.next_in = &b;
    replay.z.avail_in = 1;
    for (;;) {
      replay.z.next_out = scratch;
      replay.z.avail_out = sizeof scratch;
      int rc = inflate(&replay.z, Z_NO_FLUSH);
      if (rc == Z_DATA_ERROR) return true;
      if (rc == Z_MEM_ERROR) throw std::bad_alloc();
      if (rc != Z_OK || replay.z.avail_out != 0) return false;
    }
  };
  auto offset = [&] { return saved_at_ + static_cast<std::uint64_t>(replay.z.total_in - start); };
  for (std::uint8_t b : kept_)
    if (fault_at(b)) return offset();
  for (std::uint8_t b : rest)
    if (fault_at(b)) return offset();
  return member_in_ + used;  // not met again: the count of the bulk inflater
}

Error Decoder::do_trailer(ByteReader& in) {
  if (!gather(in, 8)) return {};
  if (le32(buf_) != crc_ || le32(buf_ + 4) != size_) return Error::text("gzip: invalid checksum");
  have_ = 0;
  state_ = State::kFixed;
  return {};
}

Error Decoder::at_eof() const {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kFixed && have_ == 0) return {};
  return unexpected_eof();
}

}  // namespace http::gzip
