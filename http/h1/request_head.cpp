/*
 * Serializes a request head into one string. The fixed lines come first, then the request's own
 * fields and the connection fields through write_fields, with each value passed through
 * clean_value.
 */
#include "http/h1/request_head.h"

#include <algorithm>
#include <vector>

#include "http/core/ascii.h"

namespace http::h1 {

namespace {

// clean_value turns CR and LF into blanks, so a value cannot start a line of its own, then trims.
std::string clean_value(std::string_view v) {
  std::string s(v);
  // Example: "a\r\nb" becomes "a  b", with two blanks, so no line break from a value can reach the
  // wire.
  std::replace_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(trim(s));
}

bool skipped(std::string_view name) {
  for (std::string_view s : {"Host", "User-Agent", "Content-Length", "Transfer-Encoding", "Trailer"})
    if (equal_fold(name, s)) return true;
  return false;
}

void write_fields(std::string& out, const Header& header, bool skip_own) {
  // Fields are copied, so sorting leaves the header untouched. stable_sort keeps the values of one
  // name in their order, and names that differ in case sort apart.
  std::vector<Header::Field> order;
  for (const auto& f : header.fields())
    if (!skip_own || !skipped(f.name)) order.push_back(f);
  std::stable_sort(order.begin(), order.end(), [](const Header::Field& a, const Header::Field& b) { return a.name < b.name; });
  for (const Header::Field& f : order) {
    out += f.name;
    out += ": ";
    out += clean_value(f.value);
    out += "\r\n";
  }
}

}  // namespace

std::string write_request_head(std::string_view method, std::string_view target, std::string_view host,
                               const Header& own, const Header& connection) {
  if (method.empty()) method = "GET";
  std::string out;
  out.reserve(256);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  out.append("Host: ").append(host).append("\r\n");
  std::string agent(kUserAgent);
  if (own.has("User-Agent")) agent = clean_value(own.get("User-Agent"));
  if (!agent.empty()) out.append("User-Agent: ").append(agent).append("\r\n");
  // The method is compared exactly, so "post" gets no Content-Length line.
  if (method == "POST" || method == "PUT") out.append("Content-Length: 0\r\n");
  write_fields(out, own, true);
  write_fields(out, connection, false);
  out.append("\r\n");
  return out;
}

}  // namespace http::h1
