/*
 * Checks the conversions by calling them directly with hand-made rules. The pure text conversions
 * run through tables of input and expected output on a throwaway run with nothing open. The combo
 * and reference conversions use a fixture whose run is shared by the calls of one test, so cached
 * item maps and added rows carry over from one call to the next. There the printed messages and
 * the rows left in the target are compared as well.
 */
#include "cmd/motrek/mapping/conversions.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "cmd/motrek/observe/log.h"
#include "cmd/motrek/run/import_fixture_test.h"

namespace motrek {
namespace {

// Calls `fn` as the engine would for one value of a row.
// Without a run of the caller's, a run of its own with nothing open.
std::string Call(Conversion fn, const Rule& rule, const std::string& value,
                 const std::vector<std::string>& row = {}, const NameMap& names = {},
                 RunState* run = nullptr) {
  // Declared here so that it outlives `p`, which may refer to it during the call. A conversion
  // that needs the base or the writer must be given a run by the caller.
  RunState own;
  RuleParams p{rule, "cars", value, row, names, run != nullptr ? *run : own};
  return fn(p);
}

// For conversions that read nothing but the value; the rule is empty, so its Value, Link and Dest
// are too.
std::string Apply(Conversion fn, const std::string& value) { return Call(fn, Rule{}, value); }

// A value and what a conversion makes of it.
struct Case {
  const char* in;
  const char* out;
};

void ExpectApplied(Conversion fn, std::span<const Case> cases) {
  // The input is printed on failure, as the line number alone would not tell which case broke.
  for (const Case& c : cases) EXPECT_EQ(Apply(fn, c.in), c.out) << c.in;
}

// Apart from the empty string, the values that come back unchanged also pass through the DateKept
// notice, which has to work on a run with nothing open.
TEST(FuncRulesTest, Date) {
  const Case cases[] = {
      {"2023-05-17", "20230517"},
      {"2023-05-17 08:30:00", "20230517"},
      {"2023-05-17T00:00:00Z", "20230517"},  // a DATE column as the engine reads it
      {"2024-02-29", "20240229"},
      {"2023-02-30", "2023-02-30"},  // no such day
      {"2023-02-29", "2023-02-29"},
      {"1900-02-29", "1900-02-29"},
      {"2023-13-01", "2023-13-01"},
      {"17.05.2023", "17.05.2023"},
      {"2023-5-7", "2023-5-7"},  // shorter than ten bytes
      {"2023-5-17 ", "2023-5-17 "},
      {"", ""},
  };
  ExpectApplied(Date, cases);
}

TEST(FuncRulesTest, SetValueIgnoresTheColumn) {
  // The column holds "17", yet only the rule's own "1" may come out.
  EXPECT_EQ(Call(SetValue, Rule{.Dest = "dst", .Value = "1"}, "17"), "1");
}

TEST(FuncRulesTest, UnionKeepsEmptyParts) {
  Rule rule{.Src = "name", .Dest = "fio", .Fn = Union, .Value = "lastname,name,patname"};
  // The positions differ from the order in Rule.Value on purpose: the result must follow the rule,
  // not the row.
  NameMap names = {{"id", 0}, {"patname", 1}, {"lastname", 2}, {"name", 3}};
  // The empty patname still gets its separator, hence the blank at the end.
  EXPECT_EQ(Call(Union, rule, "Иван", {"7", "", "Иванов", "Иван"}, names), "Иванов Иван ");
  EXPECT_EQ(Call(Union, rule, "Иван", {"7", "Петрович", "Иванов", "Иван"}, names),
            "Иванов Иван Петрович");
  // A name the row lacks reads position 0.
  Rule odd{.Value = "nosuch,name"};
  // "nosuch" falls back to position 0, which holds the id "7".
  EXPECT_EQ(Call(Union, odd, "", {"7", "", "", "Иван"}, names), "7 Иван");
}

TEST(FuncRulesTest, Flags) {
  Rule mask1{.Value = "1"};
  Rule mask3{.Value = "3"};
  EXPECT_EQ(Call(Flags, mask1, "3"), "1");
  EXPECT_EQ(Call(Flags, mask1, "2"), "0");
  EXPECT_EQ(Call(Flags, mask1, ""), "0");
  EXPECT_EQ(Call(Flags, mask1, "+1"), "1");
  // A negative number is tested by its two's complement bits, so -1 satisfies whatever mask is
  // given.
  EXPECT_EQ(Call(Flags, mask1, "-1"), "1");  // all bits set
  EXPECT_EQ(Call(Flags, mask1, " 1"), "0");
  EXPECT_EQ(Call(Flags, mask1, "1.0"), "0");
  EXPECT_EQ(Call(Flags, mask1, "+-1"), "0");
  EXPECT_EQ(Call(Flags, mask1, "99999999999999999999"), "0");  // beyond 64 bits
  EXPECT_EQ(Call(Flags, mask3, "7"), "1");
  // 5 has bit 1 of the mask but not bit 2; a partial match is not enough.
  EXPECT_EQ(Call(Flags, mask3, "5"), "0");
  EXPECT_EQ(Call(Flags, Rule{}, "5"), "0");  // no mask
}

TEST(FuncRulesTest, ClassAndDstClass) {
  // The all-ones input proves the table whole: thirteen distinct new bits add up to 8191, so a
  // missing or doubled entry would change the sum. 1048608 is 1048576 + 32, which maps to 2048 +
  // 2.
  const Case classes[] = {
      {"3", "5"},  // A and B
      {"0", "0"},
      {"", "0"},
      {"-1", "0"},  // a sign: unreadable
      {"+3", "0"},
      {"3x", "0"},
      {"18446744073709551616", "0"},     // beyond 64 bits
      {"18446744073709551615", "8191"},  // every old bit: the thirteen new ones
      {"16", "0"},                       // an old bit without counterpart
      {"536870912", "4096"},             // D1E
      {"1048608", "2050"},               // DE and A1
  };
  ExpectApplied(Class, classes);
  // 4194816 is 4194304 + 512, giving 1 + 16. The nine new bits together make 511, the same
  // completeness check as for the other table.
  const Case dst_classes[] = {
      {"4194816", "17"},  // AI and B
      {"3", "0"},
      {"", "0"},
      {"67108863", "511"},  // bits 0 to 25: all nine
  };
  ExpectApplied(DstClass, dst_classes);
}

TEST(FuncRulesTest, Money) {
  // The hundredths are built as text, so "1e+21" may give a result far beyond 64 bits. Extra
  // decimals are cut, which is why "1.5e-05" leaves only zeros: "0.00" without its point.
  const Case cases[] = {
      {"1500", "150000"},
      {"1500,5", "150050"},
      {"1500.25", "150025"},
      {"1.234,56", "123456"},
      {"1500.123", "150012"},
      {"5.", "500"},
      {"", "00"},
      {"-12.5", "-1250"},
      // Reals of a million and more read in exponent form.
      {"1.5e+06", "150000000"},
      {"1e+06", "100000000"},
      {"1.2345675e+06", "123456750"},
      {"-2.5e+07", "-2500000000"},
      {"1.5E+06", "150000000"},
      {"1,5e+06", "150000000"},
      {"1.23456789e+08", "12345678900"},
      {"1.5e-05", "000"},
      {"2.5e-01", "025"},
      {"1e+21", "100000000000000000000000"},
      // Not numbers in exponent form: the plain rule.
      {"e5", "e500"},
      {"1.5e", "15e"},
      {"1.5e+", "15e"},
  };
  ExpectApplied(Money, cases);
}

TEST(FuncRulesTest, TypeJournal) {
  const Case cases[] = {
      {"1", "5"},  {"2", "3"}, {"3", "4"}, {"4", "6"},  {"5", "7"},
      {"6", "11"}, {"7", "1"}, {"8", "9"}, {"9", "10"}, {"10", "8"},
      {"0", ""},   {"11", ""}, {"07", ""}, {"", ""},    {" 7", ""},
  };
  ExpectApplied(TypeJournal, cases);
}

// Gives the conversions the fixture's run, with a real base and target behind it.
class ConversionDbTest : public MigrationTest {
 protected:
  std::string Call(Conversion fn, const Rule& rule, const std::string& value) {
    // The qualified name is needed: this method hides the free function of the same name, which
    // takes the run.
    return motrek::Call(fn, rule, value, {}, {}, &run_);
  }
};

TEST_F(ConversionDbTest, StrToComboMatchesTitlesAndWarnsPerUnmatchedValue) {
  Rule category{.Src = "cat", .Dest = "category", .Fn = StrToCombo, .Link = "category"};
  // Same source column as `category` but another combo and Dest. The two maps must stay apart in
  // the cache, so "B" is 2 in one and 4 in the other.
  Rule driverclass{.Src = "cat", .Dest = "driverclass", .Fn = StrToCombo, .Link = "class"};
  Rule eco{.Src = "eco", .Dest = "ecoclass", .Fn = StrToCombo, .Link = "ecoclass"};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Call(StrToCombo, category, "B"), "2");
  EXPECT_EQ(Call(StrToCombo, category, "b"), "2");
  EXPECT_EQ(Call(StrToCombo, category, "E"), "22");
  EXPECT_EQ(Call(StrToCombo, driverclass, "B"), "4");
  EXPECT_EQ(Call(StrToCombo, driverclass, "c1e"), "256");
  EXPECT_EQ(Call(StrToCombo, eco, "ЕВРО 5"), "6");
  EXPECT_EQ(Call(StrToCombo, category, ""), "");
  EXPECT_EQ(Call(StrToCombo, category, "Q"), "0");
  // The repeat is deliberate: a value that was already reported is warned about again, so the
  // output below holds two lines for Q.
  EXPECT_EQ(Call(StrToCombo, category, "Q"), "0");
  EXPECT_EQ(Call(StrToCombo, driverclass, "В"), "0");  // Cyrillic Ve without RuleLatin
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Предупреждение: неизвестное значение комбо Q\n"
            "Предупреждение: неизвестное значение комбо Q\n"
            "Предупреждение: неизвестное значение комбо В\n");
}

