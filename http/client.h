#pragma once
// The client as a program sees it: make a client, GET an address, read the body whole, close it.
// Every call here is synchronous and hands its work to the client's own event engine once: the fetch
// (every hop, up to the response head) and the whole-body read each run there as one task.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/core/error.h"
#include "http/core/header.h"

namespace http {

class Transport;
class BodySource;
class Page;

// Body: the response body. Its calls are for the caller's thread; the parts behind it belong to the
// engine and are released there, whoever drops the last reference.
class Body {
 public:
  Body() = default;
  // `length` is the length the response announced, -1 when unknown: the whole-body read sizes its
  // buffer by it.
  explicit Body(std::shared_ptr<BodySource> source, std::int64_t length = -1);

  // close releases the body; a body closed before its end gives its connection up.
  Error close();

 private:
  friend Result<Page> read_all(Body& body);
  std::shared_ptr<BodySource> source_;
  std::int64_t length_ = -1;
};

struct Response {
  int status = 0;
  std::string proto;  // "HTTP/1.1", "HTTP/2.0"
  Header header;
  Body body;
};

// Client: the settings of fetches. An empty transport is the process-wide one; a timeout of zero or
// less sets no overall limit.
struct Client {
  Transport* transport = nullptr;
  std::chrono::nanoseconds timeout{0};

  // get fetches url under one deadline that also bounds reading the body. The error is a parse error
  // for an unusable address, else the fetch error "Get <address>: ...".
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
  friend class PageFill;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // the room the growth rule gives
  std::size_t held_ = 0;      // the buffer's own size: at least the capacity
};

// read_all reads body to its end. The buffer starts with room for the announced length and 512 bytes
// more (up to the page limit), or else for 512 bytes, and whenever fewer than 512 are free before a
// read, grows to twice its capacity plus 512; each read is offered all the free room. Memory running
// out, or a page past 1 GiB, is the run time's fatal error, not a result.
Result<Page> read_all(Body& body);

}  // namespace http
