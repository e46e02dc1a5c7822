// What stops an import before it writes a record, found by the dry run: directories it
// cannot write, a disk too small, a target that already holds the import or that another
// program is writing, a file that is no old fleet database, a program directory without the
// target. Each is staged, the check names it and exits with 1, and, where a run ends soon
// enough to wait for, the import does fail on it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cmd/motrek/dryrun/space.h"
#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/os.h"
#include "pkg/sys/testing/system.h"

namespace motrek {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(EstimateSpaceTest, AddsWhatEachPartOfTheRunWrites) {
  const struct {
    std::string name;
    SpaceFacts facts;
    int64_t target, old_dir;
  } cases[] = {
      {"records and photos",
       {.old_db_used = 8 * kMiB, .photo_data = 30 * kMiB, .attachments = 64},
       16 * kMiB + 30 * kMiB + 64 * 16384,
       4 * kMiB + kMiB},
      {"records alone (-ni)",
       {.old_db_used = 8 * kMiB, .photo_data = 30 * kMiB, .attachments = 64, .photos = false},
       16 * kMiB,
       5 * kMiB},
      {"photos alone (-i)",
       {.old_db_used = 8 * kMiB, .photo_data = 30 * kMiB, .attachments = 64, .records = false},
       30 * kMiB + 64 * 16384,
       4 * kMiB},
      {"a first backup copies app.db",
       {.old_db_used = kMiB, .target_db = 50 * kMiB, .photos = false, .first_backup = true},
       2 * kMiB + 50 * kMiB,
       4 * kMiB + kMiB / 8},
  };
  for (const auto& c : cases) {
    SpaceNeed need = EstimateSpace(c.facts);
    EXPECT_EQ(need.target, c.target) << c.name;
    EXPECT_EQ(need.old_dir, c.old_dir) << c.name;
  }
}

TEST(SpaceProblemsTest, ComparesEachFileSystemWithAllItMustHold) {
  const SpaceNeed need{.target = 100 * kMiB, .old_dir = 10 * kMiB};
  auto line = [](const std::string& dir, int64_t missing, int64_t needed, int64_t free) {
    return "ОШИБКА: На диске с директорией " + dir + " не хватает " + std::to_string(missing) +
           " МБ для импорта: нужно около " + std::to_string(needed) + " МБ, свободно " +
           std::to_string(free) + " МБ. Освободите место на этом диске и запустите импорт снова";
  };
  const struct {
    std::string name;
    sys::DiskSpace target, old;
    std::vector<std::string> lines;
  } cases[] = {
      {"one disk with room for both", {110 * kMiB, "a"}, {110 * kMiB, "a"}, {}},
      {"one disk short of the two needs added",
       {105 * kMiB, "a"},
       {105 * kMiB, "a"},
       {line("/p/user", 5, 110, 105)}},
      {"a started mebibyte counts as missing",
       {110 * kMiB - 1, "a"},
       {110 * kMiB - 1, "a"},
       {line("/p/user", 1, 110, 109)}},
      {"two disks, each with room for its own", {100 * kMiB, "a"}, {10 * kMiB, "b"}, {}},
      {"two disks, both short",
       {40 * kMiB, "a"},
       {3 * kMiB, "b"},
       {line("/p/user", 60, 100, 40), line("/old", 7, 10, 3)}},
      {"two disks, the old one short", {500 * kMiB, "a"}, {0, "b"}, {line("/old", 10, 10, 0)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpaceProblems(need, "/p/user", c.target, "/old", c.old), c.lines) << c.name;
  }
}

// The application writing the target, as it does while it saves: a write transaction held
// from construction to destruction, where it commits.
class WriteHeld {
 public:
  explicit WriteHeld(const std::string& path)
      : conn_(db::Conn::Open(path, db::Conn::Mode::kReadWrite)) {
    conn_.Exec("BEGIN IMMEDIATE");
    conn_.Exec("CREATE TABLE held (a)");
  }
  WriteHeld(const WriteHeld&) = delete;
  WriteHeld& operator=(const WriteHeld&) = delete;
  ~WriteHeld() {
    conn_.Exec("DROP TABLE held");
    conn_.Exec("COMMIT");
  }

 private:
  db::Conn conn_;
};

class CheckBlockersTest : public testing::SamplePairTest {
 protected:
  ToolResult check(const std::vector<std::string>& more = {}) {
    std::vector<std::string> all = {"-check"};
    all.insert(all.end(), more.begin(), more.end());
    return motrek(all);
  }

  // Runs the tool on the pair without the superuser's rights, which no permission bit holds
  // back: as "nobody" when the tests run as root.
  ToolResult asUser(const std::vector<std::string>& more) {
    testing::TempDir io;
    fs::permissions(sys::FsPath(io.path()), fs::perms::all);
    std::vector<std::string> args = {"-db", old_, "-o", prog_};
    args.insert(args.end(), more.begin(), more.end());
    sys::testing::ChildOptions options;
    options.out = options.err = sys::testing::ChildStream::kFile;
    options.drop_superuser = true;
    // The leak checker of a sanitizer build cannot follow a process that changed its user.
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    sys::testing::Child tool(MOTREK_BINARY, args, io.path(), options);
    int code = tool.Wait();
    return {code, tool.Output(), tool.Errors()};
  }
  // Opens everything under the scratch directory to every user.
  void openToAll() {
    fs::permissions(sys::FsPath(dir_.path()), fs::perms::all);
    for (const auto& e : fs::recursive_directory_iterator(sys::FsPath(dir_.path()))) {
      fs::permissions(e.path(), fs::perms::all);
    }
  }

  const std::string user_ = file::JoinPath(prog_, "user");
  const std::string app_ = file::JoinPath(user_, "app.db");
};

const std::string kStops = "Импорт остановится с ошибкой\n";

// A directory the import cannot write, as its user sees it: the check names it and the
// import, given the same rights, does fail. With every directory writable the same user's
// check finds nothing, so it is the directory that is found, not the user.
TEST_F(CheckBlockersTest, DirectoriesTheImportCannotWrite) {
  if (!sys::testing::ChildLimitsAvailable()) {
    // A read-only attribute would close the file alone, and wine, run by root as here, lets
    // its owner write such a file all the same.
    GTEST_SKIP() << "closes directories by their mode bits to a user without the superuser's "
                    "rights, which Windows has not";
  }
  ASSERT_NO_FATAL_FAILURE(makePair(4, 3));
  ASSERT_NO_FATAL_FAILURE(openToAll());
  ToolResult sound = asUser({"-check"});
  ASSERT_EQ(sound.exit_code, 0) << sound.out << sound.err;
  const struct {
    std::string name, closed, line;
  } cases[] = {
      {"the old directory", dir_.path(),
       "  ОШИБКА: В директорию " + dir_.path() +
           " нельзя записывать (Permission denied): импорт пишет в неё журнал motrek.log, "
           "codes.json и отчёт. Дайте право записи в неё или скопируйте исходную БД с файлом "
           "фотографий в директорию, где оно есть\n"},
      {"the target's directory", user_,
       "  ОШИБКА: В директорию " + user_ +
           " нельзя записывать (Permission denied): импорт ведёт в ней журнал записи в app.db и "
           "резервную копию backup.db. Дайте право записи в неё\n"},
      {"the target database", app_,
       "  ОШИБКА: В файл базы данных " + app_ +
           " нельзя записывать (Permission denied). Дайте право записи в него\n"},
  };
  for (const auto& c : cases) {
    fs::permissions(sys::FsPath(c.closed),
                    fs::perms::others_write | fs::perms::group_write | fs::perms::owner_write,
                    fs::perm_options::remove);
    ToolResult found = asUser({"-check"});
    EXPECT_EQ(found.exit_code, 1) << c.name << "\n" << found.out;
    EXPECT_TRUE(contains(found.out, "Проблемы: 1\n" + c.line)) << c.name << "\n" << found.out;
    EXPECT_TRUE(found.out.ends_with(kStops)) << c.name;
    ToolResult run = asUser({});
    EXPECT_EQ(run.exit_code, 1) << c.name << "\n" << run.out << run.err;
    ASSERT_NO_FATAL_FAILURE(openToAll());
  }
}

// The disk's free space stands in for a full disk: the line says how much is missing.
TEST_F(CheckBlockersTest, DiskTooSmallForTheEstimate) {
  ASSERT_NO_FATAL_FAILURE(makePair(30, 6));
  sys::SetEnv("MOTREK_CHECK_FREE_BYTES", "1048576");
  ToolResult small = check();
  sys::SetEnv("MOTREK_CHECK_FREE_BYTES", "1099511627776");
  ToolResult large = check();
  sys::UnsetEnv("MOTREK_CHECK_FREE_BYTES");
  EXPECT_EQ(small.exit_code, 1) << small.out;
  const std::string prefix =
      "Проблемы: 1\n  ОШИБКА: На диске с директорией " + user_ + " не хватает ";
  ASSERT_TRUE(contains(small.out, prefix)) << small.out;
  const std::string rest = small.out.substr(small.out.find(prefix) + prefix.size());
  const int64_t missing = std::stoll(rest);
  EXPECT_GT(missing, 0) << rest;
  EXPECT_TRUE(contains(rest, " МБ для импорта: нужно около " + std::to_string(missing + 1) +
                                 " МБ, свободно 1 МБ. Освободите место на этом диске"))
      << rest;
  EXPECT_TRUE(small.out.ends_with(kStops));
  EXPECT_EQ(large.exit_code, 0) << large.out;
}

// A target that already holds this old database: the check says what the import would
// refuse it with, in the same words, and the import does refuse it.
TEST_F(CheckBlockersTest, TargetAlreadyHoldingThisImport) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 0));
  ASSERT_EQ(motrek({"-ni"}).exit_code, 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-ni"}, {"-ni", "-b"}}) {
    ToolResult found = check(args);
    EXPECT_EQ(found.exit_code, 1) << found.out;
    ToolResult run = motrek(args);
    ASSERT_EQ(run.exit_code, 1) << run.out;
    // The import's lines, each after the time stamp, are the check's after its indent.
    std::string refusal = run.err.substr(run.err.find("В базу данных "));
    std::string expected = "  ОШИБКА: ";
    for (size_t at = 0; at < refusal.size(); ++at) {
      if (refusal[at] == '\r') continue;
      expected += refusal[at] == '\n' && at + 2 < refusal.size() ? std::string("\n    ")
                                                                 : std::string(1, refusal[at]);
    }
    EXPECT_TRUE(contains(found.out, expected)) << expected << "\n" << found.out;
  }
  // Photos alone (-i) go on with the import the target holds: no repeat.
  EXPECT_FALSE(contains(check({"-i"}).out, "уже импортирована"));
}

