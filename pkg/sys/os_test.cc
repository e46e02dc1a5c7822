#include "pkg/sys/os.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "pkg/sys/error.h"

namespace sys {
namespace {

class OsTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("os_test"); }
  void TearDown() override { std::filesystem::remove_all(FsPath(dir_)); }

  std::string path(std::string_view name) const { return JoinPath(dir_, name); }
  static void writeFile(const std::string& path, std::string_view data) {
    File file(path, File::Mode::kCreate);
    file.WriteAll(data);
    file.Close();
  }
  static std::string readFile(const std::string& path) {
    return File(path, File::Mode::kRead).ReadAll();
  }
  std::string failure(const std::function<void()>& op) {
    try {
      op();
    } catch (const Failure& e) {
      return e.what();
    }
    return "no failure";
  }

  std::string dir_;
};

// The same paths on both systems: each row says what POSIX and what Windows make of it.
TEST(Paths, AbsoluteAndJoined) {
  struct Case {
    std::string_view path;
    bool posix_absolute;
    bool windows_absolute;
  };
  const Case absolute[] = {
      {"/srv/fleet.db", true, false},  // on Windows: the root of the working drive
      {"fleet.db", false, false},
      {"", false, false},
      {"./fleet.db", false, false},
      {"C:\\Fleet\\fleet.db", false, true},
      {"c:/Fleet/fleet.db", false, true},
      {"Z:\\", false, true},
      {"C:fleet.db", false, false},  // relative to drive C's working directory
      {"C:", false, false},
      {"\\\\server\\share\\fleet.db", false, true},
      {"//server/share/fleet.db", true, true},
      {"\\fleet.db", false, false},
      {"1:\\fleet.db", false, false},
      {"Д:\\fleet.db", false, false},
  };
  for (const Case& c : absolute) {
    EXPECT_EQ(IsAbsolutePath(c.path), IsPosix() ? c.posix_absolute : c.windows_absolute)
        << "path \"" << c.path << "\"";
  }

  struct Join {
    std::string_view dir, name, posix, windows;
  };
  const Join joins[] = {
      {"storage", "1", "storage/1", "storage\\1"},
      {"storage/", "1", "storage/1", "storage/1"},
      {"C:\\Автопарк\\Хранилище", "5.unit", "C:\\Автопарк\\Хранилище/5.unit",
       "C:\\Автопарк\\Хранилище\\5.unit"},
      {"C:\\", "fleet.db", "C:\\/fleet.db", "C:\\fleet.db"},
      {"C:", "fleet.db", "C:/fleet.db", "C:fleet.db"},
      {"\\\\server\\share", "fleet.db", "\\\\server\\share/fleet.db",
       "\\\\server\\share\\fleet.db"},
      {"/", "srv", "/srv", "/srv"},
      {"", "fleet.db", "fleet.db", "fleet.db"},
  };
  for (const Join& j : joins) {
    EXPECT_EQ(JoinPath(j.dir, j.name), IsPosix() ? j.posix : j.windows)
        << "dir \"" << j.dir << "\" name \"" << j.name << "\"";
  }

  struct Root {
    std::string_view path;
    size_t posix, windows;
  };
  const Root roots[] = {
      {"/srv/fleet.db", 1, 1},
      {"fleet.db", 0, 0},
      {"", 0, 0},
      {"C:\\Fleet\\fleet.db", 0, 3},
      {"c:/Fleet", 0, 3},
      {"C:fleet.db", 0, 2},
      {"C:", 0, 2},
      {"\\\\server\\share\\Автопарк\\fleet.db", 0, 15},
      {"\\\\server\\share", 0, 14},
      {"//server/share/x", 1, 15},
      {"\\fleet.db", 0, 1},
  };
  for (const Root& r : roots) {
    EXPECT_EQ(RootLength(r.path), IsPosix() ? r.posix : r.windows) << "path \"" << r.path << "\"";
  }

  EXPECT_EQ(PathSeparator(), IsPosix() ? '/' : '\\');
  EXPECT_TRUE(IsPathSeparator('/'));
  EXPECT_EQ(IsPathSeparator('\\'), !IsPosix());
  EXPECT_FALSE(IsPathSeparator(':'));
}

