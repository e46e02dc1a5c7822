/*
 * Holds the JSON form of the identifier correspondence to an exact layout and checks that it
 * survives the trip out and back. The round-trip tests fill ids_.IdsByTable by hand, encode it,
 * then put a fresh Identifiers in ids_ before decoding, so whatever they compare must have come
 * from the text. The refusal tests work the other way: they seed ids_ first and check after the
 * failure that the seed is still there. Googletest builds a new fixture for each test, so neither
 * ids_ nor the directory carries over from one test to the next.
 */
#include "cmd/motrek/codes/codes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <string>

#include "cmd/motrek/testing/tool.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek {
namespace {

// The eight old tables, cars with two rows: the layout of the file, byte for byte.
constexpr char kCodesExample[] = R"({
   "cardrivers": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "cardriversrbm": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "cars": {
      "Ids": {
         "1": 1,
         "2": 2
      },
      "StartID": 1,
      "EndID": 2
   },
   "customer": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "drivers": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "journal": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "journalrbm": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   },
   "rbm": {
      "Ids": {},
      "StartID": 0,
      "EndID": 0
   }
})";

class CodesTest : public ::testing::Test {
 protected:
  Identifiers ids_;
  testing::TempDir dir_;
  // Must stay declared after dir_, since members are initialized in declaration order and this one
  // is built from dir_.
  std::string path_ = dir_ / "codes.json";
};

// Only cars is filled here, yet the expected text lists all eight tables: a table without rows is
// still written, with empty Ids and both bounds 0.
TEST_F(CodesTest, LayoutByteForByte) {
  ids_.IdsByTable["cars"] = {.Ids = {{"1", 1}, {"2", 2}}, .StartID = 1, .EndID = 2};
  EXPECT_EQ(EncodeCodes(ids_), kCodesExample);
}

// Keys are ordered as text, not as numbers: "10" comes before "9" because the byte '1' is less
// than '9', although its new identifier 4 is the larger one.
TEST_F(CodesTest, OldIdentifiersInByteOrder) {
  ids_.IdsByTable["rbm"] = {.Ids = {{"9", 3}, {"10", 4}}, .StartID = 3, .EndID = 4};
  std::string text = EncodeCodes(ids_);
  EXPECT_NE(text.find(R"("Ids": {
         "10": 4,
         "9": 3
      },)"),
            std::string::npos)
      << text;
}

TEST_F(CodesTest, WrittenWithItsBitsAndReadBack) {
  testing::WriteFile(path_, std::string(5000, 'x'));  // an older, longer file is truncated
  ids_.IdsByTable["cars"] = {.Ids = {{"1", 101}, {"2", 102}}, .StartID = 101, .EndID = 102};
  ids_.IdsByTable["drivers"] = {.Ids = {{"7", 5}}, .StartID = 5, .EndID = 5};
  // A copy taken before ids_ is reset below, to compare the reread tables with.
  std::map<std::string, Ids> written = ids_.IdsByTable;
  int old_mask = sys::testing::SetCreationMask(022);
  // The mask acts only when a file is created, so the file has to be gone for WriteCodes to show
  // its own bits: 0666 less 022 leaves 0644.
  std::filesystem::remove(sys::FsPath(path_));
  WriteCodes(ids_, path_);
  // The mask belongs to the whole process, so it is put back before other files are made.
  sys::testing::SetCreationMask(old_mask);
  EXPECT_EQ(testing::ModeBitsOf(path_), sys::IsPosix() ? 0644 : 0) << "data, never executable";
  EXPECT_EQ(testing::ReadFile(path_), EncodeCodes(ids_));

  // This time the file exists and its 5000 bytes are longer than the JSON; without truncation a
  // tail of x would remain and the comparison would fail.
  testing::WriteFile(path_, std::string(5000, 'x'));
  WriteCodes(ids_, path_);
  EXPECT_EQ(testing::ReadFile(path_), EncodeCodes(ids_));

  ids_ = Identifiers();
  ReadCodes(path_, ids_);
  ASSERT_EQ(ids_.IdsByTable.size(), written.size());
  for (const auto& [table, ids] : written) {
    EXPECT_EQ(ids_.IdsByTable[table].Ids, ids.Ids) << table;
    EXPECT_EQ(ids_.IdsByTable[table].StartID, ids.StartID) << table;
    EXPECT_EQ(ids_.IdsByTable[table].EndID, ids.EndID) << table;
  }
}

