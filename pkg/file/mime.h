#pragma once

#include <string>
#include <string_view>

namespace file {

// Names the MIME type of a file by its extension, given with or without leading dots and in
// any letter case ("JPEG", ".jpg", "..Pdf"). An unknown or empty extension yields
// "application/octet-stream".
std::string MimeByExt(std::string_view ext);

}  // namespace file
