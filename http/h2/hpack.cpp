#include "http/h2/hpack.h"

#include <array>
#include <cstdio>
#include <utility>

#include "http/h2/errors.h"

namespace http::h2 {
namespace {

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};
struct HuffmanCode {
  std::uint32_t bits;
  std::uint8_t length;
};
#include "http/h2/hpack_tables.inc"

constexpr std::size_t kStaticCount = std::size(kStaticTable);
constexpr int kEos = 256;
// An integer above this is no table index, size or string length we could use; it also keeps the
// shifts of the continuation bytes from overflowing.
constexpr std::uint64_t kMaxInteger = (std::uint64_t{1} << 32) - 1;
// A string literal longer than the whole header list limit could never be used; refusing it at once
// bounds what one literal makes us hold.
constexpr std::size_t kMaxStringLength = kMaxHeaderListSize;

// The Huffman decoder: the code as a binary tree, walked four bits at a time through a table built
// from it. Every internal node is a state; a step from a state with a nibble gives the next state and
// at most one symbol (no code is shorter than five bits).
struct HuffmanDecoder {
  struct Node {
    std::array<std::int16_t, 2> child{-1, -1};
    std::int16_t symbol = -1;
    std::uint8_t depth = 0;
    bool all_ones = true;  // the path from the root is all ones: a valid end of the padding when short
  };
  struct Step {
    std::int16_t next = -1;    // the state after the nibble; -1: no code goes this way
    std::int16_t symbol = -1;  // the symbol completed in the nibble, if any
  };
  std::vector<Node> nodes;
  std::vector<std::array<Step, 16>> steps;  // by node index; only internal nodes are used

  HuffmanDecoder() {
    nodes.emplace_back();
    for (int sym = 0; sym < 257; ++sym) {
      const HuffmanCode& c = kHuffmanCodes[sym];
      std::size_t at = 0;
      for (int i = c.length - 1; i >= 0; --i) {
        const int bit = (c.bits >> i) & 1;
        if (nodes[at].child[bit] < 0) {
          Node child;
          child.depth = static_cast<std::uint8_t>(nodes[at].depth + 1);
          child.all_ones = nodes[at].all_ones && bit == 1;
          nodes[at].child[bit] = static_cast<std::int16_t>(nodes.size());
          nodes.push_back(child);
        }
        at = static_cast<std::size_t>(nodes[at].child[bit]);
      }
      nodes[at].symbol = static_cast<std::int16_t>(sym);
    }
    steps.resize(nodes.size());
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (nodes[n].symbol >= 0) continue;
      for (int nibble = 0; nibble < 16; ++nibble) {
        Step step;
        std::int16_t at = static_cast<std::int16_t>(n);
        for (int i = 3; i >= 0 && at >= 0; --i) {
          at = nodes[static_cast<std::size_t>(at)].child[(nibble >> i) & 1];
          if (at >= 0 && nodes[static_cast<std::size_t>(at)].symbol >= 0) {
            step.symbol = nodes[static_cast<std::size_t>(at)].symbol;
            at = 0;
          }
        }
        step.next = at;
        steps[n][static_cast<std::size_t>(nibble)] = step;
      }
    }
  }
};

const HuffmanDecoder& huffman_decoder() {
  static const HuffmanDecoder d;
  return d;
}

bool decode_integer(ByteReader& r, int prefix_bits, std::uint64_t* out) {
  std::uint8_t b;
  if (!r.u8(&b)) return false;
  const std::uint64_t mask = (1u << prefix_bits) - 1;
  std::uint64_t v = b & mask;
  if (v < mask) {
    *out = v;
    return true;
  }
  for (int shift = 0;; shift += 7) {
    if (!r.u8(&b)) return false;
    if (shift > 28) return false;  // past kMaxInteger whatever the bits
    v += std::uint64_t{b & 0x7fu} << shift;
    if (v > kMaxInteger) return false;
    if ((b & 0x80) == 0) break;
  }
  *out = v;
  return true;
}

// The failures met in more than one place.
Error truncated_string() { return hpack_error("truncated string literal"); }
Error invalid_integer() { return hpack_error("invalid integer"); }
Error invalid_index(std::uint64_t index) { return hpack_error("invalid index " + std::to_string(index)); }

