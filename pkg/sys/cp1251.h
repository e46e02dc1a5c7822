#pragma once

#include <string>
#include <string_view>

namespace sys {

// Windows-1251 bytes as UTF-8; the unassigned byte 0x98 becomes U+FFFD.
std::string DecodeWindows1251ToUTF8(std::string_view bytes);

// DecodeWindows1251ToUTF8 into `out`, which keeps its buffer: for texts decoded row after row.
void DecodeWindows1251Into(std::string_view bytes, std::string& out);

// UTF-8 text in Windows-1251, the way the old program stored its texts; the reverse of
// DecodeWindows1251ToUTF8, for making old databases. Throws sys::Failure for a character
// the code page cannot hold.
std::string EncodeUTF8ToWindows1251(std::string_view utf8);

}  // namespace sys
