// End-to-end runs of the built tool for what an administrator watches and checks: the run
// report beside the log, the dry run (-check) and the progress line on a terminal. Each run
// also shows that the console's standard output stays the banner followed by the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/img/jpeg_testing.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

using Json = nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every file and directory under `root` with its bytes ("" for a directory).
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sys::FsPath(root))) {
    std::string path = sys::Utf8Path(entry.path());
    files[path] = entry.is_regular_file() ? ReadFile(path) : "";
  }
  return files;
}

// The values of a report list with their counts, most frequent first, as the dry run lists
// them.
std::string valueList(const Json& values) {
  std::vector<std::pair<std::string, int64_t>> list;
  for (const Json& v : values) list.emplace_back(v["value"], v["count"]);
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [value, n] : list) {
    out += (out.empty() ? "" : ", ") + ("\"" + value + "\" ") + std::to_string(n);
  }
  return out;
}

// What the import did, from its report, in the words the dry run foresees it: the copies with
// their unknown combo values and dates left as they were, the reference names added, the
// insurance and inspection rows, and the attachments stored and refused.
// The title and source file of attachment `id` of `table` ("cars_ph") as the photo database
// `photo_db` holds them, as the dry run names an attachment.
std::string attachmentOf(const std::string& photo_db, const std::string& table,
                         const std::string& id) {
  db::Conn conn = db::Conn::Open(photo_db, db::Conn::Mode::kReadOnly);
  db::Rows rows = conn.Query("SELECT name, srcfile FROM " + table + " WHERE id = ?", {id});
  if (!rows.Next()) return "no row " + id;
  std::string title = sys::DecodeWindows1251ToUTF8(rows.Bytes(0));
  std::string source = sys::DecodeWindows1251ToUTF8(rows.Bytes(1));
  return (title.empty() ? "без названия" : "«" + title + "»") + ", " +
         (source.empty() ? "исходный файл не указан" : "исходный файл " + source);
}

// `photo_db`, `old_db`: the photo database and the old database of the run.
std::string happened(const Json& r, const std::string& photo_db, const std::string& old_db) {
  std::string out;
  auto n = [](const Json& v) { return std::to_string(v.get<int64_t>()); };
  for (const Json& t : r["tables"]) {
    const std::string old_table = t["old_table"];
    out += "Таблица " + old_table + " -> " + t["target_table"].get<std::string>() +
           ": будет скопировано " + n(t["rows_written"]) + ", пропущено " + n(t["rows_skipped"]) +
           "\n";
    for (const Json& u : r["unknown_combo_values"]) {
      if (u["old_table"] != old_table) continue;
      out += "  неизвестные значения комбо " + u["combo"].get<std::string>() + " (" +
             u["column"].get<std::string>() + " -> " + u["target_column"].get<std::string>() +
             "): " + valueList(u["values"]) + "\n";
    }
    for (const Json& d : r["dates_left_unconverted"]) {
      if (d["old_table"] != old_table) continue;
      out += "  даты не преобразованы (" + d["column"].get<std::string>() +
             "): " + valueList(d["values"]) + "\n";
    }
  }
  for (const Json& ref : r["references_added"]) {
    std::string names;
    for (const Json& name : ref["names"]) {
      names += (names.empty() ? "\"" : ", \"") + name.get<std::string>() + "\"";
    }
    out += "Будут добавлены в " + ref["table"].get<std::string>() + ": " + n(ref["rows_added"]) +
           ": " + names + "\n";
  }
  int64_t insurance = 0, inspections = 0;
  for (const Json& g : r["insurance_and_inspections"]) {
    (g["target_table"] == "insurance" ? insurance : inspections) +=
        g["rows_written"].get<int64_t>();
  }
  out += "Страховки: будет записано " + std::to_string(insurance) + "\nТО: будет записано " +
         std::to_string(inspections) + "\n";
  const Json& a = r["attachments"];
  out += "Фотографии: будет перенесено " + n(a["photos"]) + ", не читаются " +
         std::to_string(a["failed"].size()) + "\n";
  for (const Json& f : a["failed"]) {
    out += "  " + f["table"].get<std::string>() + " id " + f["id"].get<std::string>() + ", " +
           attachmentOf(photo_db, f["table"], f["id"]) + ": " + f["reason"].get<std::string>() +
           "\n";
  }
  if (!a["failed"].empty()) {
    out += "  их файлы будут сохранены без изменений в " +
           file::JoinPath(file::DirPath(old_db), "motrek-failed-attachments") + ": " +
           std::to_string(a["failed"].size()) + "\n";
  }
  out += "Документы: будет перенесено " + n(a["documents"]) + "\n";
  return out;
}