// The old identifiers are the texts read from the old tables, whatever they hold: the key
// of a NULL id is "", and ids may carry blanks, signs, leading zeros, letters of any script
// and characters JSON escapes. Each reader reads back exactly what was written, beside
// plain numbers that the map keeps in runs.
TEST_F(CodesTest, AnyOldIdentifierReadsBackAsWritten) {
  // Every entry has its own value from 1 to 22, so two keys taken for one another show up as a
  // wrong number. "9223372036854775808" is one above the largest int64_t and
  // "18446744073709551616" one above the largest uint64_t, so neither can be kept as a 64-bit
  // number. The key with a NUL inside needs its length of 5 spelled out, or the string would end
  // at "nul". "10", "11" and "12" map to 20, 21 and 22, a plain consecutive stretch among the odd
  // keys.
  const std::map<std::string, int64_t> odd = {
      {"", 1},
      {" ", 2},
      {"1 ", 3},
      {" 7", 4},
      {"007", 5},
      {"0", 6},
      {"-0", 7},
      {"+8", 8},
      {"-12", 9},
      {"1e3", 10},
      {"12.0", 11},
      {"A-12", 12},
      {"Ж-17", 13},
      {"ёлка 3", 14},
      {"a\"b\\c", 15},
      {"tab\tnl\n", 16},
      {std::string("nul\0x", 5), 17},
      {"9223372036854775808", 18},
      {"18446744073709551616", 19},
      {"10", 20},
      {"11", 21},
      {"12", 22},
  };
  ids_.IdsByTable["cars"] = {.Ids = odd, .StartID = 1, .EndID = 22};
  ids_.IdsByTable["customer"] = {.Ids = {{"", 40}}, .StartID = 40, .EndID = 40};
  std::map<std::string, Ids> written = ids_.IdsByTable;
  std::string text = EncodeCodes(ids_);
  // Both readers get the same text and must meet the same expectations, each starting from an
  // empty correspondence.
  for (auto parse : {ParseCodes, ParseCodesStrictly}) {
    ids_ = Identifiers();
    parse(text, path_, ids_);
    for (const auto& [table, ids] : written) {
      EXPECT_EQ(ids_.IdsByTable[table].Ids, ids.Ids) << table;
      EXPECT_EQ(ids_.IdsByTable[table].StartID, ids.StartID) << table;
      EXPECT_EQ(ids_.IdsByTable[table].EndID, ids.EndID) << table;
    }
    EXPECT_EQ(ids_.NewID("cars", "007"), 5);
    // Lookup goes by the exact text: the table has "007" and " 7" but no "7", and a missing key
    // gives 0.
    EXPECT_EQ(ids_.NewID("cars", "7"), 0);
    EXPECT_EQ(ids_.NewID("cars", "Ж-17"), 13);
    EXPECT_EQ(ids_.NewID("customer", ""), 40);
  }
  // As JSON escapes them, so also as another writer may: "\u0416" is "Ж".
  ids_ = Identifiers();
  // The raw string leaves the backslashes for the JSON parser to resolve. The table also lacks
  // StartID and EndID, which is accepted.
  ParseCodes(R"({"cars": {"Ids": {"\u0416-17": 3, "\/": 4}}})", path_, ids_);
  EXPECT_EQ(ids_.IdsByTable["cars"].Ids, (std::map<std::string, int64_t>{{"Ж-17", 3}, {"/", 4}}));
}

