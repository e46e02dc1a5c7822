/*
 * Walks the text by character and swaps ten Cyrillic capitals for Latin ones, copying the source
 * bytes of the rest.
 */
#include "pkg/sys/latin.h"

#include "pkg/sys/utf8.h"

namespace sys {
namespace {

// clang-format off
char32_t LatinLookAlike(char32_t cp) {
  switch (cp) {
    case U'\u0410': return U'A';
    case U'\u0412': return U'B';
    case U'\u0421': return U'C';
    case U'\u0415': return U'E';
    case U'\u0425': return U'X';
    case U'\u041C': return U'M';
    case U'\u041E': return U'O';
    case U'\u0420': return U'P';
    case U'\u041A': return U'K';
    case U'\u0422': return U'T';
    default: return cp;
  }
}
// clang-format on

}  // namespace

std::string ToLatin(std::string_view text) {
  std::string out;
  // A replaced capital shrinks from two bytes to one, so the result never outgrows the input.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    size_t start = pos;
    char32_t cp = NextUtf8(text, pos);
    char32_t latin = LatinLookAlike(cp);
    // An unchanged code point means that no replacement applies.
    if (latin == cp) {
      out.append(text.substr(start, pos - start));  // keeps even malformed bytes as they were
    } else {
      AppendUtf8(out, latin);
    }
  }
  return out;
}

}  // namespace sys
