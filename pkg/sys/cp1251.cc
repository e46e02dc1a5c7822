#include "pkg/sys/cp1251.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "pkg/sys/error.h"
#include "pkg/sys/utf8.h"

namespace sys {
namespace {

// Code points of the bytes 0x80 to 0xBF of Windows-1251, the signs and the letters outside
// the alphabet's run below (Ё and ё among them); 0x98 is unassigned.
// clang-format off
constexpr char16_t kBeforeLetters[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0xFFFD, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};
// clang-format on

// The bytes 0xC0 to 0xFF are the letters А to я, in the order Unicode has them too.
constexpr int kFirstLetterByte = 0xC0;
constexpr char16_t kFirstLetter = 0x0410;

// Code points of the bytes 0x80 to 0xFF, so that decoding a byte is one look-up.
constexpr std::array<char16_t, 128> kUpperHalf = [] {
  std::array<char16_t, 128> table{};
  std::copy(std::begin(kBeforeLetters), std::end(kBeforeLetters), table.begin());
  for (int i = 0; i < 0x40; ++i) {
    table[kFirstLetterByte - 0x80 + i] = static_cast<char16_t>(kFirstLetter + i);
  }
  return table;
}();

}  // namespace

void DecodeWindows1251Into(std::string_view bytes, std::string& out) {
  out.clear();
  out.reserve(bytes.size() * 2);
  // Runs of ASCII, most of every text, are copied whole.
  size_t i = 0, n = bytes.size();
  while (i < n) {
    size_t run = i;
    while (run < n && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
    out.append(bytes.data() + i, run - i);
    for (i = run; i < n && static_cast<unsigned char>(bytes[i]) >= 0x80; ++i) {
      sys::AppendUtf8(out, kUpperHalf[static_cast<unsigned char>(bytes[i]) - 0x80]);
    }
  }
}

std::string DecodeWindows1251ToUTF8(std::string_view bytes) {
  std::string out;
  DecodeWindows1251Into(bytes, out);
  return out;
}

std::string EncodeUTF8ToWindows1251(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t pos = 0; pos < utf8.size();) {
    size_t start = pos;
    char32_t cp = sys::NextUtf8(utf8, pos);
    int byte = cp < 0x80 ? static_cast<int>(cp) : -1;
    if (cp >= kFirstLetter && cp < kFirstLetter + 0x40) {
      byte = static_cast<int>(kFirstLetterByte + (cp - kFirstLetter));
    }
    for (int i = 0; byte < 0 && i < 0x40; ++i) {
      if (cp != 0xFFFD && kBeforeLetters[i] == cp) byte = 0x80 + i;
    }
    if (byte < 0) {
      sys::Fail("cannot encode %s in Windows-1251", std::string(utf8.substr(start, pos - start)));
    }
    out += static_cast<char>(byte);
  }
  return out;
}

}  // namespace sys