TEST_F(CodesTest, ReadingReplacesOnlyTheTablesInTheFile) {
  testing::WriteFile(path_, R"({"cars": {"Ids": {"3": 30}, "StartID": 30, "EndID": 30}})");
  ids_.IdsByTable["cars"] = {.Ids = {{"1", 1}}, .StartID = 1, .EndID = 1};
  ids_.IdsByTable["rbm"] = {.Ids = {{"1", 2}}, .StartID = 2, .EndID = 2};
  ReadCodes(path_, ids_);
  // The table is replaced as a whole, not merged: the earlier key "1" is gone from cars, while
  // rbm, absent from the file, keeps its row.
  EXPECT_EQ(ids_.IdsByTable["cars"].Ids, (std::map<std::string, int64_t>{{"3", 30}}));
  EXPECT_EQ(ids_.IdsByTable["rbm"].Ids, (std::map<std::string, int64_t>{{"1", 2}}));
  EXPECT_EQ(ids_.NewID("cars", "3"), 30);
  EXPECT_EQ(ids_.NewID("cars", "1"), 0);
  // An unknown table gives 0 like an unknown key, not a failure.
  EXPECT_EQ(ids_.NewID("nosuch", "1"), 0);
}

TEST_F(CodesTest, ReadFailures) {
  try {
    ReadCodes(dir_ / "missing.json", ids_);
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_EQ(std::string(e.what()),
              "open " + (dir_ / "missing.json") + ": No such file or directory");
  }
}

