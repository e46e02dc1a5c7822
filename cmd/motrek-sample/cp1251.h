#pragma once

#include <string>
#include <string_view>

namespace sample {

// Encodes UTF-8 text into the Windows-1251 code page, the way the old fleet program stored
// its texts. Throws sys::Failure for a character the code page cannot hold, so a typo in
// the sample texts shows at once instead of becoming a question mark in the data.
std::string EncodeCp1251(std::string_view utf8);

}  // namespace sample
