#include "http/gzip/decoder.h"

#include <cstdlib>

#include "platform/memory.h"

#include <zlib.h>
#if PLEASE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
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

// kWindow: the distance DEFLATE looks back, the dictionary a zlib taking over needs.
constexpr std::size_t kWindow = 32 << 10;

std::uint32_t crc_of(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
#if PLEASE_ISAL
  return crc32_gzip_refl(crc, const_cast<std::uint8_t*>(p), n);
#else
  return static_cast<std::uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
#endif
}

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

#if PLEASE_ISAL
// Isal: one raw DEFLATE stream of ISA-L; its state holds its own window.
struct Decoder::Isal {
  inflate_state* st;
  Isal() : st(static_cast<inflate_state*>(allocate(nullptr, 1, sizeof(inflate_state)))) { isal_inflate_init(st); }
  Isal(const Isal&) = delete;
  Isal& operator=(const Isal&) = delete;
  ~Isal() { std::free(st); }
};
#else
struct Decoder::Isal {};
#endif

Decoder::Decoder(std::size_t replay_span, Engine engine, std::size_t isal_span)
    : inflater_(std::make_unique<Inflater>()),
      replay_span_(std::max<std::size_t>(replay_span, 1)),
      engine_(engine),
      isal_span_(isal_span) {
#if PLEASE_ISAL
  if (engine_ == Engine::kIsal) isal_ = std::make_unique<Isal>();
#endif
}

Decoder::~Decoder() = default;

DecodeResult Decoder::decode(ByteSpan in, std::span<std::uint8_t> out) {
  if (state_ == State::kFailed) return {0, 0, error_};
  ByteReader reader(in);
  std::size_t produced = 0;
  for (;;) {
    State before = state_;
    std::size_t left = reader.remaining(), made = produced;
    const bool zlib_before = zlib_member_;
    const std::uint64_t boundary_before = boundary_bit();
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
    if (state_ == before && reader.remaining() == left && produced == made && zlib_member_ == zlib_before &&
        boundary_bit() == boundary_before)
      break;  // needs input or room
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
  header_crc_ = crc_of(header_crc_, b.data(), b.size());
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
    zlib_member_ = true;
    kept_at_ = 0;
    boundary_bits_ = 0;
    boundary_window_.clear();
    boundary_out_ = member_out_ = 0;
    since_boundary_ = 0;
    rejoin_ = false;
    last_in_ = 0;
    tail_.clear();
    held_.clear();
    drop_ = 0;
#if PLEASE_ISAL
    if (isal_) (void)isal_start(0, 0);  // no window: nothing can fail
#endif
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

void Decoder::deliver(const std::uint8_t* p, std::size_t n) {
  crc_ = crc_of(crc_, p, n);
  size_ += static_cast<std::uint32_t>(n);
  member_out_ += n;
}

Error Decoder::do_deflate(ByteReader& in, std::span<std::uint8_t> out, std::size_t* produced) {
  if (!zlib_member_) return do_deflate_isal(in, out, produced);
  if (!held_.empty()) {
    std::size_t n = std::min({held_.size(), out.size() - *produced, kMaxDecodeOut - std::min(*produced, kMaxDecodeOut)});
    std::memcpy(out.data() + *produced, held_.data(), n);
    deliver(out.data() + *produced, n);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    *produced += n;
    out_since_saved_ += n;
    return {};
  }
  if (fault_after_held_) return fault_after_held_;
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
  // After ISA-L failed, zlib makes again the bytes ISA-L gave: they go to scratch, not to the caller.
  std::uint8_t scratch[16 << 10];
  std::uint8_t* to = drop_ > 0 ? scratch : out.data() + *produced;
  if (drop_ > 0) room = std::min(drop_, sizeof scratch);
  z.next_in = const_cast<Bytef*>(feed.data());
  z.avail_in = static_cast<uInt>(feed.size());
  z.next_out = to;
  z.avail_out = static_cast<uInt>(room);
  // Holding the member for a long block only, zlib stops at the next block boundary to give it back.
  const int flush = rejoin_ && drop_ == 0 ? Z_BLOCK : Z_NO_FLUSH;
  int rc = inflate(&z, flush);
  std::size_t used = feed.size() - z.avail_in;
  std::size_t made = room - z.avail_out;
  if (used > 0) last_in_ = feed[used - 1];
  if (to == scratch) {
    drop_ -= made;
  } else {
    deliver(to, made);
    *produced += made;
  }
  if (rc == Z_DATA_ERROR)
    return Error::text("flate: corrupt input before offset " + std::to_string(corrupt_offset(feed, used)));
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  kept_.insert(kept_.end(), feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(used));
  out_since_saved_ += made;
  member_in_ += used;
  in.skip(used);
  if (rc == Z_STREAM_END) {  // have_ counts trailer bytes ISA-L read ahead, if it read any
    state_ = State::kTrailer;
    return {};
  }
  if (rc != Z_OK && rc != Z_BUF_ERROR) return Error::text("gzip: inflate failed");
  // data_type: 128 at a block boundary, 64 in the last block.
  if (flush == Z_BLOCK && (z.data_type & 128) && !(z.data_type & 64)) return isal_from_zlib();
  return {};
}

namespace {

// fault_at feeds zlib one more byte (none for bits primed already) and says whether it met corrupt data.
bool fault_at(z_stream& z, const std::uint8_t* b, std::size_t n) {
  std::uint8_t scratch[4096];
  z.next_in = const_cast<Bytef*>(b);
  z.avail_in = static_cast<uInt>(n);
  for (;;) {
    z.next_out = scratch;
    z.avail_out = sizeof scratch;
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR) return true;
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK || z.avail_out != 0) return false;
  }
}

// first_fault replays `bytes` into zlib one byte at a time and gives the count of them it had taken in
// when it met corrupt data (none when bits it held already were corrupt): the offset is then the bytes
// needed to meet the fault, never what a bulk inflater happened to be handed.
std::optional<std::size_t> first_fault(z_stream& z, ByteSpan bytes) {
  const uLong start = z.total_in;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (fault_at(z, bytes.data() + i, 1)) return static_cast<std::size_t>(z.total_in - start);
  return std::nullopt;
}

}  // namespace

