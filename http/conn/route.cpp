#include "http/conn/route.h"

#include "http/core/authority.h"

namespace http {

Route route_for(const Url& url) {
  Route route;
  route.scheme = url.scheme;
  route.target = target_address(url);
  route.dial = route.target;
  if (url.scheme == "https") route.tls_name = tls_server_name(route.target);
  return route;
}

}  // namespace http
