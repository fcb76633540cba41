#pragma once
// Header fields in arrival order, names compared without regard to letter case.

#include <initializer_list>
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

class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Header() = default;
  Header(std::initializer_list<Field> fields) : fields_(fields) {}

  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // The first value of the field, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string_view> values(std::string_view name) const;
  void remove(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

}  // namespace http
