#pragma once
// The proxy choice: for each request attempt, whether it goes direct or through a proxy taken from the
// environment, and which. Pure functions over a ProxyEnvironment, which hands out the variables only
// when the rule asks for them, so the moment of every read is the rule's.

#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/conn/route.h"
#include "http/core/error.h"
#include "http/core/url.h"

namespace http {

// ProxyEnvironment: the variables the choice reads. Each call is made only at the point where the rule
// needs the value, and not at all when it does not.
class ProxyEnvironment {
 public:
  virtual ~ProxyEnvironment() = default;
  // The values of the three lists: HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, NO_PROXY/no_proxy.
  // Empty when no name of the list has a non-empty value.
  virtual std::string https_list() = 0;
  virtual std::string http_list() = 0;
  virtual std::string no_proxy_list() = 0;
  // in_cgi: whether REQUEST_METHOD is non-empty.
  virtual bool in_cgi() = 0;
};

// SystemProxyEnvironment: the process's variables, found by the platform's look-up (the exact name,
// then any letter case). Each list is read once, under a once-only guard, at its first use, and kept
// for the life of the object, so later changes of the environment are not seen; REQUEST_METHOD is read
// at every call.
class SystemProxyEnvironment final : public ProxyEnvironment {
 public:
  std::string https_list() override;
  std::string http_list() override;
  std::string no_proxy_list() override;
  bool in_cgi() override;

 private:
  struct Cached {
    std::once_flag once;
    std::string value;
    const std::string& get(std::initializer_list<std::string_view> names);
  };
  Cached https_, http_, no_proxy_;
};

// process_proxy_environment: the one SystemProxyEnvironment of the process, which the client uses.
ProxyEnvironment& process_proxy_environment();

// ProxyAddress: the proxy a request goes through.
struct ProxyAddress {
  Url url;                // as parsed: scheme, user information, host and port
  std::string canonical;  // "host:port" to connect to; a scheme without a default port ends in ":"
};

// The fixed text of the refusal to take HTTP_PROXY in a CGI program, where a client could set it
// through its "Proxy:" request field.
inline constexpr std::string_view kCgiProxyRefusal =
    "refusing to use HTTP_PROXY value in CGI environment; see please.example/cgi-proxy";

// choose_proxy: the proxy for one attempt to send a request to `request`: none (direct), the proxy's
// address, or the error that fails the request ("invalid URL port %q", the CGI refusal, "invalid proxy
// address %q: %v" with any password hidden, "invalid proxy URL port %q").
Result<std::optional<ProxyAddress>> choose_proxy(const Url& request, ProxyEnvironment& env);

// use_proxy: the exclusion test for a target address "host:port" (an IPv6 host in brackets): false for
// localhost, loopback literals and targets that NO_PROXY covers. Reads the exclusion list only once
// the target is past the loopback rules.
bool use_proxy(std::string_view target, ProxyEnvironment& env);

// proxy_hop: the proxy as a route takes it.
ProxyHop proxy_hop(const ProxyAddress& proxy);

}  // namespace http
