#pragma once

#include <string>
#include <string_view>

namespace file {

// The extension, with its dot, that the content `bytes` shows by its first bytes (its
// signature): ".jpg" for JPEG (JPEG-LS and the lossless and arithmetic-coded kinds alike),
// ".png", ".gif", ".bmp", ".tif" (TIFF and BigTIFF), ".pdf", ".webp", ".heic", ".avif",
// ".jp2", ".zip" (and the office formats built on it); "" when it shows none of them. The name the
// content came under plays no part.
std::string_view ExtByContent(std::string_view bytes);

// `name` made a file name that both Windows and Linux file systems take as it is, at most
// `max_bytes` bytes of UTF-8 long (at least 16): control characters, path separators and the
// characters Windows reserves (<>:"/\|?*) become "_"; invalid UTF-8 becomes "_"; spaces and
// dots at its end, which Windows drops, are dropped; a name Windows reserves for a device
// (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with any extension and in any letter case)
// gets "_" in front; an empty name becomes "_". Too long a name is cut at a character's
// boundary, before its last extension, which stays.
std::string SafeFileName(std::string_view name, size_t max_bytes);

}  // namespace file
