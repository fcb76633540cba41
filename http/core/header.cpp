/*
 * Implements the packed field store and some field helpers. add appends each field to one string
 * as a length, the name, a length and the value, and the Iterator decodes fields back out of that
 * string in order. get, has, values and remove each scan from the first field, comparing names
 * with equal_fold; remove rebuilds the string without the matching fields. Views handed out point
 * into that string, so an add or remove can invalidate them.
 */
#include "http/core/header.h"

#include <openssl/evp.h>

#include <algorithm>

namespace http {

std::string basic_credentials(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  // EVP_EncodeBlock writes four characters per started group of three input bytes plus a
  // terminating NUL, hence the size; "a:b" needs 4 + 1, and n, the length without the NUL, trims
  // it back to 4.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

Error response_headers_too_large(std::size_t limit) {
  return Error::text(std::string(kClientPrefix) + "server response headers exceeded " + std::to_string(limit) +
                     " bytes; aborted");
}

bool is_token(std::string_view s) {
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s)
    if (!is_alnum(c) && kTokenMarks.find(c) == std::string_view::npos) return false;
  return true;
}

namespace {

// Lengths are written seven bits to a byte, low bits first, the top bit set on all but the last byte:
// one byte for the short names and values of nearly every field.
void put_length(std::string& out, std::size_t n) {
  // Example: 300 is written as 0xAC 0x02: the low seven bits 0x2C with the top bit set, then 300
  // >> 7 = 2 as the last byte.
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

// Reads one length and the bytes after it, moving `at` past both; it relies on the text having
// been written by add, so both are present.
std::string_view take_part(const char*& at) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    auto b = static_cast<unsigned char>(*at++);
    n |= std::size_t{b & 0x7Fu} << shift;
    if (b < 0x80) break;
  }
  std::string_view part(at, n);
  at += n;
  return part;
}

}  // namespace

// Decodes the first field at once, so operator* is usable right after construction; an iterator
// built at end decodes nothing.
Header::Iterator::Iterator(const char* at, const char* end) : at_(at), end_(end) { load(); }

void Header::Iterator::load() {
  if (at_ == end_) return;
  // The next field's position is known only after this field is decoded, so load reads the field
  // now, and ++ simply moves at_ to next_.
  next_ = at_;
  field_.name = take_part(next_);
  field_.value = take_part(next_);
}

Header::Iterator& Header::Iterator::operator++() {
  at_ = next_;
  load();
  return *this;
}

Header::Fields Header::fields() const {
  const char* end = text_.data() + text_.size();
  // The end iterator sits at the string's end; equality compares at_ only, so iteration stops
  // right after the last field's value.
  return {Iterator(text_.data(), end), Iterator(end, end)};
}

void Header::add(std::string_view name, std::string_view value) {
  put_length(text_, name.size());
  text_.append(name);
  put_length(text_, value.size());
  text_.append(value);
}

std::string_view Header::get(std::string_view name) const {
  // Returns the first match in arrival order; an absent field and an empty value both give an
  // empty view, which is what has tells apart.
  for (const Field& f : fields())
    if (equal_fold(f.name, name)) return f.value;
  return {};
}

bool Header::has(std::string_view name) const {
  Fields all = fields();
  return std::any_of(all.begin(), all.end(), [&](const Field& f) { return equal_fold(f.name, name); });
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields())
    if (equal_fold(f.name, name)) out.push_back(f.value);
  return out;
}

void Header::remove(std::string_view name) {
  // Rebuilds into a fresh Header instead of erasing in place, because the fields being read are
  // views into text_; a name with no match leaves the same fields in the same order.
  Header kept;
  for (const Field& f : fields())
    if (!equal_fold(f.name, name)) kept.add(f.name, f.value);
  text_ = std::move(kept.text_);
}

}  // namespace http