// decode_string reads a string literal, raw or Huffman-coded.
Result<std::string> decode_string(ByteReader& r) {
  if (r.empty()) return truncated_string();
  const bool huffman = (r.rest()[0] & 0x80) != 0;
  std::uint64_t len;
  if (!decode_integer(r, 7, &len)) return hpack_error("invalid string length");
  if (len > kMaxStringLength) return hpack_error("string literal too long");
  ByteSpan raw;
  if (!r.bytes(static_cast<std::size_t>(len), &raw)) return truncated_string();
  std::string s;
  if (huffman) {
    if (!huffman_decode(raw, s)) return hpack_error("invalid Huffman-encoded data");
  } else {
    s.assign(as_text(raw));
  }
  return s;
}

}  // namespace

std::size_t huffman_encoded_size(std::string_view s) {
  std::uint64_t bits = 0;
  for (unsigned char c : s) bits += kHuffmanCodes[c].length;
  return static_cast<std::size_t>((bits + 7) / 8);
}

void huffman_encode(std::string_view s, Bytes& out) {
  std::uint64_t acc = 0;  // holds fewer than 8 pending bits plus one code of at most 30
  int n = 0;
  for (unsigned char c : s) {
    const HuffmanCode& code = kHuffmanCodes[c];
    acc = (acc << code.length) | code.bits;
    n += code.length;
    while (n >= 8) {
      n -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> n));
    }
    acc &= (std::uint64_t{1} << n) - 1;
  }
  if (n > 0) out.push_back(static_cast<std::uint8_t>((acc << (8 - n)) | (0xffu >> n)));
}

bool huffman_decode(ByteSpan in, std::string& out) {
  const HuffmanDecoder& d = huffman_decoder();
  std::size_t at = 0;
  for (std::uint8_t byte : in) {
    for (int nibble : {byte >> 4, byte & 0xf}) {
      const HuffmanDecoder::Step& step = d.steps[at][static_cast<std::size_t>(nibble)];
      if (step.next < 0 || step.symbol == kEos) return false;
      if (step.symbol >= 0) out.push_back(static_cast<char>(step.symbol));
      at = static_cast<std::size_t>(step.next);
    }
  }
  // What is left after the last symbol is padding: at most 7 bits, all ones.
  return d.nodes[at].depth <= 7 && d.nodes[at].all_ones;
}

void DynamicTable::add(std::string name, std::string value) {
  const std::size_t size = name.size() + value.size() + kEntryOverhead;
  if (size > max_size_) {
    // An entry larger than the table empties it and is not added.
    evict_to(0);
    return;
  }
  evict_to(max_size_ - size);
  entries_.push_front({std::move(name), std::move(value)});
  size_ += size;
}

void DynamicTable::set_max_size(std::size_t max_size) {
  max_size_ = max_size;
  evict_to(max_size);
}

void DynamicTable::evict_to(std::size_t limit) {
  while (size_ > limit && !entries_.empty()) {
    const HeaderField& last = entries_.back();
    size_ -= last.name.size() + last.value.size() + kEntryOverhead;
    entries_.pop_back();
  }
}