// Bytes that text mode would change ("\n" to "\r\n" on Windows, Ctrl-Z ending a read) pass
// unchanged, through a directory whose name is Cyrillic.
TEST_F(OsTest, FilesAreBinaryUnderCyrillicNames) {
  std::string sub = path("Автопарк Ёлки");
  EXPECT_TRUE(MakeDir(sub));
  EXPECT_FALSE(MakeDir(sub));  // something lies there already
  EXPECT_TRUE(PathExists(sub));
  std::string name = JoinPath(sub, "единицы.txt");
  EXPECT_FALSE(PathExists(name));

  const std::string data(
      "1\n2\r\n\x1A"
      "3\0\xFF"
      "end",
      12);
  File out(name, File::Mode::kCreate);
  out.WriteAll(data);
  out.Sync();
  EXPECT_EQ(out.Size(), 12);
  out.Close();
  EXPECT_TRUE(PathExists(name));
  EXPECT_EQ(std::filesystem::file_size(FsPath(name)), 12u);

  File append(name, File::Mode::kAppend);
  EXPECT_EQ(append.Size(), 12);
  append.WriteAll("\n");
  append.Close();

  File in(name, File::Mode::kRead);
  EXPECT_EQ(in.ReadAll(), data + "\n");
  in.Close();

  // Creating again empties it.
  File again(name, File::Mode::kCreate);
  again.Close();
  File empty(name, File::Mode::kRead);
  EXPECT_EQ(empty.ReadAll(), "");

  // The names are what std::filesystem sees too.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(FsPath(sub))) {
    found = found || Utf8Path(entry.path().filename()) == "единицы.txt";
  }
  EXPECT_TRUE(found);
}

// An open file does not stop others from renaming it away, putting a new file in its place or
// removing it. (Renaming a file over one that is open is refused by Windows whatever the
// sharing.)
TEST_F(OsTest, OpenFileCanBeMovedAsideAndReplaced) {
  std::string name = path("units.txt");
  std::string next = path("units.new");
  std::string old = path("units.old");
  File(name, File::Mode::kCreate).WriteAll("old");
  File(next, File::Mode::kCreate).WriteAll("new");
  File reader(name, File::Mode::kRead);
  std::filesystem::rename(FsPath(name), FsPath(old));
  std::filesystem::rename(FsPath(next), FsPath(name));
  EXPECT_EQ(reader.ReadAll(), "old");
  EXPECT_EQ(File(name, File::Mode::kRead).ReadAll(), "new");
  File writer(name, File::Mode::kAppend);
  EXPECT_TRUE(std::filesystem::remove(FsPath(name)));
  EXPECT_TRUE(std::filesystem::remove(FsPath(old)));
}

// Failures name the operation and the file, with the same text on both systems.
TEST_F(OsTest, FailuresNameOperationAndFile) {
  std::string missing = path("missing");
  std::string nested = JoinPath(missing, "d");
  const std::string no_such = ": No such file or directory";
  EXPECT_EQ(failure([&] { File(missing, File::Mode::kRead); }), "open " + missing + no_such);
  EXPECT_EQ(failure([&] { File(missing, File::Mode::kAppend); }), "open " + missing + no_such);
  EXPECT_EQ(failure([&] { File(nested, File::Mode::kCreate); }), "open " + nested + no_such);
  EXPECT_EQ(failure([&] { MakeDir(nested); }), "mkdir " + nested + no_such);
  EXPECT_EQ(failure([&] { SyncPath(missing); }), "open " + missing + no_such);

  EXPECT_EQ(failure([&] { File(dir_, File::Mode::kRead).ReadAll(); }),
            "read " + dir_ + ": Is a directory");
  EXPECT_EQ(failure([&] { File(dir_, File::Mode::kCreate); }), "open " + dir_ + ": Is a directory");
}

// The free space and the file system of a directory and of a file in it, and whether they
// can be written; the probe leaves nothing behind in the directory.
TEST_F(OsTest, SpaceAndWritabilityOfAPath) {
  std::string name = path("f");
  writeFile(name, "x");
  DiskSpace dir_space = SpaceAt(dir_);
  EXPECT_GT(dir_space.free, 0);
  EXPECT_FALSE(dir_space.volume.empty());
  EXPECT_EQ(SpaceAt(name).volume, dir_space.volume);
  std::string missing = path("missing");
  EXPECT_EQ(failure([&] { SpaceAt(missing); }),
            "statvfs " + missing + ": No such file or directory");

  EXPECT_EQ(WhyNotWritable(dir_), "");
  EXPECT_EQ(WhyNotWritable(name), "");
  EXPECT_EQ(WhyNotWritable(missing), "No such file or directory");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(FsPath(dir_))) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// Files and directories alike; a directory is skipped where the system cannot force one.