TEST_F(ConversionDbTest, StrToComboUnknownComboEndsTheRun) {
  Rule rule{.Src = "x", .Dest = "x", .Fn = StrToCombo, .Link = "nosuch"};
  ::testing::internal::CaptureStdout();
  // The exception passes through StrToCombo, and the message must have been printed before it was
  // thrown.
  EXPECT_THROW(Call(StrToCombo, rule, "A"), RunEnded);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ОШИБКА: неизвестный комбо nosuch\n");
}

TEST_F(ConversionDbTest, StrToComboCachesPerTargetColumn) {
  Rule rule{.Src = "cat", .Dest = "category", .Fn = StrToCombo, .Link = "category"};
  EXPECT_EQ(Call(StrToCombo, rule, "A"), "1");
  // The map cached under "category" serves whatever the rule names later.
  Rule other{.Src = "cat", .Dest = "category", .Fn = StrToCombo, .Link = "nosuch"};
  // The combo "nosuch" would end the run if it were looked up; getting "1" shows that the base was
  // not asked again.
  EXPECT_EQ(Call(StrToCombo, other, "A"), "1");
}

TEST_F(ConversionDbTest, StrToRefFindsOrAddsByExactName) {
  Rule fuel{.Src = "fuel", .Fn = StrToRef, .Link = "fuel"};
  EXPECT_EQ(Call(StrToRef, fuel, "Дизель"), "2");  // an initial row
  EXPECT_EQ(Call(StrToRef, fuel, "Газ"), "3");
  // The second call finds the row the first one added, so the id stays 3.
  EXPECT_EQ(Call(StrToRef, fuel, "Газ"), "3");
  // Unlike combo titles, names are matched byte for byte: another case or a leading blank makes a
  // new row.
  EXPECT_EQ(Call(StrToRef, fuel, "газ"), "4");
  EXPECT_EQ(Call(StrToRef, fuel, " Газ"), "5");
  EXPECT_EQ(Call(StrToRef, fuel, ""), "");
  // Confirms that the empty value added no row and that names are stored untrimmed.
  EXPECT_EQ(Target("SELECT id, name FROM fuel ORDER BY id"),
            "1|Бензин\n2|Дизель\n3|Газ\n4|газ\n5| Газ\n");
}

TEST_F(ConversionDbTest, StrToRefSkip) {
  Rule dolzh{.Src = "post", .Dest = "dolzh", .Fn = StrToRefSkip, .Link = "dolzh"};
  EXPECT_EQ(Call(StrToRefSkip, dolzh, ""), "SKIP");
  EXPECT_EQ(Call(StrToRefSkip, dolzh, "Механик"), "3");
  EXPECT_EQ(Call(StrToRefSkip, dolzh, "Сварщик"), "8");
  // "Механик" was there already and the empty value adds nothing, so only "Сварщик" raised the
  // count to 8.
  EXPECT_EQ(Target("SELECT count(*) FROM dolzh"), "8\n");
}

TEST_F(ConversionDbTest, StrToRefDatabaseFailureEndsTheRun) {
  Rule rule{.Src = "x", .Fn = StrToRef, .Link = "nosuch"};
  ::testing::internal::CaptureStdout();
  // The missing table surfaces as a sys::Failure from the writer, which StrToRef turns into the
  // end of the run.
  EXPECT_THROW(Call(StrToRef, rule, "a"), RunEnded);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ОШИБКА: no such table: nosuch\n");
}

}  // namespace
}  // namespace motrek
