#pragma once
// Bounds-checked reading and writing of wire formats. Every read of bytes from a peer goes through
// ByteReader: a failed read leaves the reader unchanged and returns false, never reads past the end.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline ByteSpan as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class ByteReader {
 public:
  explicit ByteReader(ByteSpan data) : data_(data) {}

  std::size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  ByteSpan rest() const { return data_; }

  bool u8(std::uint8_t* out) { return uint(1, out); }
  bool u16(std::uint16_t* out) { return uint(2, out); }
  bool u24(std::uint32_t* out) { return uint(3, out); }
  bool u32(std::uint32_t* out) { return uint(4, out); }

  bool bytes(std::size_t n, ByteSpan* out) {
    if (n > data_.size()) return false;
    *out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  bool skip(std::size_t n) {
    ByteSpan ignored;
    return bytes(n, &ignored);
  }
  // A length-prefixed block whose length takes `len_bytes` bytes (1, 2 or 3), big-endian.
  bool prefixed(std::size_t len_bytes, ByteReader* out) {
    std::uint64_t n;
    ByteReader save = *this;
    if (!uint(len_bytes, &n)) return false;
    ByteSpan body;
    if (!bytes(n, &body)) {
      *this = save;
      return false;
    }
    *out = ByteReader(body);
    return true;
  }

 private:
  template <class T>
  bool uint(std::size_t n, T* out) {
    if (n > data_.size()) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[i];
    *out = static_cast<T>(v);
    data_ = data_.subspan(n);
    return true;
  }
  ByteSpan data_;
};

class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { uint(v, 2); }
  void u24(std::uint32_t v) { uint(v, 3); }
  void u32(std::uint32_t v) { uint(v, 4); }
  void bytes(ByteSpan b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s) { bytes(as_bytes(s)); }
  std::size_t size() const { return out_.size(); }

  // Starts a block whose big-endian length of `len_bytes` bytes is filled in by close_prefixed.
  std::size_t open_prefixed(std::size_t len_bytes) {
    std::size_t at = out_.size();
    out_.insert(out_.end(), len_bytes, 0);
    return at;
  }
  void close_prefixed(std::size_t at, std::size_t len_bytes) {
    std::size_t n = out_.size() - at - len_bytes;
    for (std::size_t i = 0; i < len_bytes; ++i) out_[at + i] = static_cast<std::uint8_t>(n >> (8 * (len_bytes - 1 - i)));
  }

 private:
  void uint(std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * (n - 1 - i))));
  }
  Bytes& out_;
};

}  // namespace http