// corrupt_offset replays the compressed bytes from the saved state on (those since it, then the failing
// call's).
std::uint64_t Decoder::corrupt_offset(ByteSpan rest, std::size_t used) {
  Inflater replay = saved_ ? Inflater(*saved_) : Inflater();
  if (auto n = first_fault(replay.z, kept_)) return saved_at_ + *n;
  if (auto n = first_fault(replay.z, rest)) return member_in_ + *n;
  return member_in_ + used;  // not met again: the count of the bulk inflater
}

std::uint64_t Decoder::boundary_bit() const { return kept_at_ * 8 + boundary_bits_; }

// zlib_at_boundary makes a zlib inflater standing where ISA-L last stopped at a block boundary: the
// window before it as dictionary, the rest of the boundary's byte primed. *start is then the first byte
// of kept_ it still needs.
std::unique_ptr<Decoder::Inflater> Decoder::zlib_at_boundary(std::size_t* start) {
  auto z = std::make_unique<Inflater>();
  if (!boundary_window_.empty() &&
      inflateSetDictionary(&z->z, boundary_window_.data(), static_cast<uInt>(boundary_window_.size())) != Z_OK)
    throw std::bad_alloc();
  *start = 0;
  if (boundary_bits_ != 0) {
    inflatePrime(&z->z, static_cast<int>(8 - boundary_bits_), kept_[0] >> boundary_bits_);
    *start = 1;
  }
  return z;
}

#if PLEASE_ISAL

