#pragma once
// The program's one look into a page: the line that holds its title tag.

#include <cstddef>
#include <optional>
#include <string_view>

namespace process {

// find: the offset of the first `needle` in `text`, or npos. One pass, many bytes at a time: a page of
// hundreds of MiB is searched at memory speed, however many of the needle's first byte it holds.
std::size_t find(std::string_view text, std::string_view needle);

// title_line: the first line of `page` that holds "<title>", without its line feeds, or nothing.
std::optional<std::string_view> title_line(std::string_view page);

}  // namespace process