// The application writing the target: the import would wait for it and then give up; the
// check says so at once, without waiting.
TEST_F(CheckBlockersTest, TargetHeldByAnotherProgram) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 0));
  ToolResult found;
  {
    // Held for exactly as long as the check runs, then committed.
    WriteHeld held(app_);
    found = check({"-ni"});
  }
  EXPECT_EQ(found.exit_code, 1) << found.out;
  EXPECT_TRUE(contains(found.out, "Проблемы: 1\n  ОШИБКА: База данных " + app_ +
                                      " сейчас открыта на запись другой программой: импорт "
                                      "будет ждать её до 60 с и остановится, если она не "
                                      "освободится. Закройте \"Колеон\" и запустите импорт "
                                      "снова\n"))
      << found.out;
  EXPECT_EQ(check({"-ni"}).exit_code, 0) << "released";
}

// A SQLite file of another program gets one line, not a line per table and column it lacks.
TEST_F(CheckBlockersTest, FileOfAnotherProgram) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  fs::remove(sys::FsPath(old_));
  db::Conn(db::Conn::Open(old_, db::Conn::Mode::kReadWrite))
      .Exec("CREATE TABLE invoices (id, total); CREATE TABLE cars (id, regsig)");
  ToolResult found = check({"-ni"});
  EXPECT_EQ(found.exit_code, 1) << found.out;
  const std::string prefix = "Проблемы: 1\n  ОШИБКА: Исходная БД " + old_ +
                             " не похожа на базу данных \"Тракстан\": в ней нет ";
  ASSERT_TRUE(contains(found.out, prefix)) << found.out;
  EXPECT_TRUE(contains(found.out,
                       " таблиц, которые читает импорт. Укажите в -db файл базы "
                       "данных программы \"Тракстан\"\n"))
      << found.out;
  EXPECT_FALSE(contains(found.out, "нет таблицы")) << found.out;
  EXPECT_FALSE(contains(found.out, "нет столбца")) << found.out;
  ASSERT_EQ(motrek({"-ni"}).exit_code, 1);
}

