/*
 * Decides whether a request asks for gzip on its own, and whether a response's gzip coding is then
 * undone, which happens only after such an ask.
 */
#include "http/core/coding.h"

#include "http/core/ascii.h"

namespace http {

bool asks_for_gzip(bool compression, std::string_view method, const Header& own) {
  return compression && own.get("Accept-Encoding").empty() && own.get("Range").empty() && method != "HEAD";
}

bool undoes_gzip(bool asked, const Header& response, CodingMatch match) {
  if (!asked) return false;
  const std::string_view coding = response.get("Content-Encoding");
  // Under kExact only "gzip" itself counts; otherwise "GZIP" or "Gzip" count too.
  return match == CodingMatch::kExact ? coding == "gzip" : equal_fold(coding, "gzip");
}

}  // namespace http
