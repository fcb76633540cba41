#include "http/conn/dial.h"

#include <charconv>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include "http/core/authority.h"
#include "http/conn/engine.h"
#include "platform/net.h"
#include "platform/tasks.h"

namespace http {
namespace {

using asio::ip::tcp;

Error net_error(std::string_view remote, Error inner) {
  std::string head = "dial tcp";
  if (!remote.empty()) head += " " + std::string(remote);
  return Error::wrap(Code::kNet, head + ": ", std::move(inner));
}

Error lookup_error(std::string_view host, std::string reason) {
  return Error::leaf(Code::kLookup, "lookup " + std::string(host) + ": " + reason);
}

Error address_error(std::string_view address, std::string_view reason) {
  if (address.empty()) return Error::leaf(Code::kAddress, std::string(reason));
  return Error::leaf(Code::kAddress, "address " + std::string(address) + ": " + std::string(reason));
}

Error sys_error(const char* call, int code) {
  return Error::leaf(Code::kSys, std::string(call) + ": " + platform::system_text(code)).with_detail(code);
}

struct Target {
  std::vector<tcp::endpoint> endpoints;
};

// An endpoint whose address was given as nothing at all: connected to the IPv4 loopback.
asio::ip::address unspecified_to_loopback(const asio::ip::address& a) {
  if (a.is_unspecified()) return asio::ip::address_v4::loopback();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    auto v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return v4.is_unspecified() ? asio::ip::address(asio::ip::address_v4::loopback()) : asio::ip::address(v4);
  }
  return a;
}

bool is_v4(const asio::ip::address& a) { return a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped()); }

asio::ip::address from_platform(const platform::IpAddress& ip) {
  if (ip.is_v4()) return asio::ip::address_v4({ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]});
  asio::ip::address_v6::bytes_type b;
  std::copy(ip.bytes.begin(), ip.bytes.end(), b.begin());
  std::uint32_t scope = 0;
  if (!ip.zone.empty()) {
    scope = platform::interface_index(ip.zone);
    if (scope == 0) std::from_chars(ip.zone.data(), ip.zone.data() + ip.zone.size(), scope);
  }
  return asio::ip::address_v6(b, scope);
}

// Runs the system look-up on a thread of its own; the dial waits for it no longer than its deadline.
asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string host, Clock::time_point deadline) {
  if (host.empty()) co_return std::vector<asio::ip::address>{asio::ip::address_v4::any()};
  if (std::optional<IpLiteral> literal = parse_ip(host, Zone::kAllowed)) {
    auto a = from_platform({literal->bytes, literal->zone});
    if (!literal->v4 && literal->unspecified()) co_return std::vector<asio::ip::address>{a, asio::ip::address_v4::any()};
    co_return std::vector<asio::ip::address>{a};
  }

  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(asio::any_io_executor ex) : done(ex) {}
    Event done;
    platform::LookupResult result;
  };
  auto shared = std::make_shared<Shared>(ex);
  std::thread([shared, host, ex] {
    platform::Task task("platform::lookup");
    task.set_state(platform::TaskState::kSyscall);
    platform::LookupResult r = platform::lookup(host);
    asio::post(ex, [shared, r = std::move(r)]() mutable {
      shared->result = std::move(r);
      shared->done.set();
    });
  }).detach();
  if (!co_await shared->done.wait_until(deadline)) co_return io_timeout();

  const platform::LookupResult& r = shared->result;
  switch (r.status) {
    case platform::LookupResult::Status::kNotFound: co_return lookup_error(host, "no such host");
    case platform::LookupResult::Status::kFailed: co_return lookup_error(host, "getaddrinfow: " + r.text);
    case platform::LookupResult::Status::kOtherFamily: co_return lookup_error(host, "not supported by windows");
    case platform::LookupResult::Status::kOk: break;
  }
  if (r.addresses.empty()) co_return address_error(host, "no suitable address found");
  std::vector<asio::ip::address> out;
  for (const auto& ip : r.addresses) out.push_back(from_platform(ip));
  co_return out;
}

