#include "http/conn/dial.h"

#include <charconv>
#include <optional>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "http/core/authority.h"
#include "http/conn/engine.h"
#include "http/conn/resolver.h"
#include "http/conn/scope.h"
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

// Resolves the host: literals without a look-up, names through the resolver; the dial waits for the
// answer only until its scope ends.
asio::awaitable<Result<std::vector<asio::ip::address>>> resolve(std::string host, Scope& scope) {
  if (host.empty()) co_return std::vector<asio::ip::address>{asio::ip::address_v4::any()};
  if (std::optional<IpLiteral> literal = parse_ip(host, Zone::kAllowed)) {
    auto a = from_platform({literal->bytes, literal->zone});
    if (!literal->v4 && literal->unspecified()) co_return std::vector<asio::ip::address>{a, asio::ip::address_v4::any()};
    co_return std::vector<asio::ip::address>{a};
  }

  auto answer = co_await Resolver::instance().lookup(host, scope);
  if (!answer) co_return io_timeout();  // the dial's own deadline: nothing else ends it

  const platform::LookupResult& r = *answer;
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

using Dialed = Result<std::unique_ptr<TcpStream>>;

// stopped: why a list's dial stopped early: the dial deadline passed, or the list was cancelled.
Error stopped(Clock::time_point dial_deadline) {
  return Clock::now() >= dial_deadline ? io_timeout() : op_canceled();
}

// One connection attempt to one address, inside its list's scope, ending by `deadline` at the latest.
asio::awaitable<Dialed> attempt(tcp::endpoint ep, Scope& list_scope, Clock::time_point deadline,
                                Clock::time_point dial_deadline, const EndsReader& read_ends) {
  auto ex = co_await asio::this_coro::executor;
  ep.address(unspecified_to_loopback(ep.address()));
  std::string remote = address_text(ep);
  // A connection that lands on itself (same address and port) is made again, twice at most.
  for (int tries = 0;; ++tries) {
    tcp::socket socket(ex);
    std::error_code ec;
    socket.open(ep.protocol(), ec);
    if (ec) co_return net_error(remote, sys_error("socket", ec.value()));
    if (int rc = platform::set_no_inherit(socket.native_handle()); rc != 0)
      co_return net_error(remote, sys_error("socket", rc));
    if (ep.address().is_v6()) socket.set_option(asio::ip::v6_only(false), ec);
    socket.set_option(asio::socket_base::broadcast(true), ec);
    socket.bind(tcp::endpoint(ep.protocol(), 0), ec);
    if (ec) co_return net_error(remote, sys_error("bind", ec.value()));

    auto cancel_connect = [&socket] {
      std::error_code ignored;
      socket.cancel(ignored);
    };
    auto [result, ended] = co_await with_deadline(deadline, &list_scope, cancel_connect,
                                                  socket.async_connect(ep, kAsTuple));
    auto [cec] = result;
    if (ended) co_return net_error(remote, Clock::now() >= deadline ? io_timeout() : stopped(dial_deadline));
    if (cec) co_return net_error(remote, sys_error("connectex", cec.value()));

    ConnectionEnds ends = read_ends(socket);
    if (ends.remote_error) ends.remote = ep;
    if ((ends.local_error || ends.local == ends.remote) && tries < 2) continue;

    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    platform::set_keepalive_timing(socket.native_handle(),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlivePeriod).count());
    co_return std::make_unique<TcpStream>(std::move(socket), ends.local_error ? std::string() : address_text(ends.local),
                                          address_text(ends.remote));
  }
}

// dial_serial tries the addresses of one list in order, each with a share of the time left, inside
// `list_scope`. It fails with the list's first failure, or with why it stopped early.
asio::awaitable<Dialed> dial_serial(std::vector<tcp::endpoint> list, Scope& list_scope, Clock::time_point deadline,
                                    const EndsReader& read_ends) {
  Error first_failure;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list_scope.canceled()) co_return net_error(address_text(list[i]), stopped(deadline));
    auto remaining = deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) {
      if (first_failure) co_return first_failure;
      co_return net_error(address_text(list[i]), io_timeout());
    }
    auto share = remaining / static_cast<long>(list.size() - i);
    if (share < kMinAttemptShare) share = std::min<Clock::duration>(kMinAttemptShare, remaining);
    auto conn = co_await attempt(list[i], list_scope, std::min(deadline, Clock::now() + share), deadline, read_ends);
    if (conn) co_return conn;
    if (!first_failure) first_failure = conn.error();
  }
  co_return first_failure;
}

