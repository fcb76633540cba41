#pragma once
// HPACK header compression: one encoder for the request direction and one decoder for the response
// direction of a connection. Both keep a dynamic table whose state must stay in step with the peer's,
// so every header block of a connection goes through the same object, in order.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "http/core/bytes.h"
#include "http/core/error.h"

namespace http::h2 {

// The dynamic table size both directions start with, and the most our request-direction table uses.
inline constexpr std::size_t kDefaultHeaderTableSize = 4096;
// The largest response header list we accept (names + values + 32 per field); protects memory.
inline constexpr std::size_t kMaxHeaderListSize = 10485760;
// Per-entry overhead counted by the table size and the header list size.
inline constexpr std::size_t kEntryOverhead = 32;

struct HeaderField {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderField&, const HeaderField&) = default;
};
using HeaderList = std::vector<HeaderField>;

// huffman_encoded_size: the length in bytes of `s` once Huffman-coded.
std::size_t huffman_encoded_size(std::string_view s);
// huffman_encode appends the Huffman code of `s`, padded with the EOS prefix.
void huffman_encode(std::string_view s, Bytes& out);
// huffman_decode appends the decoded text to `out`; false for a code that is invalid, an EOS symbol,
// or padding longer than 7 bits or not all ones.
bool huffman_decode(ByteSpan in, std::string& out);

// DynamicTable: newest entry first; evicts the oldest entries to stay within its size.
class DynamicTable {
 public:
  explicit DynamicTable(std::size_t max_size) : max_size_(max_size) {}
  void add(std::string name, std::string value);
  void set_max_size(std::size_t max_size);
  std::size_t max_size() const { return max_size_; }
  std::size_t size() const { return size_; }
  std::size_t count() const { return entries_.size(); }
  // entry i (0 = newest); i must be below count().
  const HeaderField& at(std::size_t i) const { return entries_[i]; }

 private:
  void evict_to(std::size_t limit);
  std::deque<HeaderField> entries_;
  std::size_t size_ = 0;
  std::size_t max_size_;
};

// Encoder: a field that matches a table entry in name and value is sent as its index; any other
// field is a literal with incremental indexing (name as an index when the name alone matches), so it
// joins the dynamic table when it fits; strings are Huffman-coded when that is shorter.
class Encoder {
 public:
  // encode appends the header block of `fields` to `out`.
  void encode(const HeaderList& fields, Bytes& out);
  // set_peer_table_size follows the peer's HEADER_TABLE_SIZE setting, never above 4,096; a change is
  // announced at the start of the next block.
  void set_peer_table_size(std::uint32_t size);

 private:
  DynamicTable table_{kDefaultHeaderTableSize};
  bool pending_size_update_ = false;
  std::size_t min_size_since_update_ = kDefaultHeaderTableSize;
};

// Decoder: decodes complete header blocks. An error is a COMPRESSION_ERROR of the connection: the
// table can no longer be trusted.
class Decoder {
 public:
  struct Block {
    HeaderList fields;
    // True when the list passed kMaxHeaderListSize: decoding went on (the table stays in step) but
    // the fields past the limit were dropped and the list must not be used.
    bool too_large = false;
  };
  Result<Block> decode(ByteSpan block);
  std::size_t table_size() const { return table_.size(); }

 private:
  DynamicTable table_{kDefaultHeaderTableSize};
  // The most a size update may ask for: our own HEADER_TABLE_SIZE, which we leave at the default.
  std::size_t max_allowed_ = kDefaultHeaderTableSize;
};

// Integer representation with an N-bit prefix; `first` carries the bits above the prefix.
void encode_integer(std::uint64_t value, int prefix_bits, std::uint8_t first, Bytes& out);

}  // namespace http::h2
