// Runs of the built tool that fail part-way: the process ends with status 1, the error line is
// the last thing on the console and in the log, and what was written before it stays.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"

namespace motrek {
namespace {

class ErrPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ToolResult made = testing::MakeSamplePair(kSample, prog_, old_, 3, 0, dir_.path());
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }

  // Runs the tool, which must fail; returns its log, after checking that the console shows
  // the banner and then the same lines, and that both end with one error line.
  std::string failingRun(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-db", old_, "-o", prog_};
    all.insert(all.end(), args.begin(), args.end());
    ToolResult r = RunTool(kTool, all, dir_.path());
    std::string log = ReadFile(dir_ / "motrek.log");
    EXPECT_EQ(r.exit_code, 1) << log;
    EXPECT_EQ(r.out, kBanner + log);
    EXPECT_TRUE(r.err.starts_with("Что дальше: ")) << r.err;
    size_t last = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
    std::string last_line = log.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_TRUE(last_line.starts_with("ОШИБКА: ") && last_line.ends_with("\n")) << log;
    EXPECT_EQ(log.find("ОШИБКА: "), log.size() - last_line.size()) << "one error, the last line";
    return log;
  }

  int64_t count(const std::string& path, const std::string& table) {
    db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadOnly);
    return std::stoll(conn.QueryValue("SELECT COUNT(*) FROM " + table));
  }

  TempDir dir_;
  const std::string old_ = dir_ / "avto.db";
  const std::string prog_ = dir_ / "prog";
  const std::string app_ = file::JoinPath(prog_, "user/app.db");
};

// The copies before the journal's stay; no correspondence file is written.
TEST_F(ErrPathTest, OldTableLackingAColumn) {
  {
    db::Conn old = db::Conn::Open(old_, db::Conn::Mode::kReadWrite);
    old.Exec("ALTER TABLE journal DROP COLUMN cost");
  }
  std::string log = failingRun({"-ni"});
  EXPECT_TRUE(log.ends_with("\r\nИмпорт таблицы journal\r\nОШИБКА: в исходной базе данных " + old_ +
                            " (этап «Импорт таблицы journal») нет столбца cost в таблице journal: "
                            "исходная база — другой версии или не база «Тракстан» (no such "
                            "column: cost)\n"))
      << log;
  EXPECT_EQ(count(app_, "cars"), count(old_, "cars") + count(old_, "rbm"));
  EXPECT_EQ(count(app_, "workers"), count(old_, "drivers"));
  EXPECT_EQ(count(app_, "journal"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "codes.json"));
}

// A full run's records stay when the photo-only run after it cannot read its codes.
TEST_F(ErrPathTest, CorruptCodesFileWithPhotosOnly) {
  ToolResult full = RunTool(kTool, {"-db", old_, "-o", prog_, "-ni"}, dir_.path());
  ASSERT_EQ(full.exit_code, 0) << full.out;
  int64_t cars = count(app_, "cars");
  ASSERT_GT(cars, 0);
  WriteFile(dir_ / "codes.json", "{\n   \"cars\": {\n      \"Ids\": {\"1\": ");
  std::string log = failingRun({"-i"});
  EXPECT_TRUE(log.starts_with("Версия 1.0.0\r\nИсходная БД: " + old_ + "\r\nИмпорт в " + app_ +
                              "\r\nОШИБКА: "))
      << log;
  EXPECT_EQ(count(app_, "cars"), cars);
  EXPECT_EQ(count(app_, "storage"), 0);
}

// The records and the correspondence of the import stay when the photo database beside the
// old one turns out not to be a database.
TEST_F(ErrPathTest, PhotoDatabaseThatIsNotADatabase) {
  WriteFile(dir_ / "avto.photo", std::string(4096, 'x'));
  std::string log = failingRun({});
  EXPECT_TRUE(log.ends_with(
      "\r\nСохраняем соответствие кодов в codes.json\r\n"
      "Переносим фотографии и документы\r\n"
      "ОШИБКА: база данных " +
      dir_ / "avto.photo" + " повреждена или это не база данных SQLite: замените файл " +
      dir_ / "avto.photo" + " его исправной копией (file is not a database)\n"))
      << log;
  EXPECT_EQ(count(app_, "cars"), count(old_, "cars") + count(old_, "rbm"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "codes.json"));
  EXPECT_EQ(count(app_, "storage"), 0);
}

}  // namespace
}  // namespace motrek
