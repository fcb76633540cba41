#pragma once
// Header fields in arrival order, names compared without regard to letter case.

#include <initializer_list>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/core/error.h"
#include "http/core/ascii.h"

namespace http {

// is_token: a non-empty HTTP token, as a field name must be (RFC 9110 tchar only).
bool is_token(std::string_view s);

// basic_credentials: the value of a Basic authorization field for a user name and password: "Basic "
// and the Base64 form of name, ":" and password.
std::string basic_credentials(std::string_view user, std::string_view password);

// response_headers_too_large: a response head passed `limit` bytes, over either protocol: the client's
// prefix + "server response headers exceeded <limit> bytes; aborted".
Error response_headers_too_large(std::size_t limit);

// Header: the fields in one string, each a length-prefixed name and value, so that a head of millions
// of tiny fields costs about its own bytes rather than two strings per field.
class Header {
 public:
  // Field: a view of one field; it stays valid until the Header is next changed.
  struct Field {
    std::string_view name;
    std::string_view value;
  };

  Header() = default;
  Header(std::initializer_list<Field> fields) {
    for (const Field& f : fields) add(f.name, f.value);
  }

  class Iterator {
   public:
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using reference = const Field&;
    using pointer = const Field*;
    using iterator_category = std::forward_iterator_tag;
    Iterator() = default;
    Iterator(const char* at, const char* end);
    const Field& operator*() const { return field_; }
    const Field* operator->() const { return &field_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }

   private:
    void load();
    const char* at_ = nullptr;   // the current field's first byte, or end_
    const char* next_ = nullptr;  // the field after it
    const char* end_ = nullptr;
    Field field_;
  };

  struct Fields {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
    bool empty() const { return b == e; }
  };

  void add(std::string_view name, std::string_view value);
  // The first value of the field, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  void remove(std::string_view name);
  Fields fields() const;

 private:
  std::string text_;  // per field: name length, name, value length, value; lengths as base-128 digits
};

}  // namespace http
