// The Windows-1251 code page both ways. Decoding takes any bytes to valid UTF-8 and loses
// nothing but the one unassigned byte; encoding takes exactly the texts the code page can
// hold, and those come back unchanged.

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/error.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Whether `text` is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF),
// counting its U+FFFD characters. Checked here by the rules, not by NextUtf8, whose reading
// is under test.
bool validUtf8(std::string_view text, size_t* replacements) {
  *replacements = 0;
  for (size_t pos = 0; pos < text.size();) {
    auto b = static_cast<unsigned char>(text[pos]);
    size_t len = b < 0x80                 ? 1
                 : b >= 0xC2 && b <= 0xDF ? 2
                 : b >= 0xE0 && b <= 0xEF ? 3
                 : b >= 0xF0 && b <= 0xF4 ? 4
                                          : 0;
    if (len == 0 || pos + len > text.size()) return false;
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
      auto c = static_cast<unsigned char>(text[pos + i]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp == kReplacement) ++*replacements;
    pos += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::Text(data, size);

  std::string utf8 = sys::DecodeWindows1251ToUTF8(bytes);
  size_t replacements = 0;
  fuzz::Check(validUtf8(utf8, &replacements), "decoding gives valid UTF-8");
  size_t unassigned = std::count(bytes.begin(), bytes.end(), '\x98');
  fuzz::Check(replacements == unassigned, "only the unassigned byte is replaced");
  fuzz::Check(utf8.size() <= 3 * bytes.size(), "at most three bytes a character");
  if (unassigned == 0) {
    fuzz::Check(sys::EncodeUTF8ToWindows1251(utf8) == bytes, "decoding is undone");
  }

  // The same bytes as a UTF-8 text to store in the old code page.
  std::string encoded;
  try {
    encoded = sys::EncodeUTF8ToWindows1251(bytes);
  } catch (const sys::Failure&) {
    return 0;
  }
  // NextUtf8 also reads overlong forms and surrogates as characters; only well-formed text
  // must come back byte for byte.
  if (!validUtf8(bytes, &replacements)) return 0;
  fuzz::Check(replacements == 0, "the replacement character does not encode");
  fuzz::Check(sys::DecodeWindows1251ToUTF8(encoded) == bytes, "encoding is undone");
  return 0;
}