// What the dry run foresaw: its figures, from the first copy to the documents, without the
// count of attachments whose owner the correspondence lacks, which the import does not tell.
std::string foreseen(const std::string& out) {
  size_t from = out.find("Таблица ");
  size_t docs = out.find("Документы: будет перенесено ");
  if (from == std::string::npos || docs == std::string::npos) return "no figures in: " + out;
  std::string text = out.substr(from, out.find('\n', docs) + 1 - from);
  size_t owner = text.find("  без владельца в соответствии кодов: ");
  if (owner != std::string::npos) text.erase(owner, text.find('\n', owner) + 1 - owner);
  return text;
}

class ObserveTest : public SamplePairTest {
 protected:
  // A run on the pair; the console's standard output is the banner and the log.
  ToolResult motrek(const std::vector<std::string>& args) {
    ToolResult r = SamplePairTest::motrek(args);
    EXPECT_EQ(r.out, kBanner + log());
    return r;
  }

  ToolResult check(std::vector<std::string> args) {
    args.insert(args.begin(), "-check");
    return SamplePairTest::motrek(args);
  }

  void sql(const std::string& path, const std::string& text) {
    db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
    conn.Exec(text);
  }

  // A photo of the first vehicle, stored as the old program stores one, with content `data`.
  void addPhoto(int64_t id, const std::string& name, const std::string& data) {
    db::Conn conn = db::Conn::Open(photo_, db::Conn::Mode::kReadWrite);
    std::string owner =
        db::Conn::Open(old_, db::Conn::Mode::kReadOnly).QueryValue("SELECT min(id) FROM cars");
    std::string sql =
        "INSERT INTO cars_ph (id, changed, name, srcfile, idcars, data) VALUES "
        "(?, '2020-01-02', 'x', ?, ?, ?)";
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK);
    db::StmtPtr stmt(raw);
    sqlite3_bind_int64(raw, 1, id);
    sqlite3_bind_blob(raw, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(raw, 3, owner.data(), static_cast<int>(owner.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(raw, 4, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE) << sqlite3_errmsg(conn.handle());
  }

  std::string log() const { return ReadFile(dir_ / "motrek.log"); }
  Json report() const { return Json::parse(ReadFile(dir_ / "motrek-report.json")); }

  // The counts of the log's "Скопировано записей" lines, in order.
  std::vector<int64_t> loggedCopies() const {
    std::vector<int64_t> counts;
    const std::string marker = "Скопировано записей: ";
    std::string text = log();
    for (size_t at = 0; (at = text.find(marker, at)) != std::string::npos; at += marker.size()) {
      counts.push_back(std::stoll(text.substr(at + marker.size())));
    }
    return counts;
  }

  const std::string app_ = file::JoinPath(prog_, "user/app.db");
};

TEST_F(ObserveTest, ReportOfACompleteRun) {
  ASSERT_NO_FATAL_FAILURE(makePair(17, 25));
  ToolResult r = motrek({});
  ASSERT_EQ(r.exit_code, 0) << log();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "motrek-report.json.tmp"));
  Json j = report();
  // The sample's unknown values, skipped staff rows and broken photo are the run's remarks:
  // one line on the error stream, and the verdict.
  EXPECT_EQ(j["run"]["verdict"], "completed_with_remarks");
  EXPECT_TRUE(r.err.starts_with("Импорт завершён с замечаниями: пропущено строк: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;

  EXPECT_EQ(j["run"]["outcome"], "completed");
  EXPECT_EQ(j["run"]["version"], "1.0.0");
  EXPECT_EQ(j["run"]["old_db"], old_);
  EXPECT_EQ(j["run"]["target_db"], app_);
  EXPECT_FALSE(j["run"].contains("failure"));
  std::vector<int64_t> written;
  for (const Json& t : j["tables"]) {
    written.push_back(t["rows_written"]);
    EXPECT_EQ(t["rows_read"], t["rows_written"].get<int64_t>() + t["rows_skipped"].get<int64_t>());
  }
  EXPECT_EQ(written, loggedCopies());
  EXPECT_EQ(j["link_rewrites"].size(), 12u);
  EXPECT_EQ(j["insurance_and_inspections"].size(), 15u);
  EXPECT_GT(j["unknown_combo_values"].size(), 0u) << "the sample's category letters are unknown";

  const Json& a = j["attachments"];
  EXPECT_TRUE(contains(log(), "Импортировано фотографий: " + a["photos"].dump() + "\r\n"));
  EXPECT_TRUE(contains(log(), "Импортировано документов: " + a["documents"].dump() + "\r\n"));
  ASSERT_EQ(a["failed"].size(), 1u) << "the sample holds one broken JPEG";
  EXPECT_TRUE(contains(log(), "Предупреждение: id " + a["failed"][0]["id"].get<std::string>()));
  EXPECT_GT(a["bytes_stored"].get<int64_t>(), 0);

  EXPECT_EQ(j["reconciliation"]["mismatches"], Json::array());
  for (const Json& t : j["reconciliation"]["target_tables"]) EXPECT_TRUE(t["ok"]) << t.dump();
}

TEST_F(ObserveTest, RunFailingHalfwayReportsWhereItStopped) {
  ASSERT_NO_FATAL_FAILURE(makePair(17, 0));
  // The fourth journal row the run writes is refused.
  sql(app_,
      "CREATE TRIGGER refuse BEFORE INSERT ON journal WHEN (SELECT count(*) FROM journal) >= 3 "
      "BEGIN SELECT RAISE(ABORT, 'запись отклонена'); END");
  db::Conn old = db::Conn::Open(old_, db::Conn::Mode::kReadOnly);
  std::string fourth = old.QueryValue("SELECT id FROM journal ORDER BY id LIMIT 1 OFFSET 3");

  ToolResult r = motrek({"-ni"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Что дальше: Устраните причину ошибки. База данных " + app_ +
                                " заполнена частично"))
      << r.err;
  // The target refused the row: which database, which stage and old row, the engine's words.
  const std::string message = "ОШИБКА: целевая база данных " + app_ +
                              " (этап «Импорт таблицы journal», старая запись id " + fourth +
                              ") отклонила запись: нарушено её ограничение (запись отклонена)";
  EXPECT_TRUE(log().ends_with(message + "\n")) << log();
  Json j = report();
  EXPECT_EQ(j["run"]["outcome"], "failed");
  // The error stream, the JSON and the page give one next step.
  EXPECT_EQ("Что дальше: " + j["run"]["next_step"].get<std::string>() + "\n", r.err);
  EXPECT_EQ(j["run"]["failure"],
            Json({{"message", message},
                  {"code", "run.constraint"},
                  {"text", "Целевая база отклонила запись: нарушено её ограничение."},
                  {"stage", "Импорт таблицы journal"},
                  {"old_table", "journal"},
                  {"old_id", fourth},
                  {"column", ""},
                  {"value", ""}}));
  const Json& journal = j["tables"].back();
  EXPECT_EQ(journal["old_table"], "journal");
  EXPECT_EQ(journal["rows_written"], 3);
  EXPECT_EQ(journal["finished"], false);
  EXPECT_EQ(j["reconciliation"]["mismatches"], Json::array());
}

TEST_F(ObserveTest, MismatchWarnsOnTheErrorStreamAndLeavesTheLogAlone) {
  ASSERT_NO_FATAL_FAILURE(makePair(17, 0));
  sql(app_,
      "CREATE TRIGGER eat AFTER INSERT ON workers WHEN NEW.id % 5 = 0 "
      "BEGIN DELETE FROM workers WHERE id = NEW.id; END");
  ToolResult r = motrek({"-ni"});
  EXPECT_EQ(r.exit_code, 0);
  Json j = report();
  ASSERT_EQ(j["reconciliation"]["mismatches"].size(), 1u) << j["reconciliation"].dump(1);
  std::string mismatch = j["reconciliation"]["mismatches"][0];
  EXPECT_TRUE(mismatch.starts_with("Импорт таблицы drivers, таблица workers: было 0, стало "))
      << mismatch;
  EXPECT_TRUE(r.err.starts_with("Предупреждение: сверка: " + mismatch + "\n")) << r.err;
  EXPECT_FALSE(contains(log(), "сверка"));
}

TEST_F(ObserveTest, CheckOfASoundPairForeseesTheImport) {
  ASSERT_NO_FATAL_FAILURE(makePair(17, 25));
  auto before = snapshot(dir_.path());
  ToolResult c = check({});
  EXPECT_EQ(c.exit_code, 0) << c.out;
  EXPECT_EQ(c.err, "");
  EXPECT_TRUE(c.out.starts_with(kBanner + "Проверка импорта: ничего не записывается\n")) << c.out;
  EXPECT_TRUE(c.out.ends_with("Проблем нет: импорт завершится\n")) << c.out;
  EXPECT_TRUE(contains(c.out, "Фотографии: будет перенесено ")) << c.out;
  EXPECT_TRUE(contains(c.out, ", не читаются 1\n  cars_ph id ")) << c.out;
  EXPECT_EQ(snapshot(dir_.path()), before) << "the check wrote something";

  // What the check said each copy would write is what the import writes.
  ASSERT_EQ(motrek({"-ni"}).exit_code, 0);
  std::vector<int64_t> foreseen;
  const std::string marker = ": будет скопировано ";
  for (size_t at = 0; (at = c.out.find(marker, at)) != std::string::npos; at += marker.size()) {
    foreseen.push_back(std::stoll(c.out.substr(at + marker.size())));
  }
  EXPECT_EQ(foreseen, loggedCopies());
}

// Every prediction of the dry run on a pair that meets every kind of trouble the import
// passes over is what the import then does: the rows each copy writes and skips, the combo
// values it cannot find, the dates it leaves, the names it adds, and which photos it refuses
// and why: cut short, with damaged entropy-coded data, declaring a huge size, with a broken
// colour profile or EXIF block.
TEST_F(ObserveTest, CheckForeseesEveryOutcomeOfAHostilePair) {
  ASSERT_NO_FATAL_FAILURE(makePair(17, 25));
  sql(old_,
      "UPDATE cars SET cat = 'Q', eco = 'EURO 9' WHERE id IN (SELECT id FROM cars LIMIT 3);"
      "UPDATE cars SET regdate = '31.02.2020' WHERE id IN (SELECT id FROM cars LIMIT 2);"
      "UPDATE drivers SET borndate = 'yesterday', post = '' WHERE id IN "
      "(SELECT id FROM drivers LIMIT 2);");
  namespace jt = img::testing;
  std::string good = jt::MakeFlatJpeg(64, 48, {200, 100, 50});
  std::string pattern = jt::MakeJpeg(300, 200, 3, [](int y, uint8_t* row) {
    for (int x = 0; x < 900; ++x) row[x] = static_cast<uint8_t>(x * y);
  });
  auto withMarker = [](int code, const std::string& payload) {
    return jt::MakeJpeg(64, 48, 3,
                        [](int, uint8_t* row) { std::fill(row, row + 64 * 3, uint8_t{90}); },
                        jt::Scan::Baseline, 95, {{code, payload}});
  };
  const std::string icc = std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(40, '\x7f');
  const std::string exif =
      std::string("Exif\0\0MM\0\x2a\0\0\0\x08\xff\xff", 16) + std::string(20, '\x13');
  ASSERT_NO_FATAL_FAILURE(addPhoto(9001, "cut.jpg", pattern.substr(0, pattern.size() / 2)));
  ASSERT_NO_FATAL_FAILURE(addPhoto(9002, "damaged.jpg", jt::WithDamagedData(pattern)));
  ASSERT_NO_FATAL_FAILURE(addPhoto(9003, "huge.jpg", jt::WithDeclaredSize(good, 65000, 65000)));
  ASSERT_NO_FATAL_FAILURE(addPhoto(9004, "icc.jpg", withMarker(JPEG_APP0 + 2, icc)));
  ASSERT_NO_FATAL_FAILURE(addPhoto(9005, "exif.jpg", withMarker(JPEG_APP0 + 1, exif)));
  ASSERT_NO_FATAL_FAILURE(addPhoto(9006, "good.jpg", good));

  ToolResult c = check({});
  EXPECT_EQ(c.exit_code, 0) << c.out;
  ToolResult r = motrek({});
  ASSERT_EQ(r.exit_code, 0) << log();
  Json j = report();
  EXPECT_EQ(foreseen(c.out), happened(j, photo_, old_));
  // Each photo refused lies beside the old database, as the photo database holds it.
  std::map<std::string, std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "motrek-failed-attachments")) {
    kept[sys::Utf8Path(e.path().filename())] = ReadFile(sys::Utf8Path(e.path()));
  }
  EXPECT_EQ(kept.size(), j["attachments"]["failed"].size());
  db::Conn photos = db::Conn::Open(photo_, db::Conn::Mode::kReadOnly);
  for (const Json& f : j["attachments"]["failed"]) {
    const std::string prefix = f["table"].get<std::string>() + "-" + f["id"].get<std::string>();
    auto it = kept.lower_bound(prefix);
    ASSERT_TRUE(it != kept.end() && it->first.starts_with(prefix)) << prefix;
    EXPECT_EQ(it->second, photos.QueryValue(
                              "SELECT data FROM " + f["table"].get<std::string>() + " WHERE id = ?",
                              {f["id"].get<std::string>()}))
        << it->first;
  }
  // The pair meets what it was made to meet.
  EXPECT_GE(j["attachments"]["failed"].size(), 3u) << j["attachments"].dump();
  EXPECT_GT(j["dates_left_unconverted"].size(), 0u);
  int64_t skipped = 0;
  for (const Json& t : j["tables"]) skipped += t["rows_skipped"].get<int64_t>();
  EXPECT_GE(skipped, 2);
}

