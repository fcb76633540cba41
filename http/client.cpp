/*
 * Stubs: get always returns an error; a body read reports end of file immediately.
 */
#include "http/client.h"

namespace http {

Result<Response> Client::get(std::string_view) { return Error::text("errand: fetching is not built yet"); }

ReadResult Body::read(std::span<std::byte>) { return {0, eof()}; }
Error Body::close() { return {}; }

}  // namespace http
