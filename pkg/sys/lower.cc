#include "pkg/sys/lower.h"

#include <locale.h>
#include <wctype.h>

#include "pkg/sys/utf8.h"

namespace sys {
namespace {

// The case tables come from the C library's UTF-8 locale rather than a hand-written list,
// so that every letter the titles may hold is covered. C.UTF-8 ships with the C library.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string ToLower(std::string_view text) {
  locale_t loc = Utf8Locale();
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = NextUtf8(text, pos);
    if (loc != static_cast<locale_t>(0)) cp = static_cast<char32_t>(towlower_l(cp, loc));
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace sys