void encode_integer(std::uint64_t value, int prefix_bits, std::uint8_t first, Bytes& out) {
  const std::uint64_t mask = (1u << prefix_bits) - 1;
  if (value < mask) {
    out.push_back(static_cast<std::uint8_t>(first | value));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(first | mask));
  value -= mask;
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

namespace {

void encode_string(std::string_view s, Bytes& out) {
  const std::size_t huff = huffman_encoded_size(s);
  if (huff < s.size()) {
    encode_integer(huff, 7, 0x80, out);
    huffman_encode(s, out);
  } else {
    encode_integer(s.size(), 7, 0x00, out);
    out.insert(out.end(), s.begin(), s.end());
  }
}

}  // namespace

void Encoder::set_peer_table_size(std::uint32_t size) {
  const std::size_t wanted = std::min<std::size_t>(size, kDefaultHeaderTableSize);
  if (wanted == table_.max_size()) return;
  table_.set_max_size(wanted);
  min_size_since_update_ = std::min(min_size_since_update_, wanted);
  pending_size_update_ = true;
}

void Encoder::encode(const HeaderList& fields, Bytes& out) {
  if (pending_size_update_) {
    // A shrink followed by a growth before this block is announced as both, smallest first.
    if (min_size_since_update_ < table_.max_size()) encode_integer(min_size_since_update_, 5, 0x20, out);
    encode_integer(table_.max_size(), 5, 0x20, out);
    pending_size_update_ = false;
    min_size_since_update_ = table_.max_size();
  }
  for (const HeaderField& f : fields) {
    std::size_t full = 0;
    std::size_t name_only = 0;
    for (std::size_t i = 0; i < kStaticCount && full == 0; ++i) {
      if (kStaticTable[i].name != f.name) continue;
      if (kStaticTable[i].value == f.value) full = i + 1;
      else if (name_only == 0) name_only = i + 1;
    }
    for (std::size_t i = 0; i < table_.count() && full == 0; ++i) {
      const HeaderField& e = table_.at(i);
      if (e.name != f.name) continue;
      if (e.value == f.value) full = kStaticCount + 1 + i;
      else if (name_only == 0) name_only = kStaticCount + 1 + i;
    }
    if (full != 0) {
      encode_integer(full, 7, 0x80, out);
      continue;
    }
    const bool index = f.name.size() + f.value.size() + kEntryOverhead <= table_.max_size();
    // With indexing the name index has a 6-bit prefix; without, 4 bits and a zero pattern.
    if (index) encode_integer(name_only, 6, 0x40, out);
    else encode_integer(name_only, 4, 0x00, out);
    if (name_only == 0) encode_string(f.name, out);
    encode_string(f.value, out);
    if (index) table_.add(f.name, f.value);
  }
}

Result<Decoder::Block> Decoder::decode(ByteSpan data) {
  ByteReader r(data);
  Block block;
  std::size_t list_size = 0;
  bool fields_seen = false;
  // keep: whether a field of this size still fits the list; past the limit nothing more is copied,
  // so a short block that names a large entry many times costs no more than walking it.
  auto keep = [&](std::size_t name_size, std::size_t value_size) {
    fields_seen = true;
    if (block.too_large) return false;
    list_size += name_size + value_size + kEntryOverhead;
    if (list_size > kMaxHeaderListSize) {
      block.too_large = true;
      block.fields.clear();
      block.fields.shrink_to_fit();
      return false;
    }
    return true;
  };
  auto lookup = [&](std::uint64_t index, const HeaderField** named, StaticEntry* stat) -> bool {
    if (index == 0) return false;
    if (index <= kStaticCount) {
      *stat = kStaticTable[index - 1];
      *named = nullptr;
      return true;
    }
    if (index - kStaticCount - 1 >= table_.count()) return false;
    *named = &table_.at(static_cast<std::size_t>(index - kStaticCount - 1));
    return true;
  };
  while (!r.empty()) {
    const std::uint8_t b = r.rest()[0];
    if (b & 0x80) {  // indexed field
      std::uint64_t index;
      if (!decode_integer(r, 7, &index)) return invalid_integer();
      const HeaderField* dyn;
      StaticEntry stat;
      if (!lookup(index, &dyn, &stat)) return invalid_index(index);
      const std::string_view name = dyn ? std::string_view(dyn->name) : stat.name;
      const std::string_view value = dyn ? std::string_view(dyn->value) : stat.value;
      if (keep(name.size(), value.size())) block.fields.push_back({std::string(name), std::string(value)});
      continue;
    }
    if ((b & 0xe0) == 0x20) {  // dynamic table size update
      std::uint64_t size;
      if (!decode_integer(r, 5, &size)) return invalid_integer();
      if (fields_seen) return hpack_error("table size update after a field");
      if (size > max_allowed_) return hpack_error("table size update above the limit");
      table_.set_max_size(static_cast<std::size_t>(size));
      continue;
    }
    // literal: with incremental indexing (01), without (0000) or never indexed (0001)
    const bool incremental = (b & 0xc0) == 0x40;
    std::uint64_t name_index;
    if (!decode_integer(r, incremental ? 6 : 4, &name_index)) return invalid_integer();
    std::string name;
    if (name_index == 0) {
      Result<std::string> n = decode_string(r);
      if (!n) return n.error();
      name = std::move(*n);
    } else {
      const HeaderField* dyn;
      StaticEntry stat;
      if (!lookup(name_index, &dyn, &stat)) return invalid_index(name_index);
      name = dyn ? dyn->name : std::string(stat.name);
    }
    Result<std::string> value = decode_string(r);
    if (!value) return value.error();
    if (incremental) table_.add(name, *value);
    if (keep(name.size(), value->size())) block.fields.push_back({std::move(name), std::move(*value)});
  }
  return block;
}

}  // namespace http::h2
