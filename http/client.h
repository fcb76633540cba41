#pragma once
// The client as the program sees it: make a client, GET an address, read and close the body. Every
// call here is synchronous; the work runs on the client's own event engine.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/core/error.h"
#include "http/core/header.h"

namespace http {

class Transport;
class BodySource;

// Body: the response body. read and close may be called from the caller's thread only.
class Body {
 public:
  Body() = default;
  explicit Body(std::shared_ptr<BodySource> source) : source_(std::move(source)) {}

  // read places the next bytes of the page into `into`, waiting until some arrive, the body ends or
  // it fails. While it waits, `meanwhile` (when given) is called until it returns false.
  ReadResult read(std::span<std::byte> into, const std::function<bool()>& meanwhile = {});
  // close releases the body; a body closed before its end gives its connection up.
  Error close();

 private:
  std::shared_ptr<BodySource> source_;
};

struct Response {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0"
  Header header;
  Body body;
};

// Client: one set of settings for fetches. Empty settings take the defaults: the process-wide
// transport, the redirect policy of at most 10 requests per fetch, no cookies, no overall limit.
struct Client {
  Transport* transport = nullptr;
  std::chrono::nanoseconds timeout{0};

  // get fetches url, following redirects, under one deadline that also bounds reading the body. The
  // error is a parse error for an unusable address, else the fetch error "Get <address>: ...".
  Result<Response> get(std::string_view url);
};

// Page: a page read whole, held once in a buffer that grows in place.
class Page {
 public:
  Page() = default;
  Page(Page&& other) noexcept { *this = std::move(other); }
  Page& operator=(Page&& other) noexcept;
  ~Page();

  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  friend Result<Page> read_all(Body& body);
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// read_all reads body to its end. The buffer starts with room for 512 bytes and, whenever fewer than
// 512 are free before a read, grows to twice its capacity plus 512; each read is offered all the free
// room. Memory running out is the run time's fatal error, not a result.
Result<Page> read_all(Body& body);

}  // namespace http
