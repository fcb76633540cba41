// The one translation unit that compiles the event engine's implementation.
#include <asio/impl/src.hpp>