// Race: the two families' lists dialed side by side, the fallback list from kFallbackDelay on or as
// soon as the primary list fails. The first connection wins; the other list is cancelled and a
// connection it still makes is closed unused. Both lists failing is the primary list's failure.
class Race : public std::enable_shared_from_this<Race> {
 public:
  Race(Scope& dial_scope, std::vector<tcp::endpoint> primary, std::vector<tcp::endpoint> fallback, EndsReader read_ends)
      : primary_(dial_scope, Clock::time_point::max()),
        fallback_(dial_scope, Clock::time_point::max()),
        done_(dial_scope.executor()),
        timer_(dial_scope.executor()),
        deadline_(dial_scope.deadline()),
        lists_{std::move(primary), std::move(fallback)},
        read_ends_(std::move(read_ends)) {}

  asio::awaitable<Dialed> run() {
    start(kPrimary);
    timer_.expires_after(kFallbackDelay);
    timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->start(kFallback);
    });
    co_await done_.wait();
    timer_.cancel();
    if (won_) co_return std::move(*won_);
    co_return errors_[kPrimary];
  }

 private:
  enum List { kPrimary = 0, kFallback = 1 };

  void start(List which) {
    if (started_[which]) return;
    started_[which] = true;
    asio::co_spawn(timer_.get_executor(), dial_list(shared_from_this(), which), asio::detached);
  }

  // dial_list runs detached: whatever it throws becomes the list's failure, so the race always ends.
  static asio::awaitable<void> dial_list(std::shared_ptr<Race> self, List which) {
    std::optional<Dialed> r;
    try {
      r.emplace(co_await dial_serial(self->lists_[which], which == kPrimary ? self->primary_ : self->fallback_,
                                     self->deadline_, self->read_ends_));
    } catch (const std::exception& e) {
      r.emplace(net_error({}, Error::text(std::string(kClientPrefix) + "connection attempt failed: " + e.what())));
    }
    self->finished(which, std::move(*r));
  }

  void finished(List which, Dialed r) {
    if (won_ || done_.is_set()) {
      if (r) (*r)->close();  // a late connection of the losing list
      return;
    }
    if (r) {
      won_.emplace(std::move(r));
      (which == kPrimary ? fallback_ : primary_).cancel();
      done_.set();
      return;
    }
    errors_[which] = r.error();
    if (which == kPrimary) start(kFallback);  // at once, not after the delay
    if (errors_[kPrimary] && errors_[kFallback]) done_.set();
  }

  Scope primary_, fallback_;  // each list's dial, cancelled on its own
  Event done_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  std::vector<tcp::endpoint> lists_[2];
  bool started_[2] = {false, false};
  Error errors_[2];
  std::optional<Dialed> won_;
  EndsReader read_ends_;  // held here: a losing list runs on after the dial returned
};

}  // namespace

ConnectionEnds socket_ends(tcp::socket& socket) {
  ConnectionEnds ends;
  ends.local = socket.local_endpoint(ends.local_error);
  ends.remote = socket.remote_endpoint(ends.remote_error);
  return ends;
}

asio::awaitable<Result<std::unique_ptr<TcpStream>>> dial(std::string target, EndsReader read_ends) {
  // The dial's limit is its own: a root scope, which nothing outside can end early.
  Scope dial_scope(co_await asio::this_coro::executor, Clock::now() + kDialTimeLimit);
  const Clock::time_point deadline = dial_scope.deadline();
  platform::Task task("http::dial");
  task.wait("IO wait");
  const HostPort split = split_host_port(target);
  if (!split.has_port) co_return net_error({}, address_error(target, "missing port in address"));
  const std::string host(split.host), port_text(split.port);
  unsigned long port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
    co_return net_error({}, address_error(port_text, "invalid port"));

  auto addresses = co_await resolve(host, dial_scope);
  if (!addresses) co_return net_error({}, addresses.error());

  // The resolver's order stands within each family; the family of its first answer is the primary.
  std::vector<tcp::endpoint> primary, fallback;
  bool first_v4 = is_v4(addresses->front());
  for (const auto& a : *addresses)
    (is_v4(a) == first_v4 ? primary : fallback).emplace_back(a, static_cast<unsigned short>(port));

  if (fallback.empty()) {
    Scope list_scope(dial_scope, Clock::time_point::max());
    co_return co_await dial_serial(std::move(primary), list_scope, deadline, read_ends);
  }
  auto race = std::make_shared<Race>(dial_scope, std::move(primary), std::move(fallback), std::move(read_ends));
  co_return co_await race->run();
}

}  // namespace http
