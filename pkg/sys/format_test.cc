/*
 * Pins down the exact text of formatted messages, including edge cases, and checks that Fail
 * passes that text on unchanged.
 */
#include "pkg/sys/format.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "pkg/sys/error.h"

namespace sys {
namespace {

TEST(FormatTest, Verbs) {
  EXPECT_EQ(Sprintf("Скопировано записей: %d", 5), "Скопировано записей: 5");
  EXPECT_EQ(Sprintf("%s и %s", std::vector<std::string>{"name"},
                    std::vector<std::string>{"lastname", "name"}),
            "[name] и [lastname name]");
  EXPECT_EQ(Sprintf("%s", std::vector<std::string>{}), "[]");
  // The percent sign inside the exception's text is copied as it is, not read as a verb.
  EXPECT_EQ(Sprintf("id %s: %v\r\n", "17", std::runtime_error("bad 100%")), "id 17: bad 100%\r\n");
  EXPECT_EQ(Sprintf("%d%%", -3), "-3%");
  // The two plain verbs use up both arguments; the explicit index then goes back to the first.
  EXPECT_EQ(Sprintf("CREATE INDEX %s_%s ON %[1]s", "importdb", "ids"),
            "CREATE INDEX importdb_ids ON importdb");
  EXPECT_EQ(Sprintf("%s/%s", "a"), "a/%!s(MISSING)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
}

TEST(FormatTest, FailCarriesTheFinalText) {
  try {
    Fail("unknown combo link %s", "colors");
    FAIL() << "Fail returned";
  } catch (const Failure& e) {
    EXPECT_STREQ(e.what(), "unknown combo link colors");
  }
}

}  // namespace
}  // namespace sys
