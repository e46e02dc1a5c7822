#include "cmd/motrek/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cmd/motrek/testing/pair.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

using testing::kBanner;
using testing::ModeBitsOf;
using testing::ReadFile;
using testing::RunTool;
using testing::SetModeBitsOf;
using testing::TempDir;
using testing::ToolResult;
using testing::WriteFile;

const std::string kTool = MOTREK_BINARY;

// `text` matched as it is by a regular expression: a path holds "." and, on Windows, "\\".
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string usageOf(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -b\tСоздавать/восстанавливать копию Колеона\n"
         "  -check\n"
         "    \tПроверить импорт, ничего не записывая\n"
         "  -db string\n"
         "    \tПолный путь к файлу базы данных SQLite v4.X.X\n"
         "  -i\tИмпорт только фотографий и документов\n"
         "  -ni\n"
         "    \tИмпорт без фотографий и документов\n"
         "  -o string\n"
         "    \tДиректория программы Колеон\n"
         "  -verify\n"
         "    \tСверить перенесённое со старой БД, ничего не меняя\n";
}

TEST(ParseArgsTest, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string db, o;
    bool b, i, ni;
  };
  const Case cases[] = {
      {{"-db", "x.db"}, "x.db", "", false, false, false},
      {{"--db=x.db", "-o=dir"}, "x.db", "dir", false, false, false},
      {{"-db=", "-b", "--i", "-ni"}, "", "", true, true, true},
      {{"-b=false", "-ni=true"}, "", "", false, false, true},
      {{"-db", "-b"}, "-b", "", false, false, false},  // a text option takes the next argument
      {{"-b", "--"}, "", "", true, false, false},      // "--" ends the options, nothing follows
      {{}, "", "", false, false, false},
  };
  for (const Case& c : cases) {
    ParseResult r = ParseArgs("motrek", c.args);
    ASSERT_FALSE(r.stop) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.options.db, c.db) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.options.o, c.o);
    EXPECT_EQ(r.options.b, c.b);
    EXPECT_EQ(r.options.i, c.i);
    EXPECT_EQ(r.options.ni, c.ni);
    EXPECT_FALSE(r.options.check);
  }
  EXPECT_TRUE(ParseArgs("motrek", {"-check", "-db", "x.db"}).options.check);
  EXPECT_FALSE(ParseArgs("motrek", {"--check=false"}).options.check);
}

TEST(CommandLineTest, UsageAndParserExits) {
  TempDir dir;
  ToolResult none = RunTool(kTool, {}, dir.path());
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, kBanner + "Необходимо указать параметр -db\n");
  EXPECT_EQ(none.err, usageOf(kTool));
  EXPECT_FALSE(std::filesystem::exists(dir / "motrek.log"));

  // The help is the usage text as it is, then what an administrator needs to start: what
  // the tool does, the order of a migration (the dry run, the import with its backup, the
  // report, the verification) and the exit codes.
  for (const char* help : {"-h", "--help", "-help"}) {
    ToolResult h = RunTool(kTool, {"-db", "old.db", help, "-b"}, dir.path());
    EXPECT_EQ(h.exit_code, 0) << help;
    EXPECT_EQ(h.out, kBanner);
    ASSERT_TRUE(h.err.starts_with(usageOf(kTool) + "\n")) << h.err;
    std::string after = h.err.substr(usageOf(kTool).size());
    EXPECT_NE(after.find("Переносит записи, фотографии и документы"), std::string::npos);
    size_t check = after.find(" -check\n");
    size_t import = after.find(" -b\n", check);
    size_t report = after.find("motrek-report.html", import);
    size_t verify = after.find(" -verify\n", report);
    size_t codes = after.find("Коды выхода:\n", verify);
    EXPECT_NE(check, std::string::npos) << after;
    EXPECT_NE(import, std::string::npos) << "-b after -check";
    EXPECT_NE(report, std::string::npos) << "the report after the import";
    EXPECT_NE(verify, std::string::npos) << "-verify after the report";
    ASSERT_NE(codes, std::string::npos) << after;
    for (const char* code : {"\n  0  ", "\n  1  ", "\n  2  "}) {
      EXPECT_NE(after.find(code, codes), std::string::npos) << code;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "motrek.log"));

  // The version alone on the standard output, without the banner, for a script to read;
  // wherever it stands on the command line, nothing is run.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-version"}, {"--version"}, {"-db", "old.db", "-b", "-version"}}) {
    ToolResult v = RunTool(kTool, args, dir.path());
    EXPECT_EQ(v.exit_code, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(v.out, "motrek " MOTREK_VERSION "\n");
    EXPECT_EQ(v.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "motrek.log"));

  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"-db"}, "flag needs an argument: -db\n"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error\n"},
      {{"---db=x"}, "bad flag syntax: ---db=x\n"},
      // An argument left after the options is never ignored: the options after it would be
      // dropped without a word ("-b" here), and the run would go on without its backup.
      {{"-db", "old.db", "-ni", ".", "-b"}, "лишний аргумент: \".\"\n"},
      {{"-db", "old.db", "-b", "rest"}, "лишний аргумент: \"rest\"\n"},
      {{"-b", "-", "-i"}, "лишний аргумент: \"-\"\n"},
      {{"-b", "--", "-i"}, "лишний аргумент: \"-i\"\n"},
      {{"-db", "my", "old.db"}, "лишний аргумент: \"old.db\"\n"},
  };
  WriteFile(dir / "old.db", "");
  for (const auto& [args, message] : bad) {
    ToolResult r = RunTool(kTool, args, dir.path());
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, message + usageOf(kTool));
    EXPECT_EQ(r.out, kBanner);
    EXPECT_FALSE(std::filesystem::exists(dir / "motrek.log")) << "nothing is written";
  }
}

