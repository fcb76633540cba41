#pragma once
// Header fields in arrival order, names compared without regard to letter case.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/core/ascii.h"

namespace http {

// is_token: a non-empty HTTP token, as a field name must be (RFC 9110 tchar only).
bool is_token(std::string_view s);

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
