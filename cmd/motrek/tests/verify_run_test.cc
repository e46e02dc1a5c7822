// The verification (-verify) of the built tool after an import of sample data: a clean
// import verifies and stays as it was, byte for byte; each damage made after it is named.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "cmd/motrek/verify/verify.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/format.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// Every file under `root` with its content, by its path relative to `root` with "/" between
// the parts on every system ("old/motrek-verify.json").
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(sys::FsPath(root))) {
    if (!entry.is_regular_file()) continue;
    std::u8string name = entry.path().lexically_relative(sys::FsPath(root)).generic_u8string();
    out[std::string(name.begin(), name.end())] = ReadFile(sys::Utf8Path(entry.path()));
  }
  return out;
}

std::string lastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

int64_t value(db::Conn& conn, const std::string& sql) { return std::stoll(conn.QueryValue(sql)); }

// Flips `n` bytes of the file at `path` from `offset` on.
void flip(const std::string& path, int64_t offset, int n) {
  std::string bytes = ReadFile(path);
  for (int i = 0; i < n; ++i) bytes[static_cast<size_t>(offset + i)] ^= 0x5a;
  testing::WriteFile(path, bytes);
}

// The file of the storage row `id` and where its bytes begin.
std::pair<std::string, int64_t> placeOf(db::Conn& conn, const std::string& storage, int64_t id) {
  db::Rows rows = conn.Query("SELECT unit, offset FROM storage WHERE id = ?", {id});
  rows.Next();
  int64_t unit = rows.Int(0);
  int64_t n = unit > 0 ? unit : id;
  fs::path file = sys::FsPath(storage) / std::to_string(n / 1000 + 1) /
                  (unit > 0 ? std::to_string(unit) + ".unit" : std::to_string(id));
  return {sys::Utf8Path(file), rows.Int(1)};
}

// A target that held rows before: a first old database imported into it, then a second one
// with -b, whose backup is the target with the first one's rows.
class VerifyRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string prog = *dir_ / "clean/prog", first = *dir_ / "first/fleet.db";
    std::string old = *dir_ / "clean/old/fleet.db";
    ASSERT_EQ(testing::MakeSamplePair(kSample, prog, first, 4, 8, dir_->path()).exit_code, 0);
    ASSERT_EQ(RunTool(kSample, {"old", old, "--vehicles", "12", "--photos", "30"}, dir_->path())
                  .exit_code,
              0);
    // Records only: the attachments without an owner are alike in every sample, and the
    // transfer passes over one whose like the target already holds.
    ToolResult earlier = RunTool(kTool, {"-db", first, "-o", prog, "-ni"}, dir_->path());
    ASSERT_EQ(earlier.exit_code, 0) << earlier.out << earlier.err;
    ToolResult import = RunTool(kTool, {"-db", old, "-o", prog, "-b"}, dir_->path());
    ASSERT_EQ(import.exit_code, 0) << import.out << import.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // A copy of the imported sample under `name`: its program and old directories.
  struct Copy {
    std::string prog{}, old_db{}, app_db{}, backup_db{}, storage{};
  };
  Copy copy(const std::string& name) {
    fs::copy(sys::FsPath(*dir_ / "clean"), sys::FsPath(*dir_ / name), fs::copy_options::recursive);
    Copy c{.prog = *dir_ / (name + "/prog"), .old_db = *dir_ / (name + "/old/fleet.db")};
    c.app_db = c.prog + "/user/app.db";
    c.backup_db = c.prog + "/user/backup.db";
    c.storage = c.prog + "/user/storage";
    return c;
  }
  ToolResult verify(const Copy& c) {
    return RunTool(kTool, {"-db", c.old_db, "-o", c.prog, "-verify"}, dir_->path());
  }

  static TempDir* dir_;
};

TempDir* VerifyRun::dir_ = nullptr;

