/*
 * Guesses a file's extension from its first bytes and turns any string into a bounded file name.
 * The two public functions share no state and do not call each other. ExtByContent tries a table
 * of fixed prefixes, then the formats whose mark lies further in. SafeFileName works in passes
 * whose order matters: it replaces bad characters, trims the end, guards device names and only
 * then shortens, relying on utf8Length to keep characters whole.
 */
#include "pkg/file/sniff.h"

#include <algorithm>
#include <cstdint>

#include "pkg/sys/lower.h"

namespace file {
namespace {

bool startsWith(std::string_view bytes, std::string_view signature) {
  // substr clamps to the end, so input shorter than the signature compares unequal.
  return bytes.substr(0, signature.size()) == signature;
}

// The brands of an ISO media file ("ftyp" box) that name a still image.
std::string_view byBrand(std::string_view brand) {
  for (std::string_view heic : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"}) {
    if (brand == heic) return ".heic";
  }
  if (brand == "avif" || brand == "avis") return ".avif";
  return "";
}

// A UTF-8 sequence at `at`: its length, or 0 when it is none.
size_t utf8Length(std::string_view s, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(at);
  size_t n = lead < 0x80         ? 1
             : (lead >> 5) == 6  ? 2
             : (lead >> 4) == 14 ? 3
             : (lead >> 3) == 30 ? 4
                                 : 0;
  if (n == 0 || at + n > s.size()) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  // The mask strips the length bits from the lead byte: for D0 90, n is 2, 0xD0 & 0x1F gives 0x10,
  // and the next byte's six bits make it 0x410.
  uint32_t code = n == 1 ? lead : lead & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) code = code << 6 | (byte(at + i) & 0x3F);
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (C0 AF would decode to 0x2F, below the 0x80 that two bytes start at),
  // surrogates and values past Unicode's end.
  if (code < kLeast[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

bool reservedDevice(std::string_view name) {
  // Only the part before the first dot counts, so "LPT1 .x" is tested as "lpt1".
  std::string stem = sys::ToLower(std::string(name.substr(0, name.find('.'))));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// `name` cut to at most `max` bytes at a character's boundary.
std::string cut(const std::string& name, size_t max) {
  size_t end = 0;
  while (end < name.size()) {
    // `name` must be valid UTF-8: a length of 0 would never advance `end`.
    size_t n = utf8Length(name, end);
    if (end + n > max) break;
    end += n;
  }
  return name.substr(0, end);
}

}  // namespace

std::string_view ExtByContent(std::string_view bytes) {
  // clang-format off
  static constexpr struct {
    // Signatures containing a zero byte need an explicit length, as a plain literal would end
    // there.
    std::string_view signature, ext;
  } kSignatures[] = {
      {"\xFF\xD8\xFF",                          ".jpg"},
      {"\x89PNG\r\n\x1A\n",                     ".png"},
      {"GIF87a",                                ".gif"},
      {"GIF89a",                                ".gif"},
      {{"II*\0", 4},                            ".tif"},
      {{"MM\0*", 4},                            ".tif"},
      {{"II+\0", 4},                            ".tif"},
      {{"MM\0+", 4},                            ".tif"},
      {"%PDF-",                                 ".pdf"},
      {{"\0\0\0\x0CjP  \r\n\x87\n", 12},        ".jp2"},
      {{"PK\3\4", 4},                           ".zip"},
  };
  // clang-format on
  for (const auto& s : kSignatures) {
    if (startsWith(bytes, s.signature)) return s.ext;
  }
  if (startsWith(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return ".webp";
  if (bytes.size() >= 12 && bytes.substr(4, 4) == "ftyp") return byBrand(bytes.substr(8, 4));
  // A bitmap's header: "BM", then its length, two reserved words of zeros.
  if (startsWith(bytes, "BM") && bytes.size() >= 14 &&
      bytes.substr(6, 4) == std::string_view("\0\0\0\0", 4)) {
    return ".bmp";
  }
  return "";
}

std::string SafeFileName(std::string_view name, size_t max_bytes) {
  std::string safe;
  for (size_t at = 0; at < name.size();) {
    size_t n = utf8Length(name, at);
    if (n == 0) {
      safe += '_';
      // Skips one byte only, so decoding resumes at the next possible character.
      ++at;
      continue;
    }
    char c = name[at];
    bool bad = n == 1 && (static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
                          std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos);
    safe += bad ? std::string("_") : std::string(name.substr(at, n));
    at += n;
  }
  while (!safe.empty() && (safe.back() == ' ' || safe.back() == '.')) safe.pop_back();
  if (safe.empty()) safe = "_";
  // Must follow the trimming, which turns "CON." into "CON".
  if (reservedDevice(safe)) safe.insert(0, "_");
  max_bytes = std::max<size_t>(max_bytes, 16);
  if (safe.size() <= max_bytes) return safe;
  size_t dot = safe.rfind('.');
  // An extension over 8 bytes, dot included, counts as part of the stem; with the minimum of 16,
  // at least 8 bytes remain for the stem.
  std::string ext =
      dot == std::string::npos || dot == 0 || safe.size() - dot > 8 ? "" : safe.substr(dot);
  std::string stem = cut(safe.substr(0, safe.size() - ext.size()), max_bytes - ext.size());
  while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.pop_back();
  return (stem.empty() ? "_" : stem) + ext;
}

}  // namespace file
