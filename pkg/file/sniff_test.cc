#include "pkg/file/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace file {
namespace {

std::string bytes(const char* data, size_t n) { return std::string(data, n); }

// The signatures as the formats define them, each followed by bytes of no meaning; and
// beginnings that are none, short ones included.
TEST(ExtByContentTest, Signatures) {
  const struct {
    std::string head, ext;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0", ".jpg"},  // JFIF
      {"\xFF\xD8\xFF\xC3", ".jpg"},  // lossless
      {"\xFF\xD8\xFF\xF7", ".jpg"},  // JPEG-LS
      {"\x89PNG\r\n\x1A\n", ".png"},
      {"GIF89a", ".gif"},
      {bytes("II*\0\x08\0\0\0", 8), ".tif"},
      {bytes("MM\0*\0\0\0\x08", 8), ".tif"},
      {bytes("II+\0\x08\0\0\0", 8), ".tif"},
      {"%PDF-1.4\n", ".pdf"},
      {bytes("RIFF\x24\0\0\0WEBPVP8 ", 16), ".webp"},
      {bytes("\0\0\0\x18"
             "ftypheic\0\0\0\0",
             16),
       ".heic"},
      {bytes("\0\0\0\x18"
             "ftypmif1\0\0\0\0",
             16),
       ".heic"},
      {bytes("\0\0\0\x1C"
             "ftypavif\0\0\0\0",
             16),
       ".avif"},
      {bytes("\0\0\0\x0CjP  \r\n\x87\n", 12), ".jp2"},
      {bytes("PK\3\4\x14\0", 6), ".zip"},
      {bytes("BM\x36\0\0\0\0\0\0\0\x36\0\0\0", 14), ".bmp"},
      // None of them.
      {"", ""},
      {"\xFF", ""},
      {"\xFF\xD8", ""},
      {bytes("RIFF\x24\0\0\0WAVE", 12), ""},
      {bytes("\0\0\0\x18"
             "ftypisom\0\0\0\0",
             16),
       ""},  // a video
      {"BMW of 1999", ""},
      {"Hello", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtByContent(c.head + "some more bytes"), c.ext) << ::testing::PrintToString(c.head);
    if (c.ext.empty()) {
      EXPECT_EQ(ExtByContent(c.head), "") << ::testing::PrintToString(c.head);
    }
  }
}

// Names both systems take as they are: nothing a path or a shell of either reads as
// structure, no name of a device, no end that Windows drops, and bounded.
TEST(SafeFileNameTest, TakenByBothSystems) {
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"cars_ph-17-Снимок 12 бит.jpg", 100, "cars_ph-17-Снимок 12 бит.jpg"},
      {"a/b\\c:d*e?f\"g<h>i|j.png", 100, "a_b_c_d_e_f_g_h_i_j.png"},
      {"tab\there\nnew\x7F.jpg", 100, "tab_here_new_.jpg"},
      {"точка в конце. . ", 100, "точка в конце"},
      {"", 100, "_"},
      {"...", 100, "_"},
      {"CON", 100, "_CON"},
      {"con.txt", 100, "_con.txt"},
      {"Com7.jpg", 100, "_Com7.jpg"},
      {"LPT1 .x", 100, "_LPT1 .x"},
      {"COM10.jpg", 100, "COM10.jpg"},
      {"console.jpg", 100, "console.jpg"},
      {"bad \xC3(utf\xE2\x82.jpg", 100, "bad _(utf__.jpg"},
      // Cut before the extension, at a character's boundary (Cyrillic letters are 2 bytes).
      {"абвгдеёжзийклмно.jpg", 20, "абвгдеёж.jpg"},
      {"абвгдеёжзийклмно.jpg", 21, "абвгдеёж.jpg"},
      {"abcdefghijklmnopqrstuvwxyz", 16, "abcdefghijklmnop"},
      {"abcdefghijklmnopqrst.verylongext", 16, "abcdefghijklmnop"},
      {"abcdefghijk     .jpg", 16, "abcdefghijk.jpg"},
  };
  for (const auto& c : cases) {
    std::string out = SafeFileName(c.in, c.max);
    EXPECT_EQ(out, c.out) << ::testing::PrintToString(c.in);
    EXPECT_LE(out.size(), std::max<size_t>(c.max, 16)) << c.in;
  }
}

}  // namespace
}  // namespace file
