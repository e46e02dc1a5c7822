// The tool on a terminal, run on a pseudo-terminal of a given width: the progress line
// through every stage, and the warnings of a run shortened on the console while the log keeps
// every one of them. On a pipe the console is the banner and the log, byte for byte.

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

size_t columnsOf(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The status lines drawn: each "\r" + line + "\x1b[K" that holds no line feed.
std::vector<std::string> statusLines(const std::string& err) {
  std::vector<std::string> lines;
  for (size_t at = 0; (at = err.find('\r', at)) != std::string::npos; ++at) {
    size_t end = err.find("\x1b[K", at);
    if (end == std::string::npos) break;
    std::string line = err.substr(at + 1, end - at - 1);
    if (!line.empty() && line.find_first_of("\r\n\x1b") == std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    std::string line = text.substr(start, at - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

const char kNoTerminal[] = "runs the tool on a pseudo-terminal, which Windows has not";

// An old database and a target program directory made by the sample tool, in a directory of
// their own.
struct Pair {
  explicit Pair(int vehicles, int photos) {
    ToolResult made =
        testing::MakeSamplePair(kSample, prog, old_path, vehicles, photos, dir.path());
    EXPECT_EQ(made.exit_code, 0) << made.err;
  }
  // The tool's words for the pair, `more` after "-db" and "-o".
  std::vector<std::string> args(const std::vector<std::string>& more = {}) const {
    std::vector<std::string> all = {"-db", old_path, "-o", prog};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  // A run on the pair with `more`, on a terminal of `columns` columns (RunOnTerminal).
  ToolResult onTerminal(const std::vector<std::string>& more, unsigned short columns,
                        bool out_on_terminal, const std::string& term = "xterm") const {
    return RunOnTerminal(kTool, args(more), dir.path(), columns, out_on_terminal, term);
  }
  std::string log() const { return ReadFile(dir / "motrek.log"); }

  TempDir dir;
  const std::string old_path = dir / "avto.db";
  const std::string prog = dir / "prog";
};

// Each stage of the import is numbered and drawn in the terminal's width, its figures whole.
TEST(TerminalTest, ProgressThroughEveryStage) {
  if (!sys::IsPosix()) GTEST_SKIP() << kNoTerminal;
  const std::regex whole(
      "^(Этап ([0-9]+) из 14\\. |([0-9]+)/14 )?"
      "([^:]+): "
      "[0-9]{1,3}( [0-9]{3})*((/| из )[0-9]{1,3}( [0-9]{3})*)?"
      "(, [0-9]{1,3}( [0-9]{3})*(,[0-9])?(/с| в с))?"
      "(, (прошло )?[0-9]+:[0-9]{2}(:[0-9]{2})?)?"
      "(, (осталось|ост\\.) [0-9]+:[0-9]{2}(:[0-9]{2})?)?$");
  const std::vector<std::string> titles = {
      "Импорт таблицы cars",    "Импорт таблицы rbm",        "Импорт таблицы customer",
      "Импорт таблицы drivers", "Импорт таблицы cardrivers", "Импорт таблицы cardriversrbm",
      "Импорт таблицы drivers", "Импорт таблицы journal",    "Импорт таблицы journalrbm",
      "Замена ссылок",          "Импорт страховок",          "Импорт ТО",
      "Запись codes.json",      "Фотографии и документы"};
  for (unsigned short columns : {60, 160}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    Pair pair(17, 25);
    ToolResult t = pair.onTerminal({}, columns, false);
    ASSERT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(t.out, kBanner + pair.log());
    std::vector<std::string> seen(titles.size());
    for (const std::string& line : statusLines(t.err)) {
      EXPECT_LT(columnsOf(line), columns) << line;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
      std::string step = m[2].matched ? m[2].str() : m[3].str();
      ASSERT_FALSE(step.empty()) << line;
      size_t k = std::stoul(step);
      ASSERT_TRUE(k >= 1 && k <= titles.size()) << line;
      if (seen[k - 1].empty()) seen[k - 1] = m[4].str();
    }
    EXPECT_EQ(seen, titles);
  }
}

// A copy whose every row has an environmental class the fleet base does not know: the
// terminal shows five of its warnings and one line that counted the rest in place; the log
// has every one. On a pipe the console is the log.
TEST(TerminalTest, WarningsOfOneKindShortenedOnATerminalOnly) {
  if (!sys::IsPosix()) GTEST_SKIP() << kNoTerminal;
  const std::string warning = "Предупреждение: неизвестное значение комбо ";
  auto unknownClasses = [](Pair& pair) {
    db::Conn conn = db::Conn::Open(pair.old_path, db::Conn::Mode::kReadWrite);
    conn.Exec("UPDATE cars SET eco = 'Z' || id");
  };
  Pair pair(40, 0);
  unknownClasses(pair);
  ToolResult t = pair.onTerminal({"-ni"}, 80, true);
  ASSERT_EQ(t.exit_code, 0) << t.err;
  std::string log_text = pair.log();

  // The cars' copy in the log: every warning, one per row at least.
  std::vector<std::string> logged = splitLines(log_text);
  size_t copy = 0;
  while (copy < logged.size() && logged[copy] != "Импорт таблицы cars") ++copy;
  ASSERT_LT(copy, logged.size()) << log_text;
  size_t run = 0;
  while (logged[copy + 1 + run].rfind(warning, 0) == 0) ++run;
  ASSERT_GE(run, 40u) << log_text;

  // On the screen: the same lines up to the fifth warning, then the count, then the log goes
  // on as it is.
  std::vector<std::string> shown = Screen(t.err, 80);
  size_t at = 0;
  while (at < shown.size() && shown[at] != "Импорт таблицы cars") ++at;
  ASSERT_LT(at + 7, shown.size()) << t.err;
  for (size_t i = 1; i <= 5; ++i) EXPECT_EQ(shown[at + i], logged[copy + i]);
  auto more = static_cast<int64_t>(run) - 5;
  std::string words = more % 10 == 1 && more % 100 != 11 ? " такое же предупреждение"
                      : more % 10 >= 2 && more % 10 <= 4 && (more % 100 < 12 || more % 100 > 14)
                          ? " таких же предупреждения"
                          : " таких же предупреждений";
  EXPECT_EQ(shown[at + 6], "... и ещё " + std::to_string(more) + words);
  EXPECT_EQ(shown[at + 7], logged[copy + 1 + run]);  // "Скопировано записей: 40"
  // Counted in place: one counting line, rewritten for every warning after the sixth.
  size_t from = t.err.find("Импорт таблицы cars");
  size_t to = t.err.find("Скопировано записей", from);
  ASSERT_NE(to, std::string::npos);
  size_t rewrites = 0;
  for (size_t i = from; (i = t.err.find("\x1b[A\r... и ещё ", i)) < to; ++i) ++rewrites;
  EXPECT_EQ(rewrites, run - 6);
  // Every line of the log but warnings is on the screen, in order.
  size_t next = 0;
  for (const std::string& line : logged) {
    if (line.rfind("Предупреждение: ", 0) == 0) continue;
    while (next < shown.size() && shown[next] != line) ++next;
    ASSERT_LT(next, shown.size()) << "not on the screen: " << line;
  }

  // On a pipe: the banner and the log, every warning included.
  Pair piped(40, 0);
  unknownClasses(piped);
  ToolResult p = testing::RunTool(kTool, piped.args({"-ni"}), piped.dir.path());
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.out, kBanner + piped.log());
  EXPECT_EQ(p.out.find("... и ещё "), std::string::npos);
  EXPECT_NE(p.out.find(warning + "Z40\n"), std::string::npos);
}

// A terminal that cannot move its cursor or erase gets plain lines: no status line, no line
// rewritten in place, nothing but text; the run's end still names its page.
TEST(TerminalTest, NoCursorMovementWhereTheTerminalCannot) {
  if (!sys::IsPosix()) GTEST_SKIP() << kNoTerminal;
  for (const std::string term : {"dumb", "", "hp2621"}) {
    SCOPED_TRACE("TERM=" + term);
    Pair pair(30, 10);
    ToolResult t = pair.onTerminal({}, 80, true, term);
    ASSERT_EQ(t.exit_code, 0) << t.err;
    EXPECT_EQ(t.err.find('\x1b'), std::string::npos) << t.err;
    std::string shown = t.err;
    std::erase(shown, '\r');
    EXPECT_NE(shown.find("\nОтчёт о запуске: " + (pair.dir / "motrek-report.html") + "\n"),
              std::string::npos)
        << shown;
    // Every warning of the log is there: none counted on a line rewritten in place.
    EXPECT_EQ(shown.find("... и ещё "), std::string::npos);
  }
}

// Every pass of the dry run has its status line, the photos' image work included.
TEST(TerminalTest, CheckShowsAStatusLineInEveryPass) {
  if (!sys::IsPosix()) GTEST_SKIP() << kNoTerminal;
  Pair pair(17, 25);
  ToolResult t = pair.onTerminal({"-check"}, 160, false);
  ASSERT_EQ(t.exit_code, 0) << t.out;
  std::string all;
  for (const std::string& line : statusLines(t.err)) all += line + "\n";
  for (const char* pass :
       {"Импорт таблицы cars", "Импорт таблицы journalrbm", "Проверка: Страховки из cars",
        "Проверка: ТО из rbm", "Проверка: фотографии и документы"}) {
    EXPECT_NE(all.find(std::string(pass) + ": "), std::string::npos) << pass << "\n" << all;
  }
}

// The figures at the end of a run fit a narrow terminal: no line wraps, no number is split,
// the totals and the run's time are there, and after -i the attachments.
TEST(TerminalTest, EndOfRunFitsANarrowTerminal) {
  if (!sys::IsPosix()) GTEST_SKIP() << kNoTerminal;
  Pair pair(40, 10);
  ToolResult t = pair.onTerminal({"-ni"}, 40, false);
  ASSERT_EQ(t.exit_code, 0) << t.err;
  // The table: from the last status line erased to the prose lines after it, which wrap as
  // text does.
  std::string end = t.err.substr(t.err.rfind("\x1b[K") + 3);
  std::erase(end, '\r');
  end = end.substr(0, end.find("Импорт завершён с замечаниями"));
  for (const std::string& line : splitLines(end)) EXPECT_LT(columnsOf(line), 40u) << line;
  EXPECT_NE(end.find("cars -> cars\n  прочитано 40, записано 40\n"), std::string::npos) << end;
  EXPECT_NE(end.find("\nВсего\n"), std::string::npos) << end;
  EXPECT_NE(end.find("Страховок записано "), std::string::npos) << end;
  EXPECT_NE(end.find("время 0:0"), std::string::npos) << end;

  ToolResult i = pair.onTerminal({"-i"}, 40, false);
  ASSERT_EQ(i.exit_code, 0) << i.err;
  std::string shown = i.err;
  std::erase(shown, '\r');
  EXPECT_NE(shown.find("\x1b[KФотографий перенесено "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Таблица"), std::string::npos) << shown;
}

}  // namespace
}  // namespace motrek