// A failure that ends the import from inside a conversion, here the look-up of a reference
// name in a target table without its name column, is foreseen with the database's words.
TEST_F(ObserveTest, CheckForeseesTheFailureThatEndsTheImport) {
  ASSERT_NO_FATAL_FAILURE(makePair(5, 0));
  sql(app_, "ALTER TABLE models RENAME COLUMN name TO title");
  ToolResult c = check({"-ni"});
  EXPECT_EQ(c.exit_code, 1) << c.out;
  EXPECT_TRUE(c.out.ends_with("Импорт остановится с ошибкой\n")) << c.out;
  ToolResult r = motrek({"-ni"});
  ASSERT_EQ(r.exit_code, 1) << log();
  Json j = report();
  const std::string message = j["run"]["failure"]["message"];
  ASSERT_TRUE(message.starts_with("ОШИБКА: ")) << message;
  // The check gives the engine's words; the import's line keeps them at its end.
  size_t at = c.out.find("  ОШИБКА: целевая БД: ");
  ASSERT_NE(at, std::string::npos) << c.out;
  at += std::string("  ОШИБКА: целевая БД: ").size();
  const std::string words = c.out.substr(at, c.out.find('\n', at) - at);
  EXPECT_TRUE(message.ends_with("(" + words + ")")) << message << "\n" << c.out;
  EXPECT_EQ(j["run"]["failure"]["column"], "mark");
}

