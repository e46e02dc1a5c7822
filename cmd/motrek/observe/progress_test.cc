/*
 * Checks the text ProgressLine::Line makes of a ProgressView, without a terminal or a clock, as
 * each view carries its own seconds and rates. One test holds exact lines for chosen views and
 * widths; the other sweeps the widths and checks what must hold at each. Both measure with
 * Columns, as Line does, because the Cyrillic text has more bytes than columns.
 */
#include "cmd/motrek/observe/progress.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cmd/motrek/observe/console.h"

namespace motrek {
namespace {

TEST(ProgressLineTest, Line) {
  // 3 766 items left at 1 200 a second take 3.1 seconds, hence "0:03". The whole line needs 92
  // columns and the short words 67, so the widths in the table each select one layout; another
  // title or other figures would move these limits.
  const ProgressView copy{.step = 3,
                          .steps = 14,
                          .stage = "Импорт таблицы customer",
                          .done = 1234,
                          .total = 5000,
                          .seconds = 10,
                          .rate = 1200};
  // 17 655 items left at 3.25 a second make 5 432 seconds, shown as 1:30:32. The rate is under
  // 9.95, so it is rounded to tenths: 3.25 * 10 + 0.5 gives 33, written "3,3".
  const ProgressView photos{.step = 14,
                            .steps = 14,
                            .stage = "Фотографии и документы",
                            .done = 12345,
                            .total = 30000,
                            .seconds = 3725,
                            .rate = 3.25};
  struct Case {
    const char* name;
    ProgressView view;
    size_t width;
    std::string want;
  };
  // At 50 columns the other parts take 27 and the title's ": " two, which leaves 21 for the title:
  // ten letters, the ellipsis, ten letters. At 40 only 11 would be left, under the minimum of 12,
  // so the title goes and the rate returns in a line of 36.
  const Case cases[] = {
      {"the stage's first moment: no rate, no time left",
       {.stage = "Импорт таблицы cars", .total = 100},
       160,
       "Импорт таблицы cars: 0 из 100, прошло 0:00"},
      {"numbered",
       {.step = 1, .steps = 14, .stage = "Импорт таблицы cars", .total = 17},
       160,
       "Этап 1 из 14. Импорт таблицы cars: 0 из 17, прошло 0:00"},
      {"everything", copy, 160,
       "Этап 3 из 14. Импорт таблицы customer: 1 234 из 5 000, 1 200 в с, прошло 0:10, "
       "осталось 0:03"},
      {"short words", copy, 80,
       "3/14 Импорт таблицы customer: 1 234/5 000, 1 200/с, 0:10, ост. 0:03"},
      {"without the time spent", copy, 62,
       "3/14 Импорт таблицы customer: 1 234/5 000, 1 200/с, ост. 0:03"},
      {"without the rate", copy, 55, "3/14 Импорт таблицы customer: 1 234/5 000, ост. 0:03"},
      {"the title cut in its middle", copy, 50,
       "3/14 Импорт таб…ы customer: 1 234/5 000, ост. 0:03"},
      {"without the title, the rate again", copy, 40, "3/14 1 234/5 000, 1 200/с, ост. 0:03"},
      {"neither title nor rate", copy, 30, "3/14 1 234/5 000, ост. 0:03"},
      {"the count and the time left", copy, 24, "1 234/5 000, ост. 0:03"},
      {"the count alone", copy, 12, "1 234/5 000"},
      {"narrower than the count", copy, 5, "1 234"},
      {"hours, a slow rate with a decimal", photos, 160,
       "Этап 14 из 14. Фотографии и документы: 12 345 из 30 000, 3,3 в с, прошло 1:02:05, "
       "осталось 1:30:32"},
      {"at 80 columns nothing is cut", photos, 79,
       "14/14 Фотографии и документы: 12 345/30 000, 3,3/с, 1:02:05, ост. 1:30:32"},
      {"no total: no time left",
       {.stage = "Замена ссылок", .done = 1234567, .seconds = 4, .rate = 250000},
       160,
       "Замена ссылок: 1 234 567, 250 000 в с, прошло 0:04"},
      {"a stall: no time left",
       {.stage = "Импорт ТО", .done = 10, .total = 20, .seconds = 30, .rate = 0},
       160,
       "Импорт ТО: 10 из 20, 0,0 в с, прошло 0:30"},
      {"done past the total",
       {.stage = "Импорт ТО", .done = 25, .total = 20, .seconds = 2, .rate = 12},
       160,
       "Импорт ТО: 25 из 20, 12 в с, прошло 0:02, осталось 0:00"},
      // Camera photos came first: by the items 90 are left at one a second, by the bytes the
      // 10 MB left take one second at the 10 MB a second of late.
      {"attachments: the time left by their bytes",
       {.stage = "Фотографии и документы",
        .done = 10,
        .total = 100,
        .seconds = 9,
        .rate = 1,
        .bytes_done = 90'000'000,
        .bytes_total = 100'000'000,
        .byte_rate = 10'000'000},
       160,
       "Фотографии и документы: 10 из 100, 1,0 в с, прошло 0:09, осталось 0:01"},
      {"bytes counted, their rate not measured yet: no time left",
       {.stage = "Фотографии и документы",
        .done = 1,
        .total = 100,
        .seconds = 0.5,
        .rate = 2,
        .bytes_total = 100'000'000},
       160,
       "Фотографии и документы: 1 из 100, 2,0 в с, прошло 0:01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressLine::Line(c.view, c.width), c.want) << c.name;
    // Guards the table itself: an expected line wider than its own width would contradict what
    // Line promises.
    EXPECT_LE(Columns(c.want), c.width) << c.name;
  }
}

// At every width the line fits, and each figure it shows is whole: the line parses as a
// whole, its numbers grouped by thousands and its times complete.
TEST(ProgressLineTest, FitsEveryWidthWithWholeNumbers) {
  // The title group takes anything but a colon, so a title cut by an ellipsis still matches, while
  // a view whose stage holds a colon would not.
  const std::regex whole(
      "^(Этап [0-9]+ из [0-9]+\\. |[0-9]+/[0-9]+ )?"
      "([^:]+: )?"
      "[0-9]{1,3}( [0-9]{3})*((/| из )[0-9]{1,3}( [0-9]{3})*)?"
      "(, [0-9]{1,3}( [0-9]{3})*(,[0-9])?(/с| в с))?"
      "(, (прошло )?[0-9]+:[0-9]{2}(:[0-9]{2})?)?"
      "(, (осталось|ост\\.) [0-9]+:[0-9]{2}(:[0-9]{2})?)?$");
  // One view has every part, one has no total and one has no rate yet; only the first therefore
  // has a time left to look for.
  const std::vector<ProgressView> views = {
      {.step = 9,
       .steps = 14,
       .stage = "Импорт таблицы journalrbm",
       .done = 987654,
       .total = 1234567,
       .seconds = 40000,
       .rate = 48211},
      {.step = 10, .steps = 14, .stage = "Замена ссылок", .done = 5, .seconds = 1, .rate = 5},
      {.stage = "Фотографии и документы", .done = 3, .total = 208, .seconds = 0.4, .rate = -1},
  };
  for (const ProgressView& view : views) {
    // The time left, and the width from which it is shown: only the count goes before it.
    std::string left;
    size_t left_from = 0;
    if (view.total >= 0 && view.rate > 0) {
      // At 1000 columns the long layout fits and ends with the time left, so the text after the
      // last space is that time. For the first view it is "0:05", shown from 17 + 7 + 4 = 28
      // columns on.
      left = ProgressLine::Line(view, 1000);
      left = left.substr(left.rfind(' ') + 1);
      left_from =
          Columns(GroupThousands(view.done) + "/" + GroupThousands(view.total) + ", ост. " + left);
    }
    for (size_t width = 1; width <= 170; ++width) {
      std::string line = ProgressLine::Line(view, width);
      SCOPED_TRACE(std::to_string(width) + " columns: " + line);
      EXPECT_LE(Columns(line), width);
      std::string count = GroupThousands(view.done);
      // Below the width of the items done even that figure is cut, so nothing but the fit can be
      // checked there.
      if (width < Columns(count)) continue;
      EXPECT_TRUE(std::regex_match(line, whole));
      EXPECT_NE(line.find(count), std::string::npos);
      // The time left goes only after every other figure but the count.
      if (!left.empty() && width >= left_from) {
        EXPECT_NE(line.find(left), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace motrek