TEST_F(OsTest, SyncPathTakesFilesAndDirectories) {
  std::string name = path("f");
  File(name, File::Mode::kCreate).WriteAll("x");
  EXPECT_NO_THROW(SyncPath(name));
  EXPECT_NO_THROW(SyncPath(dir_));
}

TEST_F(OsTest, TempDirsAreNewAndEmpty) {
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    std::string made = MakeTempDir("os_test");
    EXPECT_TRUE(std::filesystem::is_empty(FsPath(made)));
    EXPECT_TRUE(IsAbsolutePath(made)) << made;
    EXPECT_TRUE(seen.insert(made).second) << made;
    std::filesystem::remove(FsPath(made));
  }
}

// A relative path is taken against the working directory; an absolute one stays where it
// points.
TEST_F(OsTest, AbsolutePaths) {
  std::string here = AbsolutePath("база.db");
  EXPECT_TRUE(IsAbsolutePath(here)) << here;
  EXPECT_EQ(Utf8Path(FsPath(here).filename()), "база.db");
  EXPECT_EQ(FsPath(here).parent_path(), std::filesystem::current_path());
  std::string there = path("Автопарк");
  EXPECT_EQ(AbsolutePath(there), there);
  EXPECT_TRUE(IsAbsolutePath(AbsolutePath("")));
}

// One process at a time holds a directory; the one that holds it may ask again, by any name.
// The other process is this test run anew, as death tests run: it finds the directory
// through the environment and skips the steps that are this one's own.
// The free space is the file system's figure for an ordinary writer, as the standard library
// reads it too (both taken at nearly the same moment on a shared disk: they agree within what
// a busy machine writes meanwhile); a directory that does not exist has none to tell.
TEST_F(OsTest, FreeSpaceIsTheOrdinaryWritersFigure) {
  uint64_t free = static_cast<uint64_t>(SpaceAt(dir_).free);
  uint64_t standard = std::filesystem::space(FsPath(dir_)).available;
  uint64_t apart = free > standard ? free - standard : standard - free;
  EXPECT_LT(apart, uint64_t{256} << 20) << free << " " << standard;
}

TEST(Process, DirectoryLockKeepsOtherProcessesOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* given = std::getenv("MOTREK_OS_TEST_LOCK");
  const bool first = given == nullptr;
  std::string dir = first ? JoinPath(MakeTempDir("os_test"), "Fleet") : given;
  if (first) {
    ASSERT_TRUE(MakeDir(dir));
    SetEnv("MOTREK_OS_TEST_LOCK", dir);
  }
  EXPECT_EXIT(std::exit(LockDirectory(dir) ? 0 : 1), testing::ExitedWithCode(0), "");
  if (first) {
    ASSERT_TRUE(LockDirectory(dir));
    EXPECT_TRUE(LockDirectory(dir + "/"));
  }
  EXPECT_EXIT(std::exit(LockDirectory(dir) ? 0 : 1), testing::ExitedWithCode(1), "");
  if (first) {
    UnsetEnv("MOTREK_OS_TEST_LOCK");
    std::string missing = JoinPath(dir, "нет");
    try {
      LockDirectory(missing);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& e) {
      EXPECT_EQ(std::string(e.what()), "open " + missing + ": No such file or directory");
    }
    // Held to the end of the process: where the lock is a file, it cannot go before.
    std::error_code ec;
    std::filesystem::remove_all(FsPath(dir).parent_path(), ec);
  }
}

// Names given to the C library as narrow strings are UTF-8 on every system: on Windows the
// manifest makes UTF-8 the process's code page (the libraries open files by narrow names).
TEST_F(OsTest, NarrowNamesAreUtf8) {
  std::string name = path("Колеон.txt");
  std::FILE* f = std::fopen(name.c_str(), "wb");
  ASSERT_NE(f, nullptr) << name;
  std::fclose(f);
  EXPECT_TRUE(std::filesystem::exists(FsPath(name))) << name;
}

