#include "cmd/motrek/observe/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "cmd/motrek/testing/tool.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek {
namespace {

// A new, empty log file, as the run opens it.
int openLog(const std::string& path) {
  int fd = sys::OpenForWritingNoFollow(path, 0666);
  sys::TruncateDescriptor(fd, 0, path);
  return fd;
}

// Routes the log to a temporary file and the console to a capture; Text() gives both, and
// each test checks that they agree byte for byte.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = openLog(log_path_);
    log_.SetOutput(fd_);
    ::testing::internal::CaptureStdout();
  }
  void TearDown() override { sys::CloseDescriptor(fd_); }
  std::string Text() {
    std::string console = ::testing::internal::GetCapturedStdout();
    std::string file = testing::ReadFile(log_path_);
    EXPECT_EQ(console, file);
    return file;
  }

  testing::TempDir dir_;
  std::string log_path_ = dir_ / "motrek.log";
  int fd_ = -1;
  Log log_;
};

TEST_F(LogTest, LineEndings) {
  log_.Info("Скопировано записей: %d", 5);
  log_.Warning("неизвестное значение комбо %s", "Q");
  log_.Warning("id %s: %v\r\n", "3", std::runtime_error("not a jpeg"));
  log_.Info("Импорт таблицы %s", std::vector<std::string>{"a", "b"});
  EXPECT_EQ(Text(),
            "Скопировано записей: 5\r\n"
            "Предупреждение: неизвестное значение комбо Q\n"
            "Предупреждение: id 3: not a jpeg\r\n"
            "Импорт таблицы [a b]\r\n");
}

TEST_F(LogTest, ErrorWritesItsLineAndEndsTheRun) {
  EXPECT_THROW(log_.Error("Файл %s с кодами соответствия не найден.\r\n", "/x/codes.json"),
               RunEnded);
  EXPECT_THROW(log_.Error("Файл базы данных не существует: %s", "/x/old.db"), RunEnded);
  EXPECT_EQ(Text(),
            "ОШИБКА: Файл /x/codes.json с кодами соответствия не найден.\r\n"
            "ОШИБКА: Файл базы данных не существует: /x/old.db\n");
}

TEST_F(LogTest, ErrKeepsTheErrorTextUnchanged) {
  try {
    log_.Err(sys::Failure("скидка 100% %d %s"));
  } catch (const RunEnded& ended) {
    EXPECT_EQ(ended.code, 1);
  }
  EXPECT_EQ(Text(), "ОШИБКА: скидка 100% %d %s\n");
}

// The log is the record of the run: a console that cannot be written changes nothing in it.
TEST(LogFileTest, GetsEveryLineWhenTheConsoleFails) {
  testing::TempDir dir;
  int fd = openLog(dir / "motrek.log");
  Log log;
  log.SetOutput(fd);
  std::fflush(stdout);
  int unwritable = sys::testing::OpenUnwritable();
  ASSERT_GE(unwritable, 0);
  {
    sys::testing::Redirect console(1, unwritable);
    log.Info("Версия %s", "1.0.0");
    EXPECT_THROW(log.Error("Файл базы данных не существует: %s", "/x/old.db"), RunEnded);
  }
  sys::CloseDescriptor(unwritable);
  sys::CloseDescriptor(fd);
  EXPECT_EQ(testing::ReadFile(dir / "motrek.log"),
            "Версия 1.0.0\r\nОШИБКА: Файл базы данных не существует: /x/old.db\n");
}

// On a terminal a run of warnings of one format shows its first five and a count of the
// rest; the log file has every line, and the lines around the run are shown as they are.
TEST(LogTerminalTest, RunOfWarningsShortenedOnTheConsoleOnly) {
  testing::TempDir dir;
  int reader = -1, writer = -1;
  if (!sys::IsPosix()) GTEST_SKIP() << "a Windows console is no pseudo-terminal to read back";
  ASSERT_TRUE(sys::testing::OpenPseudoTerminal(80, &reader, &writer));
  int fd = openLog(dir / "motrek.log");
  std::fflush(stdout);
  {
    sys::testing::Redirect console(1, writer);
    Log log;
    log.SetOutput(fd);
    log.Info("Импорт таблицы %s", "cars");
    for (int i = 1; i <= 8; ++i)
      log.Warning("неизвестное значение комбо %s", "Z" + std::to_string(i));
    log.Info("Скопировано записей: %d", 8);
  }
  sys::CloseDescriptor(writer);
  sys::CloseDescriptor(fd);
  std::string shown = sys::testing::ReadTerminal(reader);
  std::string warnings, first_five;
  for (int i = 1; i <= 8; ++i) {
    warnings += "Предупреждение: неизвестное значение комбо Z" + std::to_string(i) + "\n";
    if (i == 5) first_five = warnings;
  }
  EXPECT_EQ(testing::ReadFile(dir / "motrek.log"),
            "Импорт таблицы cars\r\n" + warnings + "Скопировано записей: 8\r\n");
  EXPECT_EQ(shown, "Импорт таблицы cars\r\n" + first_five +
                       "... и ещё 1 такое же предупреждение\n"
                       "\x1b[A\r... и ещё 2 таких же предупреждения\x1b[K\n"
                       "\x1b[A\r... и ещё 3 таких же предупреждения\x1b[K\n"
                       "Скопировано записей: 8\r\n");
}

TEST(FatalTest, DateStampedLineOnTheErrorStreamAndExitCode1) {
  // Death tests match extended regular expressions on POSIX systems and googletest's simple
  // ones elsewhere, which know "\\d" but no brackets nor counts.
  const std::string d = sys::IsPosix() ? "[0-9]" : "\\d";
  const std::string stamp =
      "^" + d + d + d + d + "/" + d + d + "/" + d + d + " " + d + d + ":" + d + d + ":" + d + d;
  EXPECT_EXIT(Log().Fatal("ошибка копирования: x"), ::testing::ExitedWithCode(1),
              stamp + " ошибка копирования: x\n$");
}

}  // namespace
}  // namespace motrek