// Each malformed file ends with a message naming the file, the table and the key, and
// leaves the correspondence as it was.
TEST_F(CodesTest, MalformedFilesAreRefusedWhole) {
  const std::string f = "файл " + path_;
  const std::string cars = f + ", таблица cars";
  const std::string kInt = ": ожидалось целое число в пределах 64 бит, а не ";
  struct Case {
    std::string text, message;
  };
  // The range cases sit just outside int64_t: 9223372036854775808 is its maximum plus one, and
  // 18446744073709551615 would still fit an unsigned 64-bit integer but is refused too. 5.0 is
  // refused although its value is whole, because it is written as a floating-point number. The
  // message shows the parsed value written out again, not the source text, so 1e30 appears as
  // 1e+30. Names are case-sensitive, hence the refusals of "ids" and "Cars".
  const Case cases[] = {
      {R"({"cars": {"Ids": {"1": 2.9}}})", cars + ", ключ 1" + kInt + "2.9"},
      {R"({"cars": {"Ids": {"1": 18446744073709551615}}})",
       cars + ", ключ 1" + kInt + "18446744073709551615"},
      {R"({"cars": {"Ids": {"1": 9223372036854775808}}})",
       cars + ", ключ 1" + kInt + "9223372036854775808"},
      {R"({"cars": {"Ids": {"1": 1e30}}})", cars + ", ключ 1" + kInt + "1e+30"},
      {R"({"cars": {"Ids": {"1": 5.0}}})", cars + ", ключ 1" + kInt + "5.0"},
      {R"({"cars": {"Ids": {"1": "7"}}})", cars + ", ключ 1" + kInt + "\"7\""},
      {R"({"cars": {"Ids": {"1": null}}})", cars + ", ключ 1" + kInt + "null"},
      {R"({"cars": {"StartID": 1.5}})", cars + ", ключ StartID" + kInt + "1.5"},
      {R"({"cars": {"EndID": true}})", cars + ", ключ EndID" + kInt + "true"},
      {R"({"cars": {"Ids": [5, 6, 7]}})", cars + ", ключ Ids: ожидался объект, а не array"},
      {R"({"cars": {"Ids": null}})", cars + ", ключ Ids: ожидался объект, а не null"},
      {R"({"cars": {"Ids": {"x1": 1.5}}})", cars + ", ключ x1" + kInt + "1.5"},
      {R"({"cars": {"Ids": {"": {}}}})", cars + ", ключ " + kInt + "{}"},
      {R"({"cars": {"Ids": {" 1": 1, " 1": 2}}})", cars + ", ключ  1: ключ повторяется"},
      {R"({"cars": {"ids": {"1": 1}}})", cars + ", ключ ids: неизвестный ключ"},
      {R"({"cars": {"Ids": {"1": 1, "1": 2}}})", cars + ", ключ 1: ключ повторяется"},
      {R"({"cars": {}, "cars": {}})", cars + ": таблица повторяется"},
      {R"({"cars": 5})", cars + ": ожидался объект, а не number"},
      {R"({"cars": [{"Ids": {}}]})", cars + ": ожидался объект, а не array"},
      {R"({"Cars": {}})", f + ", таблица Cars: неизвестная таблица"},
      {"[]", f + ": ожидался объект, а не array"},
      {"null", f + ": ожидался объект, а не null"},
  };
  for (const Case& c : cases) {
    ids_ = Identifiers();
    // The seed differs from what the cases carry for cars or would be lost with a replaced table,
    // so a partial update cannot pass unnoticed.
    ids_.IdsByTable["cars"] = {.Ids = {{"1", 1}}, .StartID = 1, .EndID = 1};
    // Good tables before the bad one must not be taken either.
    std::string text =
        R"({"cardrivers": {"Ids": {"4": 40}, "StartID": 40, "EndID": 40}, )" + c.text.substr(1);
    // Dropping the first character above splices the case into a larger object: {"cars": 5}
    // becomes {"cardrivers": {...}, "cars": 5}. "[]" and "null" have no opening brace to drop and
    // are parsed as they stand.
    if (c.text[0] != '{') text = c.text;
    try {
      ParseCodes(text, path_, ids_);
      ADD_FAILURE() << "no failure: " << c.text;
    } catch (const sys::Failure& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
    EXPECT_EQ(ids_.IdsByTable["cars"].Ids, (std::map<std::string, int64_t>{{"1", 1}})) << c.text;
    EXPECT_TRUE(ids_.IdsByTable["cardrivers"].Ids.empty()) << c.text;
  }
  // Syntax errors carry the parser's own text after the file's name.
  for (const char* bad : {"{", R"({"cars": {"Ids": {1: 1}}})", "{} x", "{\"cars\": 01}"}) {
    // The inputs are an unfinished object, an unquoted key, text after a complete object and a
    // number with a leading zero. In the last one cars is also not an object, but the syntax error
    // is what gets reported.
    try {
      ParseCodes(bad, path_, ids_);
      ADD_FAILURE() << "no failure: " << bad;
    } catch (const sys::Failure& e) {
      // Only the beginning is compared, since the rest is the JSON library's own wording.
      EXPECT_TRUE(std::string(e.what()).starts_with(f + ": [json.exception.parse_error"))
          << e.what();
    }
  }
}

TEST_F(CodesTest, ExtremeButValidValues) {
  // Both ends of the int64_t range are accepted, and -0 reads as the integer 0.
  ParseCodes(R"({"rbm": {"Ids": {"-3": -9223372036854775808, "0": 9223372036854775807},
                          "StartID": 0, "EndID": -0}})",
             path_, ids_);
  EXPECT_EQ(ids_.IdsByTable["rbm"].Ids,
            (std::map<std::string, int64_t>{{"-3", std::numeric_limits<int64_t>::min()},
                                            {"0", std::numeric_limits<int64_t>::max()}}));
  EXPECT_EQ(ids_.IdsByTable["rbm"].EndID, 0);
}

// WriteCodes does not create the missing parent directory; opening the file fails and the message
// names the full path.
TEST_F(CodesTest, WriteFailure) {
  try {
    WriteCodes(ids_, dir_ / "missing/codes.json");
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_EQ(std::string(e.what()),
              "open " + (dir_ / "missing/codes.json") + ": No such file or directory");
  }
}

}  // namespace
}  // namespace motrek
