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

TEST(TextTest, ToLower) {
  EXPECT_EQ(ToLower("Водитель"), "водитель");
  EXPECT_EQ(ToLower("ЗЕЛЁНАЯ КАРТА"), "зелёная карта");
  EXPECT_EQ(ToLower("C1E"), "c1e");
  EXPECT_EQ(ToLower("Евро 5"), "евро 5");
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
