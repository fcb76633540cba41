#pragma once
// The process's two output handles, each with its lock and, on a console, its carry.

#include <string_view>

#include "process/print.h"

namespace process {

// write_stdout writes one print's bytes to standard output in one write: unchanged to a file or pipe,
// decoded to a console. An unusable standard output writes nothing and reports EBADF.
WriteResult write_stdout(std::string_view bytes);

// write_stderr_piece writes one piece of a report to standard error with its own write; a piece with
// a byte of 0x80 or more goes through the console's UTF-16 write when standard error is a console.
void write_stderr_piece(std::string_view bytes);

}  // namespace process
