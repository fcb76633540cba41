#pragma once
// gzip_of: `text` as one gzip member, made by zlib: the coded body a server would send.

#include <string>

namespace testing_support {

std::string gzip_of(const std::string& text);

}  // namespace testing_support
