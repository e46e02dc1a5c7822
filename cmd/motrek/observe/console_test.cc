#include "cmd/motrek/observe/console.h"

#include <gtest/gtest.h>

#include <string>

namespace motrek {
namespace {

TEST(ConsoleTest, GroupThousands) {
  struct Case {
    int64_t n;
    const char* want;
  };
  for (const Case& c : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1 000"}, Case{3962, "3 962"},
                        Case{23111, "23 111"}, Case{1234567, "1 234 567"}, Case{-1234, "-1 234"}}) {
    EXPECT_EQ(GroupThousands(c.n), c.want) << c.n;
  }
}

TEST(ConsoleTest, ClockTime) {
  struct Case {
    double seconds;
    const char* want;
  };
  for (const Case& c : {Case{0, "0:00"}, Case{59.4, "0:59"}, Case{59.5, "1:00"}, Case{65, "1:05"},
                        Case{3599.5, "1:00:00"}, Case{3725, "1:02:05"}, Case{36000, "10:00:00"},
                        Case{360000, "100:00:00"}}) {
    EXPECT_EQ(ClockTime(c.seconds), c.want) << c.seconds;
  }
}

TEST(ConsoleTest, MoreWarningsAgreesWithItsNumber) {
  struct Case {
    int64_t n;
    size_t width;
    const char* want;
  };
  const Case cases[] = {
      {1, 79, "... и ещё 1 такое же предупреждение"},
      {2, 79, "... и ещё 2 таких же предупреждения"},
      {4, 79, "... и ещё 4 таких же предупреждения"},
      {5, 79, "... и ещё 5 таких же предупреждений"},
      {11, 79, "... и ещё 11 таких же предупреждений"},
      {12, 79, "... и ещё 12 таких же предупреждений"},
      {14, 79, "... и ещё 14 таких же предупреждений"},
      {21, 79, "... и ещё 21 такое же предупреждение"},
      {22, 79, "... и ещё 22 таких же предупреждения"},
      {111, 79, "... и ещё 111 таких же предупреждений"},
      {3962, 79, "... и ещё 3 962 таких же предупреждения"},
      {23106, 79, "... и ещё 23 106 таких же предупреждений"},
      // Narrow terminals: shorter words, never a cut number.
      {3962, 30, "... и ещё 3 962"},
      {3962, 10, "... +3 962"},
      {3962, 6, "+3 962"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MoreWarnings(c.n, c.width), c.want) << c.n << " in " << c.width;
  }
}

TEST(ConsoleTest, WarningPattern) {
  // The format makes the pattern, whatever the values.
  EXPECT_EQ(WarningPattern("неизвестное значение комбо %s",
                           "Предупреждение: неизвестное "
                           "значение комбо Газ\n"),
            "неизвестное значение комбо %s");
  EXPECT_EQ(WarningPattern("id %s: %v\r\n", "Предупреждение: id 7: bad\r\n"), "id %s: %v\r\n");
  // A text passed through: the text with its digits masked.
  EXPECT_EQ(WarningPattern("%s", "Предупреждение: в копии 12 файлов из 345\n"),
            "Предупреждение: в копии # файлов из #\n");
  EXPECT_EQ(WarningPattern("%s", "Предупреждение: в копии 9 файлов из 1\n"),
            WarningPattern("%-5s\r\n", "Предупреждение: в копии 10 файлов из 22\n"));
}

// The first five warnings of a run are shown, then one line counts the rest and is rewritten
// in place: the cursor goes back up onto it.
TEST(ConsoleTest, RunOfWarnings) {
  WarningRuns runs;
  std::string shown;
  for (int i = 1; i <= 7; ++i) {
    shown += runs.Show("w" + std::to_string(i) + "\n", "w %d", 79, false);
  }
  EXPECT_EQ(shown,
            "w1\nw2\nw3\nw4\nw5\n"
            "... и ещё 1 такое же предупреждение\n"
            "\x1b[A\r... и ещё 2 таких же предупреждения\x1b[K\n");
  // Another pattern ends the run; the counting line stays with its last count.
  EXPECT_EQ(runs.Show("x\n", "x", 79, false), "x\n");
  EXPECT_EQ(runs.Show("w8\n", "w %d", 79, false), "w8\n");
  // Any other line ends it too.
  for (int i = 0; i < 5; ++i) runs.Show("x\n", "x", 79, false);
  EXPECT_EQ(runs.Show("x\n", "x", 79, false), "... и ещё 1 такое же предупреждение\n");
  EXPECT_EQ(runs.Show("Скопировано записей: 5\r\n", "", 79, false), "Скопировано записей: 5\r\n");
  EXPECT_FALSE(runs.open());
  EXPECT_EQ(runs.Show("x\n", "x", 79, false), "x\n");
}

// Something else written to the terminal below the counting line: going back up would
// overwrite it, so the count goes on in a new line.
TEST(ConsoleTest, RunOfWarningsAfterOtherOutput) {
  WarningRuns runs;
  for (int i = 0; i < 6; ++i) runs.Show("x\n", "x", 79, false);
  EXPECT_EQ(runs.Show("x\n", "x", 79, true), "... и ещё 2 таких же предупреждения\n");
  EXPECT_EQ(runs.Show("x\n", "x", 79, false),
            "\x1b[A\r... и ещё 3 таких же предупреждения\x1b[K\n");
}

}  // namespace
}  // namespace motrek
