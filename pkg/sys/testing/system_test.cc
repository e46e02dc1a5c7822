// The background child the tool's tests watch, interrupt, kill or limit, run on the test
// program of RunProcess.
#include "pkg/sys/testing/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "pkg/sys/error.h"

namespace sys::testing {
namespace {

std::string childProgram() {
  return JoinPath(Utf8Path(FsPath(ExecutablePath()).parent_path()),
                  IsPosix() ? "sys_test_child" : "sys_test_child.exe");
}

class ChildTest : public ::testing::Test {
 protected:
  ChildTest() : dir_(MakeTempDir("motrek-child-test-")) {}
  ~ChildTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(FsPath(dir_), ignored);
  }

  std::string dir_;
};

// Arguments reach the program as they were given, whatever they hold; its outputs, its
// working directory and its exit code come back.
TEST_F(ChildTest, RunProcessPassesArgumentsUnchanged) {
  std::string child = childProgram();
  const std::vector<std::string> args = {
      "3",
      "plain",
      "two words",
      "",
      "say \"hi\"",
      "C:\\Program Files\\Колеон\\",
      "\\\\server\\share\\a\\\"b",
      "tab\there",
      "-db=D:\\Тракстан\\fleet.db",
  };
  std::string cwd = JoinPath(dir_, "Рабочий каталог");
  ASSERT_TRUE(MakeDir(cwd));
  ProcessResult r = RunProcess(child, args, cwd);
  EXPECT_EQ(r.exit_code, 3);
  std::string expected;
  for (size_t i = 1; i < args.size(); ++i) expected += args[i] + "\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(FsPath(r.err), FsPath(cwd));

  EXPECT_EQ(RunProcess(child, {}).exit_code, 0);
  EXPECT_THROW(RunProcess(JoinPath(dir_, "нет"), {}), Failure);
}

// The outputs in files, read as the program left them; the exit code; the variables given,
// one of them replacing this process's own value rather than standing beside it.
TEST_F(ChildTest, OutputsExitCodeAndEnvironment) {
  SetEnv("MOTREK_CHILD_OLD", "old");
  ChildOptions options;
  options.out = ChildStream::kFile;
  options.err = ChildStream::kFile;
  options.env = {{"MOTREK_CHILD_OLD", "new"}, {"MOTREK_CHILD_NEW", "a=b c"}};
  Child child(childProgram(), {"5", "plain", "$MOTREK_CHILD_OLD", "$MOTREK_CHILD_NEW"}, dir_,
              options);
  EXPECT_EQ(child.Wait(), 5);
  EXPECT_TRUE(child.Ended());
  EXPECT_EQ(child.EndingSignal(), 0);
  EXPECT_EQ(child.Output(), "plain\nnew\na=b c\n");
  EXPECT_EQ(FsPath(child.Errors()), FsPath(dir_));
  UnsetEnv("MOTREK_CHILD_OLD");
}

// Streams that are not files read as nothing, and a program with no output at all still runs
// to its end. Its writes into a pipe with no reader fail, and on POSIX systems raise SIGPIPE,
// at its default whatever this process does with it, which ends a program that does not
// ignore it, as this one does not.
TEST_F(ChildTest, StreamsThatAreNoFiles) {
  const struct {
    ChildStream stream;
    int exit_code;
    int signal;
  } cases[] = {
      {ChildStream::kNull, 7, 0},
      {ChildStream::kClosed, 7, 0},
      {ChildStream::kReaderGone, IsPosix() ? -1 : 7, IsPosix() ? 13 : 0},
  };
  for (const auto& c : cases) {
    ChildOptions options;
    options.out = c.stream;
    options.err = c.stream;
    Child child(childProgram(), {"7", "line"}, dir_, options);
    EXPECT_EQ(child.Wait(), c.exit_code) << static_cast<int>(c.stream);
    EXPECT_EQ(child.EndingSignal(), c.signal) << static_cast<int>(c.stream);
    EXPECT_EQ(child.Output(), "");
    EXPECT_EQ(child.Errors(), "");
  }
}

// A kill ends the program at once, told apart from any exit code it could give: -1, and on
// POSIX systems SIGKILL (9) as the signal that ended it.
TEST_F(ChildTest, KilledProgramEndsWithMinusOne) {
  ChildOptions options;
  options.out = ChildStream::kFile;
  Child child(childProgram(), {"wait", "ready"}, dir_, options);
  bool acted = ActWhenOutputHolds(
      child, "ready\n", [] { return true; }, [&] { child.Kill(); });
  EXPECT_TRUE(acted);
  EXPECT_EQ(child.Wait(), -1);
  EXPECT_EQ(child.EndingSignal(), IsPosix() ? 9 : 0);
  EXPECT_FALSE(child.Signal("SIGTERM")) << "a signal to a program that has ended";
}

// What a system cannot apply is refused before anything starts, never silently left out.
TEST_F(ChildTest, WhatTheSystemCannotApplyIsRefused) {
  ChildOptions unknown;
  unknown.ignored_signals = {"SIGNOTHING"};
  EXPECT_THROW(Child(childProgram(), {"0"}, dir_, unknown), Failure);
  if (ChildLimitsAvailable()) return;
  ChildOptions limited;
  limited.file_size_limit = 4096;
  EXPECT_THROW(Child(childProgram(), {"0"}, dir_, limited), Failure);
  ChildOptions ignoring;
  ignoring.ignored_signals = {"SIGINT"};
  EXPECT_THROW(Child(childProgram(), {"0"}, dir_, ignoring), Failure);
}

// A POSIX signal the program starts with ignored stays ignored; one at its default ends it.
TEST_F(ChildTest, IgnoredSignalStaysIgnored) {
  if (!ChildLimitsAvailable()) GTEST_SKIP() << "no POSIX signals on this system";
  for (bool ignored : {false, true}) {
    ChildOptions options;
    options.out = ChildStream::kFile;
    if (ignored) options.ignored_signals = {"SIGTERM"};
    Child child(childProgram(), {"wait", "ready"}, dir_, options);
    while (child.Output().find("ready\n") == std::string::npos && !child.Ended()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(child.Signal("SIGTERM")) << ignored;
    if (ignored) {
      // A signal at its default would have ended it by now; the kill ends its wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(child.Ended()) << "ended by signal " << child.EndingSignal();
      child.Kill();
    }
    EXPECT_EQ(child.Wait(), -1);
    EXPECT_EQ(child.EndingSignal(), ignored ? 9 : 15) << ignored;
  }
}

}  // namespace
}  // namespace sys::testing