TEST_F(VerifyRun, CleanImportVerifiesAndChangesNothing) {
  Copy c = copy("verified");
  std::map<std::string, std::string> before = contents(*dir_ / "verified");
  ToolResult run = verify(c);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(lastLine(run.out), "Проверка переноса: расхождений нет") << run.out;
  for (const char* line :
       {"cars -> cars: сверено 12 из 12\n", "journal -> journal: сверено ", "cars_ph: сверено ",
        "storage: сверено ", "app.db до импорта: сверено "}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  std::map<std::string, std::string> after = contents(*dir_ / "verified");
  std::string report = after.at("old/motrek-verify.json");
  EXPECT_TRUE(after.count("old/motrek-verify.html"));
  after.erase("old/motrek-verify.json");
  after.erase("old/motrek-verify.html");
  EXPECT_TRUE(before == after) << "a file changed";
  nlohmann::json json = nlohmann::json::parse(report);
  EXPECT_EQ(json.at("clean"), true);
  EXPECT_EQ(json.at("differences").size(), 0u);
  // The same verification in this process, as a test that recovers a state calls it.
  verify::Findings findings = verify::VerifyImport({.old_db = c.old_db, .program_dir = c.prog});
  EXPECT_EQ(findings.count(), 0);
  for (const verify::Difference& d : findings.differences()) ADD_FAILURE() << DifferenceLine(d);
  EXPECT_GT(findings.tallies().size(), 10u);
}

struct Damage {
  const char* name;
  const char* code;  // the JSON's code of the difference
  // Damages the copy and returns a text the line naming the damage holds.
  std::function<std::string(db::Conn& app, db::Conn& backup, const std::string& storage)> make;
};

// The last vehicle, journal row or storage row of the import: above every id the backup has.
int64_t lastOf(db::Conn& app, const std::string& table, const std::string& where = "1") {
  return value(app, "SELECT max(id) FROM " + table + " WHERE " + where);
}

const Damage kDamages[] = {
    {"converted value of a vehicle", "value",
     [](db::Conn& app, db::Conn&, const std::string&) {
       int64_t car = lastOf(app, "cars");
       app.Exec("UPDATE cars SET passdate = '19000101', invalid = 1 - invalid WHERE id = ?", {car});
       return sys::Sprintf("-> cars id %d: passdate: ", car);
     }},
    {"deleted journal row", "missing_row",
     [](db::Conn& app, db::Conn&, const std::string&) {
       int64_t row = lastOf(app, "journal") - 7;
       app.Exec("DELETE FROM journal WHERE id = ?", {row});
       return sys::Sprintf("-> journal id %d: строка: ", row);
     }},
    {"journal row linked to another vehicle", "value",
     [](db::Conn& app, db::Conn&, const std::string&) {
       int64_t row = lastOf(app, "journal") - 3;
       app.Exec(
           "UPDATE journal SET car = (SELECT min(id) FROM cars WHERE id != journal.car) WHERE id "
           "= ?",
           {row});
       return sys::Sprintf("-> journal id %d: car: ", row);
     }},
    {"10 bytes changed inside a stored photo", "photo_bytes",
     [](db::Conn& app, db::Conn&, const std::string& storage) {
       int64_t id = lastOf(app, "storage", "mime = 'image/jpeg' AND preview > 0");
       auto [path, offset] = placeOf(app, storage, id);
       flip(path, offset + value(app, sys::Sprintf("SELECT size/2 FROM storage WHERE id=%d", id)),
            10);
       return sys::Sprintf("storage id %d (", id);
     }},
    {"deleted storage row", "attachment_missing",
     [](db::Conn& app, db::Conn&, const std::string&) {
       int64_t id = lastOf(app, "storage", "mime = 'image/jpeg'");
       std::string name = app.QueryValue("SELECT name FROM storage WHERE id = ?", {id});
       app.Exec("DELETE FROM storage WHERE id = ?", {id});
       return "снимок \"" + name + "\"";
     }},
    {"document's bytes changed", "document_bytes",
     [](db::Conn& app, db::Conn&, const std::string& storage) {
       int64_t id = lastOf(app, "storage", "tbl IN ('doccars','docworkers') AND size > 20");
       auto [path, offset] = placeOf(app, storage, id);
       flip(path, offset + 5, 3);
       return sys::Sprintf("storage id %d (", id);
     }},
    {"storage row moved onto the bytes of the one before", "overlap",
     [](db::Conn& app, db::Conn&, const std::string&) {
       int64_t id = lastOf(app, "storage", "unit > 0 AND offset > 0");
       app.Exec("UPDATE storage SET offset = offset - 10 WHERE id = ?", {id});
       return sys::Sprintf("storage id %d: offset: ", id);
     }},
    {"reference the import added deleted", "missing_reference",
     [](db::Conn& app, db::Conn& backup, const std::string&) {
       int64_t model = lastOf(app, "models");
       EXPECT_GT(model, value(backup, "SELECT coalesce(max(id), 0) FROM models"));
       std::string name = app.QueryValue("SELECT name FROM models WHERE id = ?", {model});
       app.Exec("DELETE FROM models WHERE id = ?", {model});
       return "строка models с name \"" + name + "\"";
     }},
    {"row the target held before the import changed", "earlier_row_changed",
     [](db::Conn& app, db::Conn& backup, const std::string&) {
       int64_t car = value(backup, "SELECT max(id) FROM cars");
       app.Exec("UPDATE cars SET vin = vin || 'X' WHERE id = ?", {car});
       return sys::Sprintf("app.db cars id %d (до импорта): vin: ", car);
     }},
};

TEST_F(VerifyRun, EachDamageIsNamed) {
  int n = 0;
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    Copy c = copy("damaged" + std::to_string(n++));
    std::string line;
    {
      db::Conn app = db::Conn::Open(c.app_db, db::Conn::Mode::kReadWrite);
      db::Conn backup = db::Conn::Open(c.backup_db, db::Conn::Mode::kReadOnly);
      line = damage.make(app, backup, c.storage);
    }
    ToolResult run = verify(c);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_TRUE(lastLine(run.out).starts_with("Проверка переноса: расхождений ")) << run.out;
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    nlohmann::json json = nlohmann::json::parse(
        ReadFile(c.old_db.substr(0, c.old_db.size() - 8) + "motrek-verify.json"));
    EXPECT_EQ(json.at("clean"), false);
    bool coded = false;
    for (const nlohmann::json& d : json.at("differences")) coded |= d.at("code") == damage.code;
    EXPECT_TRUE(coded) << damage.code << "\n" << json.dump(1);
  }
}

}  // namespace
}  // namespace motrek