// One connection attempt to one address, ending by `deadline` at the latest.
asio::awaitable<Result<std::unique_ptr<TcpStream>>> attempt(tcp::endpoint ep, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  ep.address(unspecified_to_loopback(ep.address()));
  std::string remote = address_text(ep);
  // A connection that lands on itself (same address and port) is made again, twice at most.
  for (int tries = 0;; ++tries) {
    tcp::socket socket(ex);
    std::error_code ec;
    socket.open(ep.protocol(), ec);
    if (ec) co_return net_error(remote, sys_error("socket", ec.value()));
    if (ep.address().is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
    socket.set_option(asio::socket_base::broadcast(true), ec);
    socket.bind(tcp::endpoint(ep.protocol(), 0), ec);
    if (ec) co_return net_error(remote, sys_error("bind", ec.value()));

    struct Watch {
      explicit Watch(asio::any_io_executor ex) : timer(ex) {}
      asio::steady_timer timer;
      bool fired = false;
      bool done = false;  // the connect has ended: the socket may be gone
    };
    auto watch = std::make_shared<Watch>(ex);
    watch->timer.expires_at(deadline);
    watch->timer.async_wait([watch, &socket](std::error_code wec) {
      if (wec || watch->done) return;
      watch->fired = true;
      std::error_code ignored;
      socket.cancel(ignored);
    });
    auto [cec] = co_await socket.async_connect(ep, kAsTuple);
    watch->done = true;
    bool timed_out = watch->fired;
    watch->timer.cancel();
    if (timed_out) co_return net_error(remote, io_timeout());
    if (cec) co_return net_error(remote, sys_error("connectex", cec.value()));

    std::error_code lec, rec;
    tcp::endpoint local = socket.local_endpoint(lec);
    tcp::endpoint peer = socket.remote_endpoint(rec);
    if (rec) peer = ep;
    if ((lec || local == peer) && tries < 2) continue;

    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    platform::set_keepalive_timing(socket.native_handle(),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlivePeriod).count());
    co_return std::make_unique<TcpStream>(std::move(socket), lec ? std::string() : address_text(local), address_text(peer));
  }
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TcpStream>>> dial(std::string target) {
  const Clock::time_point deadline = Clock::now() + kDialTimeLimit;
  platform::Task task("http::dial");
  task.wait("IO wait");
  const HostPort split = split_host_port(target);
  if (!split.has_port) co_return net_error({}, address_error(target, "missing port in address"));
  const std::string host(split.host), port_text(split.port);
  unsigned long port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    co_return net_error({}, address_error(port_text, "invalid port"));

  auto addresses = co_await resolve(host, deadline);
  if (!addresses) co_return net_error({}, addresses.error());

  // The resolver's order stands; the family of its first answer is tried first.
  std::vector<tcp::endpoint> primary, fallback;
  bool first_v4 = is_v4(addresses->front());
  for (const auto& a : *addresses)
    (is_v4(a) == first_v4 ? primary : fallback).emplace_back(a, static_cast<unsigned short>(port));
  primary.insert(primary.end(), fallback.begin(), fallback.end());

  Error first_failure;
  for (std::size_t i = 0; i < primary.size(); ++i) {
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      if (first_failure) co_return first_failure;
      co_return net_error(address_text(primary[i]), io_timeout());
    }
    auto share = remaining / static_cast<long>(primary.size() - i);
    if (share < kMinAttemptShare) share = std::min<Clock::duration>(kMinAttemptShare, remaining);
    auto attempt_deadline = std::min(deadline, Clock::now() + share);
    auto conn = co_await attempt(primary[i], attempt_deadline);
    if (conn) co_return std::move(*conn);
    if (!first_failure) first_failure = conn.error();
  }
  co_return first_failure;
}

}  // namespace http
