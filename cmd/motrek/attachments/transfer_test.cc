#include "cmd/motrek/attachments/transfer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/motrek/codes/codes.h"
#include "cmd/motrek/fleet/fleet_base.h"
#include "cmd/motrek/observe/log.h"
#include "cmd/motrek/run/run.h"
#include "cmd/motrek/testing/tool.h"
#include "pkg/db/base.h"
#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/file.h"
#include "pkg/img/jpeg_testing.h"
#include "pkg/img/resize.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// The target application's own tables, as far as the transfer touches them.
constexpr std::string_view kAppTables =
    "CREATE TABLE settings (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name VARCHAR(64) NOT NULL DEFAULT '', value TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE storage (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " tbl VARCHAR(64) NOT NULL DEFAULT '', col VARCHAR(64) NOT NULL DEFAULT '',"
    " iditem INTEGER NOT NULL DEFAULT 0, name VARCHAR(256) NOT NULL DEFAULT '',"
    " size INTEGER NOT NULL DEFAULT 0, modtime INTEGER NOT NULL DEFAULT 0,"
    " mime VARCHAR(128) NOT NULL DEFAULT '', preview INTEGER NOT NULL DEFAULT 0,"
    " unit INTEGER NOT NULL DEFAULT 0, offset INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE delstorage (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " tbl VARCHAR(64) NOT NULL DEFAULT '', name VARCHAR(256) NOT NULL DEFAULT '',"
    " size INTEGER NOT NULL DEFAULT 0, preview INTEGER NOT NULL DEFAULT 0,"
    " unit INTEGER NOT NULL DEFAULT 0, offset INTEGER NOT NULL DEFAULT 0,"
    " deltime INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE companies (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name VARCHAR(256) NOT NULL DEFAULT '');"
    "CREATE TABLE branches (id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name VARCHAR(128) NOT NULL DEFAULT '')";

// One row of an old attachment table; text fields are the bytes the old program stored.
struct OldAttachment {
  int64_t id;
  std::string changed;
  std::string name;     // Windows-1251
  std::string srcfile;  // Windows-1251
  std::string owner;
  std::optional<std::string> data;  // nullopt: NULL
};

// The result of `sql`, one line per row, columns separated by "|".
std::string rows(db::Conn& conn, const std::string& sql) {
  db::Rows rows = conn.Query(sql);
  std::string out;
  while (rows.Next()) {
    for (int i = 0; i < rows.ColumnCount(); ++i) out += (i ? "|" : "") + rows.Bytes(i);
    out += "\n";
  }
  return out;
}

std::string jpeg() { return img::testing::MakeFlatJpeg(40, 30, {200, 120, 40}); }

// A photo of 300 by 200 with a pattern in it, whose compressed data is long enough to damage
// or cut.
std::string patternedJpeg() {
  return img::testing::MakeJpeg(300, 200, 3, [](int y, uint8_t* row) {
    for (int x = 0; x < 900; ++x) row[x] = static_cast<uint8_t>(x * y);
  });
}

// The decoder's text for bytes that are no JPEG, as the record writer passes it on.
std::string notJpegError(const std::string& bytes) {
  try {
    img::Resize(bytes, 2000);
  } catch (const sys::Failure& failure) {
    return failure.what();
  }
  return "decoded";
}

class PhotosTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.old_db_path = dir_ / "fleet.db";
    makeTarget();
  }

  // A stand-in of an installed target in `dir`: the application's own tables and every fleet
  // table.
  void makeTarget(const std::string& dir = "") {
    std::string base = dir.empty() ? dir_.path() : dir;
    std::string path = base + "/app.db", storage_dir = base + "/storage";
    run_.base = db::LoadBase(kFleetBase);
    {
      db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
      db::Tx tx(conn);
      conn.Exec(kAppTables);
      for (const db::Table& table : run_.base->Tables) db::CreateTable(tx, table);
      tx.Commit();
    }
    file::CreateDir(storage_dir);
    run_.UseTarget(db::CreateDB("sqlite", path, storage_dir, *run_.base));
  }

  // Creates the old attachment table `table`_ph in the photo database and fills it.
  void writePhotos(const std::string& table, const std::vector<OldAttachment>& rows) {
    db::Conn conn = db::Conn::Open(dir_ / "fleet.photo", db::Conn::Mode::kReadWrite);
    conn.Exec("CREATE TABLE " + table + "_ph (id INTEGER PRIMARY KEY, changed TEXT, name BLOB," +
              " srcfile BLOB, id" + table + " INTEGER, data BLOB)");
    for (const OldAttachment& row : rows) {
      std::string sql = "INSERT INTO " + table + "_ph VALUES (?,?,?,?,?,?)";
      sqlite3_stmt* raw = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(conn.handle(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK);
      db::StmtPtr stmt(raw);
      sqlite3_bind_int64(raw, 1, row.id);
      sqlite3_bind_text(raw, 2, row.changed.data(), static_cast<int>(row.changed.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_blob(raw, 3, row.name.data(), static_cast<int>(row.name.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_blob(raw, 4, row.srcfile.data(), static_cast<int>(row.srcfile.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(raw, 5, row.owner.data(), static_cast<int>(row.owner.size()),
                        SQLITE_TRANSIENT);
      if (row.data) {
        sqlite3_bind_blob(raw, 6, row.data->data(), static_cast<int>(row.data->size()),
                          SQLITE_TRANSIENT);
      }
      ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE) << sqlite3_errmsg(conn.handle());
    }
  }

  // A photo database whose attachments are the cars' `rows` alone.
  void writeCarPhotos(const std::vector<OldAttachment>& rows) {
    writePhotos("cars", rows);
    writePhotos("rbm", {});
    writePhotos("drivers", {});
  }

  // Rows `count` new records into a target table, as the table copy would have.
  void addRecords(const std::string& table, int count) {
    for (int i = 0; i < count; ++i)
      run_.target->conn().Exec("INSERT INTO " + table + " DEFAULT VALUES");
  }

  // The result of `sql` on the target, one line per row, columns separated by "|".
  std::string target(const std::string& sql) { return rows(run_.target->conn(), sql); }

  // The registered files in the order they were stored; an image shows "preview" where a
  // file stored as it came shows its size.
  std::string storage() {
    return target(
        "SELECT tbl,col,iditem,name,mime,CASE WHEN preview > 0 THEN 'preview' ELSE size END "
        "FROM storage ORDER BY id");
  }

  // Runs the transfer and returns what it wrote to the console.
  std::string importPhotos() {
    ::testing::internal::CaptureStdout();
    TransferAttachments(run_);
    return ::testing::internal::GetCapturedStdout();
  }

  testing::TempDir dir_;
  RunState run_;
};

TEST_F(PhotosTest, TransfersPhotosAndDocumentsToTheirOwners) {
  addRecords("cars", 3);
  addRecords("workers", 2);
  run_.ids.IdsByTable["cars"].Ids = {{"5", 2}};
  run_.ids.IdsByTable["rbm"].Ids = {{"7", 3}};
  run_.ids.IdsByTable["drivers"].Ids = {{"3", 2}};
  const std::string pdf = "%PDF-1.4 passport";
  const std::string broken = "no picture at all";
  writePhotos("cars",
              {
                  // "C:\Фото\front.JPG", "Паспорт" and "План" in Windows-1251.
                  {1, "2019-04-05 10:11:12", "", "C:\\\xD4\xEE\xF2\xEE\\front.JPG", "5", jpeg()},
                  {2, "2019-04-05 10:11:12", "\xCF\xE0\xF1\xEF\xEE\xF0\xF2",
                   "D:/scans/passport.pdf", "5", pdf},
                  {3, "05.04.2019", "\xCF\xEB\xE0\xED", "plan.png", "5", "png bytes"},
                  {4, "", "notes", "C:\\notes.xyz", "5", "text"},
                  {5, "2020-02-29", "readme", "README", "99", "plain"},
                  {17, "", "", "", "5", jpeg()},
                  {18, "", "", "empty.pdf", "5", ""},
                  {19, "", "", "null.pdf", "5", std::nullopt},
                  {20, "", "", "broken.jpg", "5", broken},
                  {21, "", "", "lost.jpeg", "99", jpeg()},
              });
  writePhotos("rbm", {{1, "", "", "machine.jpg", "7", jpeg()}});
  writePhotos("drivers", {
                             {1, "", "", "face.jpg", "3", jpeg()},
                             {2, "2021-11-30 08:00:00", "\xCF\xE0\xF1\xEF\xEE\xF0\xF2",
                              "licence.pdf", "3", pdf},
                         });

  // The codec's words after the table, the photo database, the attachment, what they mean and
  // where its bytes were kept (no picture at all: an extension of no format).
  const std::string warning =
      "Предупреждение: id 20: таблица cars_ph базы данных " + dir_ / "fleet.photo" +
      ", без названия, исходный файл broken.jpg: Файл назван снимком "
      "JPEG, но им не является. (" +
      notJpegError(broken) + "). Файл сохранён как " +
      dir_ / "motrek-failed-attachments/cars_ph-20.bin" + ": его можно приложить вручную\r\n";
  EXPECT_EQ(importPhotos(), "Переносим фотографии и документы\r\n" + warning +
                                "Импортировано фотографий: 5\r\n"
                                "Импортировано документов: 5\r\n");
  EXPECT_EQ(storage(),
            "cars|photo|2|front.JPG|image/jpeg|preview\n"
            "doccars|files|1|passport.pdf|application/pdf|17\n"
            "doccars|files|2|plan.png|image/png|9\n"
            "doccars|files|3|notes.xyz|application/octet-stream|4\n"
            "doccars|files|4|README|application/octet-stream|5\n"
            "cars|photo|2|cars17.jpg|image/jpeg|preview\n"
            "cars|photo|0|lost.jpeg|image/jpeg|preview\n"
            "cars|photo|3|machine.jpg|image/jpeg|preview\n"
            "workers|photo|2|face.jpg|image/jpeg|preview\n"
            "docworkers|files|1|licence.pdf|application/pdf|17\n");
  EXPECT_EQ(target("SELECT id,car,title,date FROM doccars ORDER BY id"),
            "1|2|Паспорт|20190405\n"
            "2|2|План|\n"
            "3|2|notes|\n"
            "4|0|readme|20200229\n");
  EXPECT_EQ(target("SELECT id,worker,title,date FROM docworkers ORDER BY id"),
            "1|2|Паспорт|20211130\n");
}

// A run that moves only the attachments finds the owners through the correspondence an
// earlier full run wrote.
TEST_F(PhotosTest, OwnersFromTheCorrespondenceFile) {
  addRecords("cars", 4);
  run_.ids.IdsByTable["rbm"].Ids = {{"12", 4}};
  WriteCodes(run_.ids, dir_ / "codes.json");
  run_.ids = Identifiers();
  ReadCodes(dir_ / "codes.json", run_.ids);
  writePhotos("cars", {});
  writePhotos("rbm", {{1, "", "", "", "12", jpeg()}});
  writePhotos("drivers", {});

  EXPECT_EQ(importPhotos(),
            "Переносим фотографии и документы\r\n"
            "Импортировано фотографий: 1\r\n"
            "Импортировано документов: 0\r\n");
  EXPECT_EQ(storage(), "cars|photo|4|rbm1.jpg|image/jpeg|preview\n");
}

// The owner's old id is read as the table copy read and recorded it: a text decoded from
// Windows-1251 ("А-1"), a real as its shortest text (1e20 as 1e+20).
TEST_F(PhotosTest, OwnersReadAsTheTableCopyRecordedThem) {
  addRecords("cars", 3);
  run_.ids.IdsByTable["cars"].Ids = {{"А-1", 2}, {"1e+20", 3}};
  writeCarPhotos({{1, "", "", "a.jpg", "\xC0-1", jpeg()}, {2, "", "", "b.jpg", "1e20", jpeg()}});
  importPhotos();
  EXPECT_EQ(storage(),
            "cars|photo|2|a.jpg|image/jpeg|preview\n"
            "cars|photo|3|b.jpg|image/jpeg|preview\n");
}

TEST_F(PhotosTest, MissingPhotoDatabaseEndsTheRun) {
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(TransferAttachments(run_), RunEnded);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Переносим фотографии и документы\r\n"
            "ОШИБКА: Исходная БД " +
                dir_ / "fleet.photo" + " с фотографиями не найдена\r\n");
}

TEST_F(PhotosTest, FailuresOtherThanAPhotoEndTheTransfer) {
  addRecords("cars", 1);
  run_.ids.IdsByTable["cars"].Ids = {{"1", 1}};

  // A table the photo database lacks: what came before it stays stored.
  writePhotos("cars", {{1, "", "", "a.jpg", "1", jpeg()}});
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(
      {
        try {
          TransferAttachments(run_);
        } catch (const sys::Failure& failure) {
          EXPECT_STREQ(failure.what(), "no such table: rbm_ph");
          throw;
        }
      },
      sys::Failure);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Переносим фотографии и документы\r\n");
  EXPECT_EQ(storage(), "cars|photo|1|a.jpg|image/jpeg|preview\n");

  // A document that cannot be written is no warning.
  run_.target->conn().Exec("DROP TABLE docworkers");
  writePhotos("rbm", {});
  writePhotos("drivers", {{1, "", "", "licence.pdf", "1", "%PDF"}});
  ::testing::internal::CaptureStdout();
  EXPECT_THROW(TransferAttachments(run_), sys::Failure);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Переносим фотографии и документы\r\n");
}

// Another program holding the target past the run's wait is no fault of the photo being
// stored: the transfer ends with the engine's refusal, where it used to count the photo as
// failed and go on. The stage holds the target's write lock from its begin, so nothing
// refuses a photo's write any more; the refusal is placed in the second photo's own write
// by a trigger.
TEST_F(PhotosTest, AnotherProgramHoldingTheTargetEndsTheTransfer) {
  addRecords("cars", 1);
  run_.ids.IdsByTable["cars"].Ids = {{"1", 1}};
  writeCarPhotos({{1, "", "", "a.jpg", "1", jpeg()}, {2, "", "", "b.jpg", "1", jpeg()}});
  db::Conn& conn = run_.target->conn();
  auto refuse = [](sqlite3_context* context, int, sqlite3_value**) {
    sqlite3_result_error(context, "database is locked", -1);
    sqlite3_result_error_code(context, SQLITE_BUSY);
  };
  ASSERT_EQ(sqlite3_create_function(conn.handle(), "refuse", 0, SQLITE_UTF8, nullptr, refuse,
                                    nullptr, nullptr),
            SQLITE_OK);
  conn.Exec(
      "CREATE TEMP TRIGGER busy BEFORE INSERT ON main.storage WHEN NEW.name = 'b.jpg' "
      "BEGIN SELECT refuse(); END");
  ::testing::internal::CaptureStdout();
  int code = 0;
  try {
    TransferAttachments(run_);
  } catch (const db::Error& e) {
    code = e.primary();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(code, SQLITE_BUSY);
  EXPECT_EQ(out, "Переносим фотографии и документы\r\n") << "no photo warned of";
  EXPECT_EQ(storage(), "cars|photo|1|a.jpg|image/jpeg|preview\n") << "the photo before stays";
}

// A photo that declares a huge size or whose data is damaged costs only itself: each gets
// its warning with the decoder's text, and the next photo is stored.
TEST_F(PhotosTest, HostilePhotosAreWarnedAndTheNextIsStored) {
  addRecords("cars", 1);
  run_.ids.IdsByTable["cars"].Ids = {{"1", 1}};
  std::string huge = img::testing::WithDeclaredSize(jpeg(), 65000, 65000);
  std::string damaged = img::testing::WithDamagedData(patternedJpeg());
  // "Снимок 12 бит" in Windows-1251.
  writeCarPhotos({
      {1, "", "\xD1\xED\xE8\xEC\xEE\xEA 12 \xE1\xE8\xF2", "huge.jpg", "1", huge},
      {2, "", "", "C:\\scans\\damaged.jpg", "1", damaged},
      {3, "", "", "good.jpg", "1", jpeg()},
  });

  const std::string table = "таблица cars_ph базы данных " + dir_ / "fleet.photo" + ", ";
  // The kept file as the tool names it to the administrator: a path of the system.
  auto kept = [&](const std::string& name) { return dir_ / ("motrek-failed-attachments/" + name); };
  EXPECT_EQ(importPhotos(),
            "Переносим фотографии и документы\r\n"
            "Предупреждение: id 1: " +
                table +
                "«Снимок 12 бит», исходный файл huge.jpg: Снимок слишком велик: его размер в "
                "пикселях выше предела. (JPEG image of 65000x65000 pixels exceeds the limit of "
                "200 million pixels). Файл сохранён как " +
                kept("cars_ph-1-Снимок 12 бит.jpg") +
                ": его можно приложить вручную\r\n"
                "Предупреждение: id 2: " +
                table +
                "без названия, исходный файл C:\\scans\\damaged.jpg: Данные снимка повреждены. "
                "(Corrupt JPEG data: bad Huffman code). Файл сохранён как " +
                kept("cars_ph-2.jpg") +
                ": его можно приложить вручную\r\n"
                "Импортировано фотографий: 1\r\n"
                "Импортировано документов: 0\r\n");
  EXPECT_EQ(storage(), "cars|photo|1|good.jpg|image/jpeg|preview\n");
}

// The names of the files in `dir`, one a line, in name order.
std::string names(const std::string& dir) {
  std::vector<std::string> all;
  for (const auto& entry : std::filesystem::directory_iterator(sys::FsPath(dir))) {
    all.push_back(sys::Utf8Path(entry.path().filename()));
  }
  std::sort(all.begin(), all.end());
  std::string out;
  for (const std::string& name : all) out += name + "\n";
  return out;
}

// The photos the observers hear of as failed: table, id, title, source file, and the kept
// file or why there is none.
struct FailedPhotos : Observer {
  std::string heard;
  void PhotoFailed(const PhotoFailure& f) override {
    heard +=
        std::string(f.table) + " " + std::string(f.id) + " «" + std::string(f.title) + "» " +
        std::string(f.source_file) + " -> " +
        (f.kept_as.empty() ? "not kept: " + std::string(f.keep_error) : std::string(f.kept_as)) +
        "\n";
  }
};

// A photo the target refuses is kept beside the old database, byte for byte as the photo
// database holds it, under a name that tells its table, id and title, with the extension of
// what its bytes are; a repeated run keeps it once, leaves no temporary file, and never
// touches a file of its name that holds other bytes. Where nothing can be kept the photo is
// still a warning, which says so.
TEST_F(PhotosTest, RefusedPhotosAreKeptOnceBesideTheOldDatabase) {
  addRecords("cars", 1);
  run_.ids.IdsByTable["cars"].Ids = {{"1", 1}};
  const std::string png = "\x89PNG\r\n\x1A\n" + std::string("\0\0\0\rIHDR", 8) + "a picture";
  const std::string pattern = patternedJpeg();
  const std::string cut = pattern.substr(0, pattern.size() / 2);
  // "Фото/скан: PNG?" in Windows-1251.
  writeCarPhotos({
      {1, "", "\xD4\xEE\xF2\xEE/\xF1\xEA\xE0\xED: PNG?", "C:\\scan.jpg", "1", png},
      {2, "", "", "cut.jpg", "1", cut},
      {3, "", "", "good.jpg", "1", jpeg()},
  });
  FailedPhotos failed;
  run_.observers.Add(&failed);

  const std::string dir = dir_ / "motrek-failed-attachments";
  const std::string png_name = "cars_ph-1-Фото_скан_ PNG_.png";
  std::string out = importPhotos();
  EXPECT_NE(out.find("Файл сохранён как " + dir_ / ("motrek-failed-attachments/" + png_name) +
                     ": его можно приложить вручную\r\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(failed.heard, "cars 1 «Фото/скан: PNG?» C:\\scan.jpg -> motrek-failed-attachments/" +
                              png_name +
                              "\ncars 2 «» cut.jpg -> motrek-failed-attachments/cars_ph-2.jpg\n");
  EXPECT_EQ(names(dir), png_name + "\ncars_ph-2.jpg\n");
  EXPECT_EQ(testing::ReadFile(dir + "/" + png_name), png);
  EXPECT_EQ(testing::ReadFile(dir + "/cars_ph-2.jpg"), cut);

  // Again, as a resumed or repeated run does: the same files, told again.
  failed.heard.clear();
  importPhotos();
  EXPECT_EQ(names(dir), png_name + "\ncars_ph-2.jpg\n");
  EXPECT_EQ(failed.heard, "cars 1 «Фото/скан: PNG?» C:\\scan.jpg -> motrek-failed-attachments/" +
                              png_name +
                              "\ncars 2 «» cut.jpg -> motrek-failed-attachments/cars_ph-2.jpg\n");

  // Other bytes under a kept name: that file stays as it is, the new bytes go beside it.
  const std::string other = pattern.substr(0, pattern.size() / 3);
  {
    db::Conn conn = db::Conn::Open(dir_ / "fleet.photo", db::Conn::Mode::kReadWrite);
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn.handle(), "UPDATE cars_ph SET data = ? WHERE id = 2", -1,
                                 &raw, nullptr),
              SQLITE_OK);
    db::StmtPtr stmt(raw);
    sqlite3_bind_blob(raw, 1, other.data(), static_cast<int>(other.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE);
  }
  importPhotos();
  EXPECT_EQ(names(dir), png_name + "\ncars_ph-2.jpg\ncars_ph-2~2.jpg\n");
  EXPECT_EQ(testing::ReadFile(dir + "/cars_ph-2.jpg"), cut);
  EXPECT_EQ(testing::ReadFile(dir + "/cars_ph-2~2.jpg"), other);

  // A file in the folder's place: nothing can be kept.
  std::filesystem::remove_all(sys::FsPath(dir));
  { sys::File(dir, sys::File::Mode::kCreate).WriteAll("not a folder"); }
  failed.heard.clear();
  out = importPhotos();
  EXPECT_NE(
      out.find("исходный файл cut.jpg: Файл снимка обрезан: данные кончаются раньше "
               "изображения. (Premature end of JPEG file). Сохранить его файлом не удалось ("),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("): он остаётся только в базе фотографий\r\n"), std::string::npos) << out;
  EXPECT_NE(failed.heard.find("cars 2 «» cut.jpg -> not kept: "), std::string::npos)
      << failed.heard;
  EXPECT_EQ(testing::ReadFile(dir), "not a folder");
}

// Every file under `root` as "path: length, hash" lines in path order.
std::string files(const std::string& root) {
  std::map<std::string, std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sys::FsPath(root))) {
    if (!entry.is_regular_file()) continue;
    std::string content = testing::ReadFile(sys::Utf8Path(entry.path()));
    lines[sys::Utf8Path(std::filesystem::relative(entry.path(), sys::FsPath(root)))] =
        std::to_string(content.size()) + ", " + std::to_string(std::hash<std::string>()(content));
  }
  std::string out;
  for (const auto& [path, line] : lines) out += path + ": " + line + "\n";
  return out;
}

// A photo whose size and pattern vary with `n`, so that the workers finish out of order; from
// n 40 on it is larger than the stored image may be.
std::string photo(int n) {
  const int width = n >= 40 ? 2100 : 40 + (n * 397) % 1300, height = 30 + (n * 211) % 1000;
  return img::testing::MakeJpeg(width, height, 3, [&](int y, uint8_t* row) {
    for (int x = 0; x < width; ++x) {
      row[x * 3] = static_cast<uint8_t>(x * n);
      row[x * 3 + 1] = static_cast<uint8_t>(y + n);
      row[x * 3 + 2] = static_cast<uint8_t>((x ^ y) * 7);
    }
  });
}

// The transfer on several threads leaves exactly what it leaves on one: the console, the
// failure that ends it, the rows with their storage places, and every stored byte with
// "units.txt".
TEST_F(PhotosTest, SeveralThreadsWriteWhatOneThreadWrites) {
  std::vector<OldAttachment> cars;
  for (int i = 1; i <= 24; ++i) {
    std::optional<std::string> data = photo(i);
    std::string src = "p" + std::to_string(i) + ".jpg";
    if (i % 7 == 0) data = "broken " + std::to_string(i);
    if (i % 5 == 0) src = "d" + std::to_string(i) + ".pdf", data = std::string(i * 1000, 'd');
    if (i == 11) data = std::nullopt;
    cars.push_back({i, "2019-04-05", "t", src, std::to_string(i % 3 + 1), data});
  }
  writePhotos("cars", cars);
  writePhotos("rbm", {{1, "", "", "m.jpg", "1", photo(40)}, {2, "", "", "m.jpg", "1", "bad"}});
  // Each stage may end the transfer: none, reading (a table the photo database lacks) and
  // storing (a document that cannot be written, with photos after it).
  enum End { kComplete, kNoDriverTable, kDocumentFails };
  for (End end : {kComplete, kNoDriverTable, kDocumentFails}) {
    if (end != kNoDriverTable) {
      db::Conn conn = db::Conn::Open(dir_ / "fleet.photo", db::Conn::Mode::kReadWrite);
      conn.Exec("DROP TABLE IF EXISTS drivers_ph");
      conn.Exec(
          "CREATE TABLE drivers_ph (id INTEGER PRIMARY KEY, changed TEXT, name BLOB,"
          " srcfile BLOB, iddrivers INTEGER, data BLOB)");
    }
    if (end == kNoDriverTable) {
      db::Conn::Open(dir_ / "fleet.photo", db::Conn::Mode::kReadWrite)
          .Exec("DROP TABLE drivers_ph");
    }
    std::map<std::string, std::string> runs;
    for (const char* threads : {"1", "4"}) {
      std::string dir = dir_ / (std::to_string(end) + "-" + threads);
      file::CreateDir(dir);
      makeTarget(dir);
      addRecords("cars", 3);
      run_.ids.IdsByTable["cars"].Ids = {{"1", 1}, {"2", 2}, {"3", 3}};
      run_.ids.IdsByTable["rbm"].Ids = {{"1", 3}};
      if (end == kDocumentFails) {
        run_.target->conn().Exec("DROP TABLE doccars");
        run_.target->conn().Exec("CREATE TABLE doccars (id INTEGER PRIMARY KEY)");
      }
      sys::SetEnv("MOTREK_THREADS", threads);
      ::testing::internal::CaptureStdout();
      std::string failure = "none";
      try {
        TransferAttachments(run_);
      } catch (const sys::Failure& e) {
        failure = e.what();
      }
      std::string& run = runs[threads];
      run = ::testing::internal::GetCapturedStdout() + "failure: " + failure + "\n";
      // Read through a connection of its own: what shows is committed, on every way out.
      db::Conn committed = db::Conn::Open(dir + "/app.db", db::Conn::Mode::kReadOnly);
      run += rows(committed,
                  "SELECT id,tbl,col,iditem,name,size,mime,preview,unit,offset FROM storage") +
             rows(committed, "SELECT * FROM doccars");
      run += files(dir + "/storage");
    }
    sys::UnsetEnv("MOTREK_THREADS");
    EXPECT_EQ(runs["1"], runs["4"]) << "end " << end;
    EXPECT_EQ(runs["1"].find("failure: none\n") != std::string::npos, end == kComplete);
    if (end != kDocumentFails) {
      EXPECT_NE(runs["1"].find("Предупреждение: id 7: "), std::string::npos) << runs["1"];
    }
  }
}

// The image work takes the threads asked for, but no more than the memory the process can
// have lets work on a camera photo each at once (110 MB), and never none.
TEST(PhotoThreadsTest, AsManyAsAskedForAsTheMemoryLets) {
  sys::SetEnv("MOTREK_THREADS", "1");
  EXPECT_EQ(PhotoThreads(), 1);
  sys::SetEnv("MOTREK_THREADS", "16");
  EXPECT_GE(PhotoThreads(), 1);
  EXPECT_LE(PhotoThreads(), 16);
#if !defined(__SANITIZE_ADDRESS__)
  if (sys::IsPosix()) {
    EXPECT_EXIT(
        {
          if (!sys::CapAddressSpace(int64_t{1} << 30)) std::exit(2);
          int threads = PhotoThreads();
          std::exit(threads >= 1 && threads * (int64_t{110} << 20) < (int64_t{1} << 30) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
#endif
  sys::UnsetEnv("MOTREK_THREADS");
}

TEST(PhotoDbPathTest, ReplacesEveryDbInAnyCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"/data/fleet.db", "/data/fleet.photo"},
      {"/data/base.db/avto.db", "/data/base.photo/avto.photo"},
      {"/data/a.dbx.db", "/data/a.photox.photo"},
      {"/data/AVTO.DB", "/data/AVTO.PHOTO"},
      {"/data/Avto.Db", "/data/Avto.photo"},
      {"/data/avto.dB", "/data/avto.photo"},
      {"/data/..DB.db", "/data/..PHOTO.photo"},
      {"/data/avto", "/data/avto"},
      {"/data/avto.d", "/data/avto.d"},
  };
  for (const auto& [old_db, photo] : cases) EXPECT_EQ(PhotoDbPath(old_db), photo) << old_db;
}

// The old program's disk ignores letter case, so its photo database is whichever file has
// the name in some case; the exact name wins when it is there.
TEST(PhotoDbPathTest, FoundWhateverTheCaseOfItsName) {
  struct Case {
    std::vector<std::string> files;
    std::string old_db, found;
  };
  const Case cases[] = {
      {{"FLEET.DB", "FLEET.PHOTO"}, "FLEET.DB", "FLEET.PHOTO"},
      {{"FLEET.DB", "fleet.photo"}, "FLEET.DB", "fleet.photo"},
      {{"fleet.db", "Fleet.Photo"}, "fleet.db", "Fleet.Photo"},
      {{"АВТО.DB", "авто.photo"}, "АВТО.DB", "авто.photo"},
      {{"fleet.db", "FLEET.photo", "fleet.photo"}, "fleet.db", "fleet.photo"},
      {{"fleet.db", "fleet.PHOTO", "FLEET.photo"}, "fleet.db", "FLEET.photo"},
      {{"FLEET.DB"}, "FLEET.DB", "FLEET.PHOTO"},  // missing: named as looked for
      {{"fleet.db", "fleet.photo.x"}, "fleet.db", "fleet.photo"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // Where the file system itself ignores letter case (Windows), names that differ in case
    // alone are one file, which the name as looked for opens.
    testing::WriteFile(dir / "case", "");
    const bool case_sensitive = !std::filesystem::exists(sys::FsPath(dir / "CASE"));
    for (const std::string& name : c.files) testing::WriteFile(dir / name, name);
    const std::string found = case_sensitive ? dir / c.found : PhotoDbPath(dir / c.old_db);
    EXPECT_EQ(FindPhotoDb(dir / c.old_db), found) << c.old_db << " " << c.files.size();
  }
  EXPECT_EQ(FindPhotoDb("/missing-dir/FLEET.DB"), "/missing-dir/FLEET.PHOTO");
}

TEST(AttachmentNameTest, LastElementOrMadeFromTableAndId) {
  struct Case {
    std::string src, name, ext;
  } cases[] = {
      {"C:\\Фото\\front.JPG", "front.JPG", ".JPG"},
      {"/home/u/scan.tar.gz", "scan.tar.gz", ".gz"},
      {"dir.d\\README", "README", ""},
      {"plan.", "plan.", "."},
      {"", "cars17.jpg", ".jpg"},
      {"C:\\photos\\", "cars17.jpg", ".jpg"},
      {"photos/", "cars17.jpg", ".jpg"},
  };
  for (const Case& c : cases) {
    std::string name = AttachmentName(c.src, "cars", "17");
    EXPECT_EQ(name, c.name) << c.src;
    EXPECT_EQ(FileExt(name), c.ext) << c.src;
  }
  // A separator ends the search for the dot.
  EXPECT_EQ(FileExt("dir.d/README"), "");
  EXPECT_EQ(FileExt("dir.d\\README"), "");
}

TEST(DocumentDateTest, FirstTenBytesAsValidDate) {
  const std::pair<std::string, std::string> dates[] = {
      {"2019-04-05 10:11:12", "20190405"},
      {"2019-04-05", "20190405"},
      {"2019-04-05T10:11:12Z", "20190405"},
      {"2020-02-29", "20200229"},
  };
  for (const auto& [changed, date] : dates) EXPECT_EQ(DocumentDate(changed), date) << changed;
  // Another order or separator, too few digits or a letter among them, a day or month the
  // calendar has not: no date.
  for (const std::string changed :
       {"05.04.2019", "2019-4-5", "2019-4-5 10:11", "2019-04-0", "", "2019-02-29", "2019-04-31",
        "2019-13-01", "2019-00-10", "2019-04-00", "20x9-04-05", "2019/04/05"}) {
    EXPECT_EQ(DocumentDate(changed), "") << changed;
  }
}

}  // namespace
}  // namespace motrek
