// The one translation unit that compiles the event engine's implementation.
// A standard header first: Asio's configuration reads the standard library's macros (aligned
// allocation among them) and includes none itself; without it this unit and the others would
// disagree on how Asio allocates and frees its memory.
#include <cstddef>

#include <asio/impl/src.hpp>