Error Decoder::do_deflate_isal(ByteReader& in, std::span<std::uint8_t> out, std::size_t* produced) {
  inflate_state& st = *isal_->st;
  // ISA-L takes code sets zlib refuses (incomplete ones): every block header is read by zlib first, and
  // ISA-L gets no byte past a header zlib has not taken.
  std::size_t limit = kMaxInflateIn;
  if (in_header() && !(checking_ && header_bit() == boundary_bit())) {
    limit = 0;  // a header not noted yet: ISA-L gives what it holds first
  } else if (checking_) {
    if (!check_header(in.rest())) return move_to_zlib(false);  // zlib finds the fault and its offset
    limit = header_end_ ? static_cast<std::size_t>(check_at_ - std::min(check_at_, member_in_)) : in.remaining();
  }
  // ISA-L is asked to stop at the end of the block it is in: it takes the block for the last one and
  // ends there, where the next block begins.
  if (!checking_ && !stop_asked_ && st.bfinal == 0 &&
      (st.block_state == ISAL_BLOCK_CODED || st.block_state == ISAL_BLOCK_TYPE0)) {
    st.bfinal = 1;
    stop_asked_ = true;
  }
  ByteSpan feed = in.rest().first(std::min({in.remaining(), limit, kMaxInflateIn}));
  std::size_t room = std::min(out.size() - *produced, kMaxDecodeOut - std::min(*produced, kMaxDecodeOut));
  st.next_in = const_cast<std::uint8_t*>(feed.data());
  st.avail_in = static_cast<std::uint32_t>(feed.size());
  st.next_out = out.data() + *produced;
  st.avail_out = static_cast<std::uint32_t>(room);
  int rc = isal_inflate(&st);
  std::size_t used = feed.size() - st.avail_in;
  std::size_t made = room - st.avail_out;
  // ISA-L meets some faults sooner than zlib, and its read-ahead blurs where; a call that fails may also
  // have written bytes from beyond the fault. None of that call's bytes are given: zlib takes the member
  // over from the last boundary and inflates them again, so that text, offset and the bytes given before
  // the fault are zlib's.
  if (rc < 0) return move_to_zlib(false);
  const std::uint8_t* fresh = out.data() + *produced;
  deliver(fresh, made);
  *produced += made;
  // The latest window of decoded bytes, for the next boundary.
  std::size_t keep = std::min(made, kWindow);
  tail_.insert(tail_.end(), fresh + made - keep, fresh + made);
  if (tail_.size() > 2 * kWindow) tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(kWindow));
  const bool done = st.block_state == ISAL_BLOCK_FINISH || st.block_state == ISAL_BLOCK_INPUT_DONE;
  // Room left over means no decoded byte waits inside ISA-L: the caller has all before the boundary.
  const bool stopped = done && stop_asked_ && st.avail_out > 0;
  const bool finished = st.block_state == ISAL_BLOCK_FINISH && !stop_asked_;
  if (finished) give_back_read_ahead(&used);
  kept_.insert(kept_.end(), feed.begin(), feed.begin() + static_cast<std::ptrdiff_t>(used));
  member_in_ += used;
  in.skip(used);
  since_boundary_ += used + made;
  if (finished) {
    state_ = State::kTrailer;
    return {};
  }
  if (stopped) {  // the next block begins after the bits ISA-L read ahead; it starts again from there
    const std::uint64_t bits = st.read_in;
    const int count = st.read_in_length;
    isal_boundary(member_in_ * 8 - static_cast<std::uint64_t>(count));
    if (Error err = isal_start(bits, count)) return err;
    return do_deflate_isal(in, out, produced);  // this call may have made nothing: go on (never stops again)
  }
  if (in_header()) {
    if (st.avail_out == 0) return {};  // bytes before the header still wait inside ISA-L
    if (!checking_ || header_bit() != boundary_bit()) {
      // A block too short to stop in (a few bits after the header zlib read) ended: the next begins.
      isal_boundary(header_bit());
      start_check();
    } else if (header_end_) {
      return move_to_zlib(true);  // ISA-L wants bits past the header: zlib takes this block
    }
    return {};
  }
  if (checking_ && !header_end_) return move_to_zlib(true);  // never expected: a header zlib has not read
  checking_ = false;  // ISA-L took the header zlib read
  if (!done && since_boundary_ >= isal_span_) return move_to_zlib(true);  // a huge block, or the last
  return {};
}

// in_header: ISA-L stands at or inside a block header.
bool Decoder::in_header() const {
  const inflate_state& st = *isal_->st;
  return st.block_state == ISAL_BLOCK_NEW_HDR || st.block_state == ISAL_BLOCK_HDR;
}

// header_bit: where the header ISA-L is reading begins, before the bits and header bytes it holds.
std::uint64_t Decoder::header_bit() const {
  const inflate_state& st = *isal_->st;
  return (member_in_ - static_cast<std::uint64_t>(st.tmp_in_size)) * 8 - static_cast<std::uint64_t>(st.read_in_length);
}

