#pragma once
// Plain Punycode for the :authority of a request: each label of the host that holds a byte outside
// ASCII becomes "xn--" and its Punycode form; no mapping and no validation, letter case kept.

#include <string>
#include <string_view>

#include "http/core/error.h"

namespace http::h2 {

// punycode_encode: the Punycode form of a UTF-8 label (without the "xn--"), or an error for bytes
// that are not UTF-8.
Result<std::string> punycode_encode(std::string_view label);

// ascii_authority: the authority with its host part converted label by label; the port stays as
// written. An all-ASCII authority comes back unchanged.
Result<std::string> ascii_authority(std::string_view authority);

}  // namespace http::h2
