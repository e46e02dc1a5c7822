#pragma once

#include <string>
#include <string_view>

namespace sys {

// The MD5 digest of `data`, as its 16 bytes. Not for security: for formats that carry one,
// such as the IPTC digest of a Photoshop block.
std::string Md5(std::string_view data);

}  // namespace sys
