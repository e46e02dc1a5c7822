#include "cmd/motrek/observe/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

TEST(FatalTest, DateStampedLineOnTheErrorStreamAndExitCode1) {
  EXPECT_EXIT(Log().Fatal("ошибка копирования: x"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ошибка копирования: x\n$");
}

}  // namespace
}  // namespace motrek
