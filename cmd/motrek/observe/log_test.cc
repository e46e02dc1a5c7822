#include "cmd/motrek/observe/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "cmd/motrek/testing/tool.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

// Routes the log to a temporary file and the console to a capture; Text() gives both, and
// each test checks that they agree byte for byte.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    log_.SetOutput(fd_);
    ::testing::internal::CaptureStdout();
  }
  void TearDown() override { ::close(fd_); }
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
  int fd = ::open((dir / "motrek.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  Log log;
  log.SetOutput(fd);
  std::fflush(stdout);
  int console = ::dup(STDOUT_FILENO);
  int unwritable = ::open("/dev/null", O_RDONLY);
  ::dup2(unwritable, STDOUT_FILENO);
  log.Info("Версия %s", "1.0.0");
  EXPECT_THROW(log.Error("Файл базы данных не существует: %s", "/x/old.db"), RunEnded);
  ::dup2(console, STDOUT_FILENO);
  ::close(console);
  ::close(unwritable);
  ::close(fd);
  EXPECT_EQ(testing::ReadFile(dir / "motrek.log"),
            "Версия 1.0.0\r\nОШИБКА: Файл базы данных не существует: /x/old.db\n");
}

// On a terminal a run of warnings of one format shows its first five and a count of the
// rest; the log file has every line, and the lines around the run are shown as they are.
TEST(LogTerminalTest, RunOfWarningsShortenedOnTheConsoleOnly) {
  testing::TempDir dir;
  int fd = ::open((dir / "motrek.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
  termios raw{};
  ::tcgetattr(slave, &raw);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // the bytes as written, no "\r" added
  ::tcsetattr(slave, TCSANOW, &raw);
  std::fflush(stdout);
  int console = ::dup(STDOUT_FILENO);
  ::dup2(slave, STDOUT_FILENO);
  Log log;
  log.SetOutput(fd);
  log.Info("Импорт таблицы %s", "cars");
  for (int i = 1; i <= 8; ++i)
    log.Warning("неизвестное значение комбо %s", "Z" + std::to_string(i));
  log.Info("Скопировано записей: %d", 8);
  ::dup2(console, STDOUT_FILENO);
  ::close(console);
  ::close(slave);
  ::close(fd);
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
    shown.append(buf, static_cast<size_t>(n));
  ::close(master);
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
  EXPECT_EXIT(Log().Fatal("ошибка копирования: x"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ошибка копирования: x\n$");
}

}  // namespace
}  // namespace motrek
