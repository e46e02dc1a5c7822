#include <gtest/gtest.h>

#include "pkg/sys/date.h"
#include "pkg/sys/latin.h"
#include "pkg/sys/lower.h"
#include "pkg/sys/utf8.h"

namespace sys {
namespace {

TEST(TextTest, ToLatin) {
  EXPECT_EQ(ToLatin("АВ123С"), "AB123C");
  EXPECT_EQ(ToLatin("ЕХМОРКТ"), "EXMOPKT");
  EXPECT_EQ(ToLatin("ав123с"), "ав123с");  // lower case stays Cyrillic
  EXPECT_EQ(ToLatin("ДЖ"), "ДЖ");          // no look-alike
  EXPECT_EQ(ToLatin("x\xFFy"), "x\xFFy");  // malformed bytes kept as they were
  EXPECT_EQ(ToLatin(""), "");
}

// One table for every system: the result must not depend on the locales a machine has.
TEST(TextTest, ToLower) {
  struct Case {
    std::string_view text, lower;
  };
  const Case cases[] = {
      {"Водитель", "водитель"},
      {"ЗЕЛЁНАЯ КАРТА", "зелёная карта"},
      {"Евро 3", "евро 3"},
      {"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"},
      {"абвгдеёжзийклмнопрстуфхцчшщъыьэюя", "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"},
      {"ЂЃЄЅІЇЈЉЊЋЌЎЏҐ", "ђѓєѕіїјљњћќўџґ"},  // the other Cyrillic alphabets of the code page
      {"C1E", "c1e"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"},
      {"0-9 !\"#$%&'()*+,./:;<=>?@[\\]^_`{|}~", "0-9 !\"#$%&'()*+,./:;<=>?@[\\]^_`{|}~"},
      {"ÀÉÎÕÜÇÑ ŁŠŽ", "àéîõüçñ łšž"},
      {"\u0130", "i"},               // one letter to one letter: the dot is lost
      {"\u1E9E", "\u00DF"},          // capital sharp s
      {"\u01C5", "\u01C6"},          // a title-case digraph
      {"ΣΑΣ", "σασ"},                // no final sigma: letters one by one
      {"\u212A", "k"},               // Kelvin sign
      {"\u2126", "\u03C9"},          // ohm sign
      {"\U00010400", "\U00010428"},  // beyond the basic plane
      {"№ ß µ ſ", "№ ß µ ſ"},
      {"x\xFFy", "x\uFFFDy"},  // a malformed byte
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.text), c.lower) << "text \"" << c.text << "\"";
  }
}

TEST(TextTest, Utf8RoundTrip) {
  std::string s;
  for (char32_t cp : {U'A', U'\u0416', U'\uFFFD', U'\U0001F600'}) AppendUtf8(s, cp);
  size_t pos = 0;
  EXPECT_EQ(NextUtf8(s, pos), U'A');
  EXPECT_EQ(NextUtf8(s, pos), U'\u0416');
  EXPECT_EQ(NextUtf8(s, pos), U'\uFFFD');
  EXPECT_EQ(NextUtf8(s, pos), U'\U0001F600');
  EXPECT_EQ(pos, s.size());
}

TEST(TextTest, IsCalendarDate) {
  EXPECT_TRUE(IsCalendarDate("2023-05-17"));
  EXPECT_TRUE(IsCalendarDate("2024-02-29"));  // leap year
  EXPECT_FALSE(IsCalendarDate("2023-02-29"));
  EXPECT_FALSE(IsCalendarDate("2023-02-30"));
  EXPECT_FALSE(IsCalendarDate("2023-13-01"));
  EXPECT_FALSE(IsCalendarDate("2023-00-10"));
  EXPECT_FALSE(IsCalendarDate("2023-05-00"));
  EXPECT_FALSE(IsCalendarDate("17.05.2023"));
  EXPECT_FALSE(IsCalendarDate("2023-5-17 "));
  EXPECT_FALSE(IsCalendarDate("2023-05-17 08:30"));  // the caller cuts the ten bytes
  EXPECT_FALSE(IsCalendarDate("+023-05-17"));
}

}  // namespace
}  // namespace sys