// start_check sets zlib's header reader at the noted boundary.
void Decoder::start_check() {
  if (!check_) check_ = std::make_unique<Inflater>();
  inflateReset(&check_->z);
  check_at_ = kept_at_;
  if (boundary_bits_ != 0) {
    inflatePrime(&check_->z, static_cast<int>(8 - boundary_bits_), kept_[0] >> boundary_bits_);
    check_at_ = kept_at_ + 1;
  }
  checking_ = true;
  header_end_ = false;
}

// check_header feeds zlib's header reader the bytes from check_at_ on (those ISA-L took already, then
// `rest`) until it has read the whole header (header_end_). It says false when zlib refuses the header.
bool Decoder::check_header(ByteSpan rest) {
  z_stream& z = check_->z;
  std::uint8_t none;
  while (!header_end_) {
    ByteSpan from = check_at_ < member_in_
                        ? ByteSpan(kept_).subspan(static_cast<std::size_t>(check_at_ - kept_at_))
                        : rest.subspan(std::min(rest.size(), static_cast<std::size_t>(check_at_ - member_in_)));
    z.next_in = const_cast<Bytef*>(from.data());
    z.avail_in = static_cast<uInt>(from.size());
    z.next_out = &none;
    z.avail_out = 1;
    int rc = inflate(&z, Z_TREES);  // returns at the end of a block header, before its data
    check_at_ += from.size() - z.avail_in;
    if (rc == Z_DATA_ERROR) return false;
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    header_end_ = (z.data_type & 256) != 0;
    if (from.empty() || (z.avail_in > 0 && !header_end_)) break;  // needs more input
  }
  return true;
}

// isal_boundary notes the block boundary at member bit `bit`, where ISA-L stands with all decoded bytes
// given: zlib can take over from there.
void Decoder::isal_boundary(std::uint64_t bit) {
  std::uint64_t byte = bit / 8;
  kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(byte - kept_at_));
  kept_at_ = byte;
  boundary_bits_ = static_cast<unsigned>(bit % 8);
  std::size_t w = std::min(tail_.size(), kWindow);
  boundary_window_.assign(tail_.end() - static_cast<std::ptrdiff_t>(w), tail_.end());
  boundary_out_ = member_out_;
  since_boundary_ = 0;
}

// isal_start sets ISA-L at the noted boundary: the window before it as dictionary, and `count` bits of
// the stream already taken in.
Error Decoder::isal_start(std::uint64_t bits, int count) {
  inflate_state* st = isal_->st;
  isal_inflate_reset(st);
  st->crc_flag = ISAL_DEFLATE;
  if (!boundary_window_.empty() &&
      isal_inflate_set_dict(st, boundary_window_.data(), static_cast<std::uint32_t>(boundary_window_.size())) != COMP_OK)
    return Error::text("gzip: inflate failed");
  st->read_in = bits;
  st->read_in_length = count;
  stop_asked_ = false;
  zlib_member_ = false;
  rejoin_ = false;
  start_check();
  return {};
}

// isal_from_zlib gives the member back to ISA-L at the block boundary zlib stopped at; the unused high
// bits of the last byte zlib took begin the next block.
Error Decoder::isal_from_zlib() {
  z_stream& z = inflater_->z;
  const int unused = z.data_type & 7;
  boundary_window_.resize(kWindow);
  uInt w = kWindow;
  if (inflateGetDictionary(&z, boundary_window_.data(), &w) != Z_OK) return Error::text("gzip: inflate failed");
  boundary_window_.resize(w);
  tail_ = boundary_window_;
  kept_.clear();
  if (unused > 0) kept_.push_back(last_in_);
  kept_at_ = member_in_ - kept_.size();
  boundary_bits_ = unused > 0 ? static_cast<unsigned>(8 - unused) : 0;
  boundary_out_ = member_out_;
  since_boundary_ = 0;
  return isal_start(unused > 0 ? std::uint64_t{last_in_} >> (8 - unused) : 0, unused);
}

// give_back_read_ahead: ISA-L reads whole bytes ahead into its bit buffer; those past the end of the data
// belong to the trailer. They are fewer than 8, but may have come in an earlier call.
void Decoder::give_back_read_ahead(std::size_t* used) {
  std::size_t ahead = static_cast<std::size_t>(isal_->st->read_in_length) / 8;
  if (ahead <= *used) {
    *used -= ahead;
    return;
  }
  // Those not in this call's feed are the last of kept_: the trailer starts with them.
  std::size_t earlier = ahead - *used;
  std::memcpy(buf_, kept_.data() + kept_.size() - earlier, earlier);
  kept_.resize(kept_.size() - earlier);
  member_in_ -= earlier;
  have_ = earlier;
  *used = 0;
}