TEST_F(ObserveTest, CheckFindsEveryProblemAtOnceAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(makePair(17, 25));
  sql(old_, "ALTER TABLE cars DROP COLUMN mark; ALTER TABLE journal DROP COLUMN cost");
  sql(photo_, "DROP TABLE drivers_ph");
  sql(app_, "ALTER TABLE techinsp RENAME COLUMN number TO num");
  auto before = snapshot(dir_.path());
  ToolResult c = check({});
  EXPECT_EQ(c.exit_code, 1);
  for (const char* problem : {
           "  Исходная БД: в таблице cars нет столбца mark\n",
           "  Исходная БД: в таблице journal нет столбца cost\n",
           "  БД фотографий: нет таблицы drivers_ph\n",
           "  ОШИБКА: целевая БД: table techinsp has no column named number\n",
       }) {
    EXPECT_TRUE(contains(c.out, problem)) << problem << "\n" << c.out;
  }
  EXPECT_TRUE(contains(c.out, "Проблемы: 4\n")) << c.out;
  EXPECT_TRUE(c.out.ends_with("Импорт остановится с ошибкой\n"));
  // The tables without a problem are still checked row by row.
  EXPECT_TRUE(contains(c.out, "Таблица rbm -> cars: будет скопировано ")) << c.out;
  EXPECT_EQ(snapshot(dir_.path()), before) << "the check wrote something";
}

