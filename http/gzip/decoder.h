#pragma once
// gzip::Decoder: undoes the gzip content coding (RFC 1952): members one after another, each a header,
// raw DEFLATE data and a trailer of CRC-32 and length. The member framing is ours, so that every failure
// has its exact text. The data is inflated by ISA-L where the build has it (three to four times zlib's
// speed), else by zlib; zlib alone says where corrupt data was met, so that the offset in the text is
// the same on either.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "http/core/bytes.h"
#include "http/core/error.h"

namespace http::gzip {

// kMaxHeaderText: a file name or comment of this many bytes without its zero byte is refused.
inline constexpr std::size_t kMaxHeaderText = 512;
// kReplaySpan: inflating work (compressed bytes in plus decoded bytes out) after which the decoder
// saves its inflater's state (about 40 KiB with its window) before the next inflate call. Working out
// where corrupt data was met repeats only the work since the last saved state: less than this span plus
// the failing call's own input and output, however long the member.
inline constexpr std::size_t kReplaySpan = 128 << 10;
// kMaxInflateIn: compressed bytes handed to one inflate call; bounds the bytes a replay feeds again.
inline constexpr std::size_t kMaxInflateIn = 64 << 10;
// kMaxDecodeOut: decoded bytes one decode call produces at most, so that each call's work is bounded
// whatever room the caller offers (DEFLATE inflates up to about 1032 times).
inline constexpr std::size_t kMaxDecodeOut = 1 << 20;
// kIsalSpan: inflating work in one block after which ISA-L leaves the block to zlib (a huge block, or the
// last one); zlib gives the member back at the next block boundary. ISA-L stops at the end of every
// block, so that zlib reads each block header first (ISA-L takes code sets zlib refuses) and the decoder
// knows each boundary. Working out where corrupt data was met replays with zlib from the last boundary:
// at most this span and the failing call's own bytes, in bulk but for the last kReplaySpan of it. It also
// bounds the compressed bytes kept for that replay.
inline constexpr std::size_t kIsalSpan = 16 << 20;
// kMaxHeldBack: decoded bytes held for the caller when the member moves over to zlib: what ISA-L had
// made but not given (its buffer of 64 KiB and a little) and what its read-ahead bits make (under 8
// bytes, each bit at most 258 bytes).
inline constexpr std::size_t kMaxHeldBack = 96 << 10;

// Engine: the inflater. kIsal exists where the build found ISA-L (PLEASE_ISAL) and is then the default:
// zlib reads every block header before ISA-L inflates the block, and takes over at the last boundary
// wherever ISA-L fails, so that every page, text and offset is zlib's. At a failure ISA-L may have given
// fewer of the bytes before it (the last few whose bits it had not all read), never others; a failed
// body is dropped whole.
enum class Engine { kZlib, kIsal };
#if PLEASE_ISAL
inline constexpr bool kIsalBuilt = true;
#else
inline constexpr bool kIsalBuilt = false;
#endif
inline constexpr Engine kDefaultEngine = kIsalBuilt ? Engine::kIsal : Engine::kZlib;

struct DecodeResult {
  std::size_t consumed = 0;  // input bytes used
  std::size_t produced = 0;  // decoded bytes placed at the front of `out`
  Error error;
};

class Decoder {
 public:
  // replay_span is kReplaySpan and isal_span kIsalSpan; tests pass small values to exercise the saved
  // states and boundaries.
  explicit Decoder(std::size_t replay_span = kReplaySpan, Engine engine = kDefaultEngine,
                   std::size_t isal_span = kIsalSpan);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // decode consumes what it can of `in` while `out` has room, producing at most kMaxDecodeOut bytes.
  // It may hold decoded bytes back when `out` is full or that many were made: keep calling, with an
  // empty `in` too, until it produces nothing. Errors are final:
  // "gzip: invalid header", "gzip: invalid checksum", "flate: corrupt input before offset N".
  DecodeResult decode(ByteSpan in, std::span<std::uint8_t> out);

  // at_eof gives the error for the body ending now: nothing between members (an empty body included),
  // else "unexpected EOF".
  Error at_eof() const;