// A file opened for writing without following links keeps its content and is written
// through the returned descriptor; a link at its name is refused.
TEST_F(OsTest, WritingWithoutFollowingLinks) {
  std::string log = path("motrek.log");
  writeFile(log, "old\n");
  int fd = OpenForWritingNoFollow(log, 0644);
  EXPECT_EQ(::write(fd, "n\n", 2), 2);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_EQ(readFile(log), "n\nd\n");

  File(log, File::Mode::kCreateNoFollow).WriteAll("new\r\n");
  EXPECT_EQ(readFile(log), "new\r\n");

  std::error_code ec;
  std::filesystem::create_symlink(FsPath(log), FsPath(path("link")), ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_THROW(OpenForWritingNoFollow(path("link"), 0644), Failure);
  EXPECT_THROW(File(path("link"), File::Mode::kCreateNoFollow), Failure);
  EXPECT_EQ(readFile(log), "new\r\n");
}

// An interruption is recorded by its name and forgotten on request; the process goes on.
TEST(Process, InterruptionsAreRecorded) {
  CatchInterrupts();
  EXPECT_EQ(InterruptSignal(), "");
  RaiseInterrupt("SIGINT");
  EXPECT_EQ(InterruptSignal(), "SIGINT");
  ForgetInterrupt();
  EXPECT_EQ(InterruptSignal(), "");
  // Ctrl-Break has a name of its own on Windows, the closing of the console window is the
  // hang-up of a terminal.
  const char* other = IsPosix() ? "SIGTERM" : "SIGBREAK";
  CatchInterrupts();
  RaiseInterrupt(other);
  EXPECT_EQ(InterruptSignal(), other);
  ForgetInterrupt();
  CatchInterrupts();
  RaiseInterrupt("SIGHUP");
  EXPECT_EQ(InterruptSignal(), "SIGHUP");
  ForgetInterrupt();
}

// A second interruption of the same kind ends the process; one ExitOnInterrupt answers
// writes its line and ends it with the code given.
TEST(Process, InterruptionsThatEndTheProcess) {
  if (!IsPosix()) GTEST_SKIP() << "console control events come from a console, which tests lack";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CatchInterrupts();
        RaiseInterrupt("SIGINT");
        RaiseInterrupt("SIGINT");
        std::exit(0);
      },
      [](int status) { return status != 0; }, "");  // ended by the signal, not by exit(0)
  EXPECT_EXIT(
      {
        ExitOnInterrupt([](std::string_view name) { return "прервано " + std::string(name); }, 3);
        RaiseInterrupt("SIGTERM");
        std::exit(0);
      },
      testing::ExitedWithCode(3), "");
}

// A command the tool shows is typed or pasted at the system's own console: each word must
// reach the program as it stands.
TEST(Process, ConsoleWordsQuotedForTheSystemsConsole) {
  const struct {
    const char* arg;
    const char* posix;
    const char* windows;
  } cases[] = {
      {"/srv/fleet/avto.db", "/srv/fleet/avto.db", "/srv/fleet/avto.db"},
      {"C:\\Колеон\\avto.db", "'C:\\Колеон\\avto.db'", "C:\\Колеон\\avto.db"},
      {"C:\\Program Files\\Колеон\\", "'C:\\Program Files\\Колеон\\'",
       "\"C:\\Program Files\\Колеон\\\\\""},
      {"\\\\server\\c$\\fleet", "'\\\\server\\c$\\fleet'", "\"\\\\server\\c$\\fleet\""},
      {"/home/o'neil/a&b", "'/home/o'\\''neil/a&b'", "\"/home/o'neil/a&b\""},
      {"", "''", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConsoleWord(c.arg), IsPosix() ? c.posix : c.windows) << c.arg;
  }
}

TEST(Process, ExecutablePathIsThisTest) {
  std::string exe = ExecutablePath();
  EXPECT_TRUE(IsAbsolutePath(exe)) << exe;
  std::string name = Utf8Path(FsPath(exe).filename());
  EXPECT_EQ(name, IsPosix() ? "sys_test" : "sys_test.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(FsPath(exe))) << exe;
}

TEST(Process, Environment) {
  SetEnv("MOTREK_OS_TEST", "значение 1");
  ASSERT_NE(std::getenv("MOTREK_OS_TEST"), nullptr);
  if (IsPosix()) {
    // Windows hands the narrow environment over in the ANSI code page.
    EXPECT_STREQ(std::getenv("MOTREK_OS_TEST"), "значение 1");
  }
  SetEnv("MOTREK_OS_TEST", "2");
  EXPECT_STREQ(std::getenv("MOTREK_OS_TEST"), "2");
  UnsetEnv("MOTREK_OS_TEST");
  EXPECT_EQ(std::getenv("MOTREK_OS_TEST"), nullptr);
}

TEST(Process, CreationMaskOnlyWhereModeBitsAre) {
  if (!IsPosix()) {
    EXPECT_EQ(CreationMask(), 0);
    GTEST_SKIP() << "files carry no POSIX mode bits here";
  }
  int mask = CreationMask();
  EXPECT_EQ(mask & ~0777, 0);
  EXPECT_EQ(CreationMask(), mask);  // reading it leaves it as it was
}

}  // namespace
}  // namespace sys