TEST(CommandLineTest, LogFileThatCannotBeMadeIsAFatalReport) {
  TempDir dir;
  ToolResult r = RunTool(kTool, {"-db", dir / "missing/old.db"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_match(
      r.err,
      std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^\n]*motrek.log[^\n]*\n")))
      << r.err;
  EXPECT_EQ(r.out, kBanner);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(CommandLineTest, MissingOldDatabaseEndsTheRunInTheLog) {
  TempDir dir;
  for (auto args : {std::vector<std::string>{"-db", dir / "old.db"},
                    std::vector<std::string>{"--db=" + (dir / "old.db")},
                    std::vector<std::string>{"-db", "./sub/../old.db", "-o", "x"}}) {
    ToolResult r = RunTool(kTool, args, dir.path());
    std::string log =
        "Версия 1.0.0\r\nОШИБКА: Файл базы данных не существует: " + (dir / "old.db") + "\n";
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(ReadFile(dir / "motrek.log"), log);
    EXPECT_EQ(r.out, kBanner + log);
  }
}

TEST(CommandLineTest, ProgramDirectoryIsResolvedAndSearched) {
  TempDir dir;
  WriteFile(dir / "old.db", "");
  std::filesystem::create_directories(dir / "prog/users");
  ToolResult r = RunTool(kTool, {"-db", "old.db", "-o", "prog/../prog"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(dir / "motrek.log"),
            "Версия 1.0.0\r\nОШИБКА: Файл базы данных не существует в директории " +
                (dir / "prog") + "\n");

  // Without -o the directory of the executable itself is searched: the build directory,
  // which holds no "user" or "users", as an installed package's "/usr/bin" does not. The
  // message says to give -o, and the command to run next has the directory to give in
  // place of the executable's.
  std::string own_dir = file::DirPath(sys::RealPath(kTool));
  r = RunTool(kTool, {"-db", "old.db"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(ReadFile(dir / "motrek.log"),
            "Версия 1.0.0\r\nОШИБКА: Файл базы данных не существует в директории " + own_dir +
                "; укажите -o с директорией программы \"Колеон\", в которой есть user/app.db "
                "или users/app.db\n");
  EXPECT_NE(r.err.find(" -o ДИРЕКТОРИЯ_КОЛЕОНА"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(" -o " + sys::ConsoleWord(own_dir)), std::string::npos) << r.err;
}

// "user" wins over "users", and the backup copy lies beside the "app.db" it saves. The
// databases here are empty files or no databases at all, so the runs end at the opening or
// earlier; the backup is made, or refused, before that.
TEST(CommandLineTest, BackupIsMadeOnceAndRestoredAfterwards) {
  TempDir dir;
  WriteFile(dir / "old.db", "");
  std::filesystem::create_directories(dir / "prog/user");
  std::filesystem::create_directories(dir / "prog/users");
  std::string app = dir / "prog/user/app.db";
  WriteFile(app, "saved state");
  SetModeBitsOf(app, 0444);
  WriteFile(dir / "prog/users/app.db", "other");
  // Each run goes on to open the databases, which are not databases, and ends there.
  auto endsAtTheOpening = [&](const ToolResult& r) {
    EXPECT_EQ(r.exit_code, 1);
    std::string log = ReadFile(dir / "motrek.log");
    EXPECT_TRUE(log.ends_with("\r\nИмпорт в " + app + "\r\nОШИБКА: целевая база данных " + app +
                              " (этап «Подготовка») повреждена или это не база данных SQLite: "
                              "замените файл " +
                              app + " его исправной копией (file is not a database)\n"))
        << log;
    EXPECT_EQ(r.out, kBanner + log);
  };

  ToolResult first = RunTool(kTool, {"-db", dir / "old.db", "-o", dir / "prog", "-b"}, dir.path());
  EXPECT_NE(first.out.find("Версия 1.0.0\r\nСоздание резервной копии\r\n"), std::string::npos);
  endsAtTheOpening(first);
  EXPECT_EQ(ReadFile(dir / "prog/user/backup.db"), "saved state");
  EXPECT_FALSE(std::filesystem::exists(dir / "prog/users/backup.db"));
  // Where files carry no mode bits there are none to keep.
  const int read_only = sys::IsPosix() ? 0444 : 0;
  EXPECT_EQ(ModeBitsOf(dir / "prog/user/backup.db"), read_only);

  // "backup.db" is not a database: it is not restored, and "app.db" stays as it was.
  SetModeBitsOf(app, 0644);
  WriteFile(app, "changed by a run");
  WriteFile(app + "-wal", "stale");
  ToolResult refused =
      RunTool(kTool, {"-db", dir / "old.db", "-o", dir / "prog", "-b"}, dir.path());
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(std::regex_search(
      refused.err,
      std::regex("^[0-9/]{10} [0-9:]{8} резервная копия " + literal(dir / "prog/user/backup.db") +
                 " повреждена: file is not a database; база данных " + literal(app) +
                 " оставлена как была\n$")))
      << refused.err;
  EXPECT_EQ(ReadFile(app), "changed by a run");
  EXPECT_EQ(ReadFile(app + "-wal"), "stale");

  // A sound backup made by an earlier version, without the record of the storage: restored,
  // with a warning that the storage was not.
  std::string backup = dir / "prog/user/backup.db";
  std::filesystem::remove(backup);
  std::filesystem::remove(dir / "prog/user/backup-storage.json");
  db::Conn(db::Conn::Open(backup, db::Conn::Mode::kReadWrite)).Exec("CREATE TABLE t (a)");
  SetModeBitsOf(backup, 0444);
  ToolResult second = RunTool(kTool, {"-db", dir / "old.db", "-o", dir / "prog", "-b"}, dir.path());
  EXPECT_NE(second.out.find("Версия 1.0.0\r\nВосстановление из резервной копии\r\n"
                            "Предупреждение: при создании резервной копии " +
                            backup + " состояние хранилища " + (dir / "prog/user/storage") +
                            " не было записано: хранилище не восстановлено\n"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(ReadFile(app), ReadFile(backup));
  EXPECT_FALSE(std::filesystem::exists(app + "-wal"));
  EXPECT_EQ(ModeBitsOf(app), read_only) << "the restored file takes the backup's bits";
  const std::string saved = ReadFile(backup);

  // Without -b the backup is neither read nor written.
  SetModeBitsOf(app, 0644);
  WriteFile(app, "changed again");
  endsAtTheOpening(RunTool(kTool, {"-db", dir / "old.db", "-o", dir / "prog"}, dir.path()));
  EXPECT_EQ(ReadFile(app), "changed again");
  EXPECT_EQ(ReadFile(dir / "prog/user/backup.db"), saved);
}

TEST(CommandLineTest, FailedBackupIsAFatalReport) {
  TempDir dir;
  WriteFile(dir / "old.db", "");
  std::filesystem::create_directories(dir / "prog/user/backup.db");  // a directory: not copyable
  WriteFile(dir / "prog/user/app.db", "x");
  ToolResult r = RunTool(kTool, {"-db", dir / "old.db", "-o", dir / "prog", "-b"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(std::regex_search(
      r.err,
      std::regex("^[0-9/]{10} [0-9:]{8} резервная копия " + literal(dir / "prog/user/backup.db") +
                 " повреждена: это не файл; база данных " + literal(dir / "prog/user/app.db") +
                 " оставлена как была\n$")))
      << r.err;
  EXPECT_EQ(ReadFile(dir / "prog/user/app.db"), "x");
  EXPECT_EQ(ReadFile(dir / "motrek.log"), "Версия 1.0.0\r\nВосстановление из резервной копии\r\n");
}

class CopiedNamesTest : public testing::SamplePairTest {};

// Files copied from the old program's disk, which ignores letter case, keep whatever case
// they had there: "FLEET.DB" is the old database and "fleet.Photo" its photos, not the old
// database opened a second time as its own photo database.
TEST_F(CopiedNamesTest, OldDatabaseAndItsPhotosInAnyLetterCase) {
  ASSERT_NO_FATAL_FAILURE(makePair(2, 3));
  std::filesystem::rename(old_, dir_ / "FLEET.DB");
  std::filesystem::rename(photo_, dir_ / "fleet.Photo");
  ToolResult r = RunTool(kTool, {"-db", dir_ / "FLEET.DB", "-o", prog_}, dir_.path());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Импортировано фотографий: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Импортировано фотографий: 0\r\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace motrek