 private:
  enum class State {
    kFixed,      // the ten fixed header bytes
    kExtraLen,   // FEXTRA's two length bytes
    kExtra,      // FEXTRA's data
    kName,       // FNAME, up to its zero byte
    kComment,    // FCOMMENT, up to its zero byte
    kHeaderCrc,  // FHCRC
    kDeflate,    // compressed data
    kTrailer,    // CRC-32 and ISIZE
    kFailed,
  };
  struct Inflater;
  struct Isal;

  Error do_fixed(ByteReader& in);
  Error do_extra_len(ByteReader& in);
  void do_extra(ByteReader& in);
  Error do_text(ByteReader& in);
  Error do_header_crc(ByteReader& in);
  Error do_deflate(ByteReader& in, std::span<std::uint8_t> out, std::size_t* produced);
  Error do_deflate_isal(ByteReader& in, std::span<std::uint8_t> out, std::size_t* produced);
  void deliver(const std::uint8_t* p, std::size_t n);
  void isal_boundary(std::uint64_t bit);
  Error isal_start(std::uint64_t bits, int count);
  bool in_header() const;
  std::uint64_t header_bit() const;
  std::uint64_t boundary_bit() const;
  void start_check();
  bool check_header(ByteSpan rest);
  Error isal_from_zlib();
  std::unique_ptr<Inflater> zlib_at_boundary(std::size_t* start);
  Error move_to_zlib(bool rejoin);
  std::uint64_t isal_corrupt_offset(const Inflater* from, std::size_t at);
  void give_back_read_ahead(std::size_t* used);
  Error do_trailer(ByteReader& in);
  bool gather(ByteReader& in, std::size_t want);
  void header_bytes(ByteSpan b);
  void next_header_field(State after);
  std::uint64_t corrupt_offset(ByteSpan rest, std::size_t used);

  State state_ = State::kFixed;
  std::uint8_t buf_[10];          // fixed-size fields gathered across calls
  std::size_t have_ = 0;          // bytes of buf_ filled
  std::uint8_t flags_ = 0;
  std::uint32_t header_crc_ = 0;  // CRC-32 of the member header so far
  std::size_t extra_left_ = 0;
  std::size_t text_len_ = 0;      // bytes of the name or comment so far
  std::uint32_t crc_ = 0;         // CRC-32 of the member's decoded bytes
  std::uint32_t size_ = 0;        // their count, modulo 2^32
  std::uint64_t member_in_ = 0;   // compressed bytes of the member taken in
  std::unique_ptr<Inflater> inflater_;
  std::unique_ptr<Inflater> saved_;  // the state at saved_at_, or none for the member's start
  std::uint64_t saved_at_ = 0;
  Bytes kept_;                        // compressed bytes since saved_at_
  std::size_t out_since_saved_ = 0;   // decoded bytes since saved_at_
  std::size_t replay_span_;
  Error error_;

  // ISA-L's member state: the last block boundary it stopped at, from which zlib can take over.
  const Engine engine_;
  bool zlib_member_ = true;           // this member is inflated by zlib
  std::unique_ptr<Isal> isal_;
  std::size_t isal_span_;
  std::uint64_t kept_at_ = 0;         // member offset of kept_'s first byte, the boundary's byte
  unsigned boundary_bits_ = 0;        // bits of that byte before the boundary
  Bytes boundary_window_;             // the last 32 KiB decoded before the boundary
  std::uint64_t boundary_out_ = 0;    // decoded bytes of the member before the boundary
  std::uint64_t member_out_ = 0;      // decoded bytes of the member so far
  std::size_t since_boundary_ = 0;    // work since the boundary
  bool stop_asked_ = false;           // ISA-L stops at the end of the block it is in
  std::unique_ptr<Inflater> check_;   // zlib reading the header of the block at the boundary
  bool checking_ = false;             // ISA-L may not read past that header yet
  bool header_end_ = false;           // zlib has read the whole header
  std::uint64_t check_at_ = 0;        // member offset of the next byte for zlib's header reader
  bool rejoin_ = false;               // zlib holds the member for a long block only, until the next boundary
  std::uint8_t last_in_ = 0;          // the last compressed byte zlib took: its unused bits start a block
  Bytes tail_;                        // the latest decoded bytes, 32 KiB and up to as much again
  Bytes held_;                        // decoded bytes not yet given, after moving to zlib
  Error fault_after_held_;            // a fault zlib found, given once the bytes before it are
  std::size_t drop_ = 0;              // decoded bytes zlib makes again that ISA-L gave already
};

}  // namespace http::gzip