// isal_corrupt_offset replays with zlib byte by byte the kept bytes from `at` on, from the state `from`
// zlib had there (none: the boundary).
std::uint64_t Decoder::isal_corrupt_offset(const Inflater* from, std::size_t at) {
  std::unique_ptr<Inflater> z;
  if (from) {
    z = std::make_unique<Inflater>(*from);
  } else {
    z = zlib_at_boundary(&at);
    if (at == 1 && fault_at(z->z, nullptr, 0)) return kept_at_ + 1;
  }
  if (auto n = first_fault(z->z, ByteSpan(kept_).subspan(at))) return kept_at_ + at + *n;
  return member_in_;  // not met again: where the bulk inflater stood
}

// move_to_zlib hands the member to zlib (ISA-L failed, or a block runs long; `rejoin` gives it back to
// ISA-L at the next boundary): zlib inflates again in bulk from the last boundary, saving its state each
// replay span, so that a fault it meets is looked for byte by byte only since the last saved state. Its
// bytes up to where the caller stands are dropped and the few beyond held.
Error Decoder::move_to_zlib(bool rejoin) {
  std::size_t at;
  std::unique_ptr<Inflater> z = zlib_at_boundary(&at);
  std::unique_ptr<Inflater> check;  // the last saved state, none for the boundary
  std::size_t check_at = at, work = 0;
  std::uint64_t drop = member_out_ - boundary_out_;
  std::uint8_t scratch[16 << 10];
  int rc = Z_OK;
  while (rc == Z_OK && at < kept_.size()) {
    if (work >= replay_span_) {
      check = std::make_unique<Inflater>(*z);
      check_at = at;
      work = 0;
    }
    std::size_t n = std::min(kept_.size() - at, kMaxInflateIn);
    z->z.next_in = kept_.data() + at;
    z->z.avail_in = static_cast<uInt>(n);
    do {
      z->z.next_out = scratch;
      z->z.avail_out = sizeof scratch;
      rc = inflate(&z->z, Z_NO_FLUSH);
      std::size_t made = sizeof scratch - z->z.avail_out;
      std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(drop, made));
      drop -= dropped;  // what stays is ISA-L's output it had not given yet
      held_.insert(held_.end(), scratch + dropped, scratch + made);
      if (held_.size() > kMaxHeldBack) return Error::text("gzip: inflate failed");
      work += made;
    } while (rc == Z_OK && (z->z.avail_in > 0 || z->z.avail_out == 0));
    work += n - z->z.avail_in;
    at += n - z->z.avail_in;
  }
  if (rc == Z_DATA_ERROR) {  // ISA-L let by what zlib does not: zlib's word stands
    Error fault = Error::text("flate: corrupt input before offset " + std::to_string(isal_corrupt_offset(check.get(), check_at)));
    if (held_.empty()) return fault;
    // The bytes zlib made before the fault are given first, as zlib alone would give them.
    fault_after_held_ = std::move(fault);
    zlib_member_ = true;
    return {};
  }
  if (rc == Z_MEM_ERROR) throw std::bad_alloc();
  if (at > 0) last_in_ = kept_[at - 1];
  if (rc == Z_STREAM_END) {
    // ISA-L read the trailer's first bytes ahead (fewer than 8): they go back to it.
    std::size_t back = kept_.size() - at;
    if (back > 8) return Error::text("gzip: inflate failed");
    std::memcpy(buf_, kept_.data() + at, back);
    have_ = back;
    member_in_ -= back;
    rejoin = false;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    return Error::text("gzip: inflate failed");
  }
  drop_ = static_cast<std::size_t>(drop);
  inflater_ = std::move(z);
  saved_ = std::make_unique<Inflater>(*inflater_);
  saved_at_ = member_in_;
  kept_.clear();
  out_since_saved_ = 0;
  zlib_member_ = true;
  rejoin_ = rejoin;
  checking_ = false;
  return {};
}

#else

Error Decoder::do_deflate_isal(ByteReader&, std::span<std::uint8_t>, std::size_t*) { return {}; }
Error Decoder::isal_from_zlib() { return {}; }

#endif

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