TEST_F(ObserveTest, CheckOfPhotosAloneNeedsTheCodesFile) {
  ASSERT_NO_FATAL_FAILURE(makePair(17, 25));
  ToolResult without = check({"-i"});
  EXPECT_EQ(without.exit_code, 1);
  // The hint the import's next step gives too: the full import first.
  EXPECT_TRUE(contains(without.out, "  ОШИБКА: Файл " + (dir_ / "codes.json") +
                                        " с кодами соответствия не найден. Его записывает "
                                        "полный импорт"))
      << without.out;

  ASSERT_EQ(motrek({"-ni"}).exit_code, 0);
  ToolResult with = check({"-i"});
  EXPECT_EQ(with.exit_code, 0) << with.out;
  EXPECT_FALSE(contains(with.out, "Таблица ")) << "no table is copied with -i";
  EXPECT_TRUE(contains(with.out, ", не читаются 1\n")) << with.out;
}

TEST_F(ObserveTest, ProgressOnATerminalOnly) {
  if (!sys::IsPosix()) GTEST_SKIP() << "runs the tool on a pseudo-terminal, which Windows has not";
  ASSERT_NO_FATAL_FAILURE(makePair(17, 25));
  ToolResult t = RunOnTerminal(kTool, {"-db", old_, "-o", prog_}, dir_.path(), 200, false);
  ASSERT_EQ(t.exit_code, 0) << t.err;
  EXPECT_EQ(t.out, kBanner + log());
  EXPECT_TRUE(contains(t.err, "\rЭтап 1 из 14. Импорт таблицы cars: 0 из 17, прошло 0:00\x1b[K"))
      << t.err;
  EXPECT_TRUE(contains(t.err, "\rЭтап 14 из 14. Фотографии и документы: ")) << t.err;
  // Erased before every console line; the summary follows the last stage.
  EXPECT_TRUE(contains(t.err, "\r\x1b[KТаблица ")) << t.err;
  EXPECT_TRUE(contains(t.err, "\njournal -> journal ")) << t.err;
  EXPECT_TRUE(contains(t.err, "Фотографий перенесено ")) << t.err;
  // Last, the page, on a line of its own.
  std::string lines = t.err;
  std::erase(lines, '\r');
  EXPECT_TRUE(lines.ends_with("\nОтчёт о запуске: " + (dir_ / "motrek-report.html") + "\n"))
      << lines;

  // On a file or a pipe no status line, no table and no page: only the remarks.
  ToolResult p = motrek({"-i"});
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_EQ(p.err,
            "Импорт завершён с замечаниями: вложений не перенесено: 1 (подробно в отчёте)\n");
}

}  // namespace
}  // namespace motrek
