#include "http/conn/route.h"

#include "http/conn/tls_stream.h"
#include "http/core/host.h"

namespace http {

Route route_for(const Url& url) {
  Route route;
  route.scheme = url.scheme;
  route.target = dial_target(url);
  route.dial = route.target;
  if (url.scheme == "https") route.tls_name = server_name_for(route.target);
  return route;
}

}  // namespace http
