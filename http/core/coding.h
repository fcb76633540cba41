#pragma once
// Content coding: when the client asks for gzip, and when it undoes the coding of a response.

#include <string_view>

#include "http/core/header.h"

namespace http {

// asks_for_gzip: whether the client adds "Accept-Encoding: gzip" to a request (and so may undo a gzip
// response): compression is on, the request has no non-empty Accept-Encoding or Range field of its
// own, and the method is not HEAD.
bool asks_for_gzip(bool compression, std::string_view method, const Header& own);

// How a response's coding name is compared with "gzip": HTTP/1.1 ignores letter case, HTTP/2 does not.
enum class CodingMatch { kIgnoreCase, kExact };

// undoes_gzip: whether the client decodes a response's body: it asked for gzip, and the value of the
// response's first Content-Encoding field is "gzip" under `match`. A list of codings, or any other
// coding, is left as it came.
bool undoes_gzip(bool asked, const Header& response, CodingMatch match);

}  // namespace http