// A program directory without the target: the paths looked for, and the nearest directory
// that holds one.
TEST_F(CheckBlockersTest, ProgramDirectoryWithoutTheTarget) {
  ASSERT_NO_FATAL_FAILURE(makePair(3, 0));
  const std::string empty = dir_ / "empty";
  fs::create_directory(sys::FsPath(empty));
  testing::TempDir elsewhere;
  const std::string docs = file::JoinPath(prog_, "docs");
  fs::create_directory(sys::FsPath(docs));
  const std::string sep = file::JoinPath("a", "b").substr(1, 1);
  const struct {
    std::string name, given, advice;
  } cases[] = {
      {"its \"user\" directory", user_,
       "; база данных есть в директории " + prog_ + ": укажите -o " + prog_},
      {"a directory inside it", docs,
       "; база данных есть в директории " + prog_ + ": укажите -o " + prog_},
      {"its \"user\" directory, with a separator after it", user_ + sep,
       "; база данных есть в директории " + prog_ + ": укажите -o " + prog_},
      {"the directory above it", dir_.path(),
       "; база данных есть в директории " + prog_ + ": укажите -o " + prog_},
      {"nowhere near", elsewhere.path(),
       "; укажите в -o директорию программы \"Колеон\", в которой есть user/app.db или "
       "users/app.db"},
  };
  for (const auto& c : cases) {
    ToolResult found =
        testing::RunTool(MOTREK_BINARY, {"-db", old_, "-o", c.given, "-check", "-ni"}, empty);
    EXPECT_EQ(found.exit_code, 1) << c.name << "\n" << found.out;
    // The directory as made absolute, without a separator at its end.
    std::string shown = c.given.ends_with(sep) ? c.given.substr(0, c.given.size() - 1) : c.given;
    const std::string line =
        "  ОШИБКА: Файл базы данных не существует в директории " + shown + "\n    искались " +
        file::JoinPath(file::JoinPath(shown, "user"), "app.db") + " и " +
        file::JoinPath(file::JoinPath(shown, "users"), "app.db") + c.advice + "\n";
    EXPECT_TRUE(contains(found.out, line)) << c.name << "\n" << line << found.out;
  }
}

// Every blocker at once, each on its line.
TEST_F(CheckBlockersTest, EveryBlockerAtOnce) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 0));
  ASSERT_EQ(motrek({"-ni"}).exit_code, 0);
  ToolResult found;
  {
    WriteHeld held(app_);
    sys::SetEnv("MOTREK_CHECK_FREE_BYTES", "0");
    found = check({"-ni"});
    sys::UnsetEnv("MOTREK_CHECK_FREE_BYTES");
  }
  EXPECT_EQ(found.exit_code, 1) << found.out;
  EXPECT_TRUE(contains(found.out, "Проблемы: 3\n")) << found.out;
  for (const char* part :
       {"уже импортирована эта же БД", "сейчас открыта на запись", "не хватает "}) {
    EXPECT_TRUE(contains(found.out, part)) << part << "\n" << found.out;
  }
}

}  // namespace
}  // namespace motrek
