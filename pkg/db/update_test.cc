#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "pkg/db/batch.h"
#include "pkg/db/db.h"
#include "pkg/db/dump_test.h"
#include "pkg/img/image.h"
#include "pkg/img/jpeg.h"
#include "pkg/img/jpeg_testing.h"
#include "pkg/img/resize.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace db {
namespace {

using Uploads = std::map<std::string, std::vector<FileUpload>>;
using Values = std::map<std::string, Value>;

// Whole seconds of the clock the record writer stamps files with. time() reads a coarser
// clock that can lag it by a few milliseconds, enough to end a bracket a second early.
int64_t nowSeconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

// A colour JPEG of the given size with a smooth pattern, so it compresses like a photo.
std::string Jpeg(int width, int height) {
  return img::testing::MakeJpeg(width, height, 3, [&](int y, uint8_t* row) {
    for (int x = 0; x < width; ++x) {
      row[x * 3] = static_cast<uint8_t>(x * 255 / width);
      row[x * 3 + 1] = static_cast<uint8_t>(y * 255 / height);
      row[x * 3 + 2] = static_cast<uint8_t>((x + y) % 256);
    }
  });
}

// "WxH" of a complete JPEG file, or the decoder's message.
std::string JpegSize(std::string_view data) {
  try {
    img::Buffer<uint8_t> pixels;
    img::Image image = img::DecodeJpeg(data, 1 << 20, pixels);
    if (!data.ends_with("\xFF\xD9")) return "no end marker";
    return std::to_string(image.width) + "x" + std::to_string(image.height);
  } catch (const sys::Failure& e) {
    return e.what();
  }
}

FileUpload Upload(std::string name, std::string mime, std::string bytes) {
  auto size = static_cast<int64_t>(bytes.size());
  return {
      .Name = std::move(name), .Size = size, .Mime = std::move(mime), .Bytes = std::move(bytes)};
}

const char kBase[] = R"(
tables:
  - name: cars
    fields:
      - {name: id, type: int}
      - {name: num, type: str, size: 16}
      - {name: photo, type: image}
      - {name: scans, type: image, size: 3}
  - name: doccars
    fields:
      - {name: id, type: int}
      - {name: car, type: link, link: cars}
      - {name: title, type: str, size: 64}
      - {name: date, type: date}
      - {name: files, type: file}
      - {name: tg, type: tags, link: tags}
)";

// The record writer's own tables are the target application's; these stand in for them.
const char kAppTables[] = R"(
CREATE TABLE storage (id INTEGER PRIMARY KEY AUTOINCREMENT, tbl TEXT, col TEXT, iditem INTEGER,
  name TEXT, size INTEGER, modtime INTEGER, mime TEXT, preview INTEGER,
  unit INTEGER NOT NULL DEFAULT 0, offset INTEGER NOT NULL DEFAULT 0);
CREATE TABLE delstorage (id INTEGER PRIMARY KEY AUTOINCREMENT, idstorage INTEGER);
)";

class UpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = sys::MakeTempDir("update_test");
    std::filesystem::create_directory(dir_ + "/storage");
    base_ = LoadBase(kBase);
    {
      Conn conn = Conn::Open(dir_ + "/app.db", Conn::Mode::kReadWrite);
      conn.Exec(kAppTables);
      Tx tx(conn);
      for (const Table& table : base_->Tables) CreateTable(tx, table);
      tx.Commit();
    }
    db_ = CreateDB("sqlite", dir_ + "/app.db", dir_ + "/storage", *base_);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dump(const std::string& sql) { return Dump(db_->conn(), sql); }

  std::string update(std::string_view table, std::string_view id, const Values& values,
                     const Uploads& uploads) {
    return db_->Update(table, id, values, uploads);
  }

  std::string updateError(std::string_view table, std::string_view id, const Values& values,
                          const Uploads& uploads) {
    try {
      update(table, id, values, uploads);
    } catch (const sys::Failure& e) {
      return e.what();
    }
    return "no failure";
  }

  std::string read(const std::string& path) {
    std::ifstream in(dir_ + "/" + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The stored bytes of the file `id`, split into the image and its preview.
  std::pair<std::string, std::string> stored(int64_t id) {
    Rows rows =
        db_->conn().Query("SELECT unit, offset, size, preview FROM storage WHERE id = ?", {id});
    EXPECT_TRUE(rows.Next());
    int64_t unit = rows.Int(0), offset = rows.Int(1), size = rows.Int(2), preview = rows.Int(3);
    int64_t n = unit > 0 ? unit : id;
    std::string path = "storage/" + std::to_string(n / 1000 + 1) + "/" + std::to_string(n) +
                       (unit > 0 ? ".unit" : "");
    std::string all = read(path);
    if (static_cast<int64_t>(all.size()) < offset + size + preview) return {"short file", ""};
    return {all.substr(offset, size), all.substr(offset + size, preview)};
  }

  std::string dir_;
  std::unique_ptr<Base> base_;
  std::unique_ptr<DB> db_;
};

TEST_F(UpdateTest, PhotoOfAnExistingRecord) {
  std::string photo = Jpeg(300, 200);
  int64_t before = nowSeconds();
  EXPECT_EQ(update("cars", "12", {}, {{"photo", {Upload("a.jpg", "image/jpeg", photo)}}}), "12");
  int64_t after = nowSeconds();

  EXPECT_EQ(dump("SELECT count(*) FROM cars"), "0");
  EXPECT_EQ(dump("SELECT id, tbl, col, iditem, name, mime, unit, offset FROM storage"),
            "1|cars|photo|12|a.jpg|image/jpeg|1|0");
  int64_t modtime = std::stoll(dump("SELECT modtime FROM storage"));
  EXPECT_GE(modtime, before);
  EXPECT_LE(modtime, after);
  // An image that fits is kept as it came, with a preview behind it.
  auto [image, preview] = stored(1);
  EXPECT_EQ(image, photo);
  EXPECT_EQ(JpegSize(preview), "100x67");

  // Id "0" without values makes no record and registers the file against 0.
  EXPECT_EQ(update("cars", "0", {}, {{"photo", {Upload("b.jpg", "image/jpeg", photo)}}}), "0");
  EXPECT_EQ(dump("SELECT count(*) FROM cars"), "0");
  EXPECT_EQ(dump("SELECT id, iditem, name, unit, offset FROM storage WHERE id = 2"),
            "2|0|b.jpg|1|" + std::to_string(photo.size() + preview.size()));
}

TEST_F(UpdateTest, DocumentMakesTheRecordAndRegistersItsFile) {
  std::vector<std::string> statements;
  sqlite3_trace_v2(
      db_->conn().handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* out, void*, void* sql) {
        static_cast<std::vector<std::string>*>(out)->emplace_back(static_cast<const char*>(sql));
        return 0;
      },
      &statements);
  Values values = {{"car", int64_t{12}},
                   {"title", std::string("Паспорт")},
                   {"date", std::string("20190405")},
                   {"id", int64_t{99}},
                   {"nosuch", int64_t{1}}};
  // The stated size is stored as given for a file that is not a JPEG.
  FileUpload pdf{.Name = "p.pdf", .Size = 1234, .Mime = "application/pdf", .Bytes = "%PDF-1.4"};
  EXPECT_EQ(update("doccars", "", values, {{"files", {pdf}}}), "1");
  sqlite3_trace_v2(db_->conn().handle(), 0, nullptr, nullptr);

  EXPECT_EQ(dump("SELECT id, car, title, date FROM doccars"), "1|12|Паспорт|20190405");
  EXPECT_EQ(dump("SELECT tbl, col, iditem, name, size, mime, preview FROM storage"),
            "doccars|files|1|p.pdf|1234|application/pdf|0");
  EXPECT_EQ(read("storage/1/1.unit"), "%PDF-1.4");
  EXPECT_EQ(std::count(statements.begin(), statements.end(),
                       "INSERT INTO doccars (car,title,date) VALUES (?,?,?)"),
            1);
  // One savepoint: outside a batch inside the write's own transaction, which takes the write
  // lock before its first read.
  ASSERT_GE(statements.size(), 4u);
  EXPECT_EQ(statements[0], "BEGIN IMMEDIATE");
  EXPECT_EQ(statements[1], "SAVEPOINT motrek_write");
  EXPECT_EQ(statements[statements.size() - 2], "RELEASE motrek_write");
  EXPECT_EQ(statements.back(), "COMMIT");

  // Without uploads a plain record is written; without values nothing is.
  EXPECT_EQ(update("doccars", "0", {{"title", std::string("Без файла")}}, {}), "2");
  EXPECT_EQ(update("doccars", "", {}, {}), "");
  EXPECT_EQ(dump("SELECT count(*) FROM doccars"), "2");
}

TEST_F(UpdateTest, UploadsPerFieldAndKind) {
  std::string small = Jpeg(120, 90), other = Jpeg(90, 120);
  std::string png = "\x89PNG\r\n\x1a\n-not-decoded";
  EXPECT_EQ(
      update(
          "cars", "5", {},
          {{"photo",
            {Upload("first.jpg", "image/jpeg", small), Upload("second.jpg", "image/jpeg", other)}},
           {"scans",
            {Upload("s.jpg", "image/jpeg", other), Upload("s.png", "image/png", png),
             Upload("s2.png", "image/png", png), Upload("s3.png", "image/png", png)}},
           {"num", {Upload("num.png", "image/png", png)}},
           {"nosuch", {Upload("x.png", "image/png", png)}}}),
      "5");
  // Fields in table order; at most the field's size of uploads, in the order given.
  EXPECT_EQ(dump("SELECT id, col, name, mime, preview > 0 FROM storage ORDER BY id"),
            "1|photo|first.jpg|image/jpeg|1;"
            "2|scans|s.jpg|image/jpeg|1;"
            "3|scans|s.png|image/png|0;"
            "4|scans|s2.png|image/png|0");
  auto [first, first_preview] = stored(1);
  EXPECT_EQ(first, small);
  EXPECT_EQ(JpegSize(first_preview), "100x75");
  auto [scan, scan_preview] = stored(2);
  EXPECT_EQ(JpegSize(scan), "90x120");
  EXPECT_EQ(JpegSize(scan_preview), "75x100");
  // The PNG after a JPEG goes unchanged, without preview, into the same unit behind it.
  EXPECT_EQ(stored(3), std::make_pair(png, std::string()));
  EXPECT_EQ(dump("SELECT unit, offset FROM storage WHERE id = 3"),
            "1|" + std::to_string(first.size() + first_preview.size() + scan.size() +
                                  scan_preview.size()));
}

TEST_F(UpdateTest, LargeJpegIsBoundedAndGetsAPreview) {
  EXPECT_EQ(
      update("cars", "7", {}, {{"photo", {Upload("big.jpg", "image/jpeg", Jpeg(4000, 3000))}}}),
      "7");
  auto [image, preview] = stored(1);
  EXPECT_EQ(JpegSize(image), "2000x1500");
  EXPECT_EQ(JpegSize(preview), "100x75");
  EXPECT_EQ(dump("SELECT size, preview FROM storage"),
            std::to_string(image.size()) + "|" + std::to_string(preview.size()));
}

TEST_F(UpdateTest, LongFileIsStoredAlone) {
  std::string scan(6000000, 'x');
  EXPECT_EQ(update("cars", "3", {}, {{"scans", {Upload("scan.pdf", "application/pdf", scan)}}}),
            "3");
  EXPECT_EQ(dump("SELECT id, size, preview, unit, offset FROM storage"), "1|6000000|0|0|0");
  EXPECT_EQ(stored(1).first, scan);
}

// A file stored alone under the id the database gives next (one the application deleted
// but kept) is never replaced: the new file takes the next free id; the same bytes already
// there, as an interrupted write leaves them, are taken as stored.
TEST_F(UpdateTest, LongFileNeverReplacesAFileStoredUnderItsId) {
  std::filesystem::create_directory(dir_ + "/storage/1");
  std::ofstream(dir_ + "/storage/1/1", std::ios::binary) << "kept by the application";
  std::string scan(6000000, 'x');
  update("cars", "3", {}, {{"scans", {Upload("scan.pdf", "application/pdf", scan)}}});
  EXPECT_EQ(dump("SELECT id, unit FROM storage"), "2|0");
  EXPECT_EQ(read("storage/1/1"), "kept by the application");
  EXPECT_EQ(stored(2).first, scan);

  std::ofstream(dir_ + "/storage/1/3", std::ios::binary) << scan;
  update("cars", "4", {}, {{"scans", {Upload("scan.pdf", "application/pdf", scan)}}});
  EXPECT_EQ(dump("SELECT id, iditem FROM storage WHERE id = 3"), "3|4");
  EXPECT_EQ(stored(3).first, scan);
}

TEST_F(UpdateTest, FailureLeavesNoRowAndFreesTheStorage) {
  FileUpload broken = Upload("b.jpg", "image/jpeg", "\xFF\xD8\xFF\xE0 this is no image");
  FileUpload pdf = Upload("a.pdf", "application/pdf", "%PDF");
  std::string decoder_error;
  try {
    img::Resize(broken.Bytes, 2000);
  } catch (const sys::Failure& e) {
    decoder_error = e.what();
  }
  ASSERT_NE(decoder_error, "");

  // The record row goes with the failed file.
  Values values = {{"car", int64_t{12}}, {"title", std::string("Скан")}};
  EXPECT_EQ(updateError("doccars", "", values, {{"files", {broken}}}), decoder_error);
  EXPECT_EQ(dump("SELECT count(*) FROM doccars"), "0");
  // So does the row of a file stored before it; its bytes stay in the unit.
  EXPECT_EQ(updateError("cars", "5", {}, {{"scans", {pdf, broken}}}), decoder_error);
  EXPECT_EQ(dump("SELECT count(*) FROM storage"), "0");
  EXPECT_EQ(db_->files().Units, std::vector<int64_t>{1});

  ASSERT_TRUE(db_->files().Mutex.try_lock());
  db_->files().Mutex.unlock();
  EXPECT_EQ(update("doccars", "", values, {{"files", {pdf}}}), "1");
  EXPECT_EQ(dump("SELECT id, iditem FROM storage"), "1|1");
}

// An upload prepared apart from the write, as on a worker thread, is stored as the write
// would have stored it, and a failed image fails the write at the point where it would have.
TEST_F(UpdateTest, PreparedUploadsStoreAsTheWriteWould) {
  const std::string photo = Jpeg(2400, 1000);
  update("cars", "1", {}, {{"photo", {Upload("a.jpg", "image/jpeg", photo)}}});
  std::map<std::string, std::vector<PreparedUpload>> prepared;
  prepared["photo"].push_back(PrepareUpload(Upload("a.jpg", "image/jpeg", photo)));
  EXPECT_FALSE(prepared["photo"][0].Failure);
  EXPECT_EQ(db_->Update("cars", "1", {}, prepared), "1");
  EXPECT_EQ(stored(2), stored(1));
  EXPECT_EQ(JpegSize(stored(2).first), "2000x833");
  EXPECT_EQ(dump("SELECT size, preview FROM storage WHERE id = 2"),
            dump("SELECT size, preview FROM storage WHERE id = 1"));

  FileUpload pdf{.Name = "p.pdf", .Size = 1234, .Mime = "application/pdf", .Bytes = "%PDF"};
  std::map<std::string, std::vector<PreparedUpload>> files;
  files["files"].push_back(PrepareUpload(pdf));
  EXPECT_EQ(db_->Update("doccars", "", {{"title", std::string("a")}}, files), "1");
  EXPECT_EQ(dump("SELECT name, size, preview FROM storage WHERE id = 3"), "p.pdf|1234|0");

  files["files"] = {PrepareUpload(Upload("b.jpg", "image/jpeg", "no image"))};
  std::string decoder_error = updateError("doccars", "", {{"title", std::string("b")}},
                                          {{"files", {Upload("b.jpg", "image/jpeg", "no image")}}});
  ASSERT_NE(decoder_error, "no failure");
  try {
    db_->Update("doccars", "", {{"title", std::string("b")}}, files);
    ADD_FAILURE() << "no failure";
  } catch (const sys::Failure& e) {
    EXPECT_EQ(e.what(), decoder_error);
  }
  EXPECT_EQ(dump("SELECT count(*) FROM doccars"), "1");
  EXPECT_EQ(dump("SELECT count(*) FROM storage"), "3");
}

// An image whose memory cannot be had fails with img::OutOfMemory and keeps its bytes, so
// that its work can be tried again; any other failure lets them go. The address space of a
// child process is capped below what a 14000 x 14000 image needs, which the address
// sanitizer's own reservations do not survive.
TEST(PrepareUploadTest, MemoryThatCannotBeHadKeepsTheBytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer cannot run with a capped address space";
#else
  if (!sys::IsPosix()) GTEST_SKIP() << "a process caps its address space with a POSIX limit";
  std::string big = img::testing::WithDeclaredSize(img::testing::MakeFlatJpeg(16, 16, {90, 90, 90}),
                                                   14000, 14000);
  PreparedUpload broken = PrepareUpload(Upload("b.jpg", "image/jpeg", "no image"));
  EXPECT_TRUE(broken.Failure);
  EXPECT_EQ(broken.Data, "");
  EXPECT_EXIT(
      {
        if (!sys::CapAddressSpace(int64_t{400} << 20)) std::exit(3);
        PreparedUpload out = PrepareUpload(Upload("a.jpg", "image/jpeg", big));
        bool kept = out.Data == big;
        try {
          if (out.Failure) std::rethrow_exception(out.Failure);
        } catch (const img::OutOfMemory& e) {
          std::fprintf(stderr, "%s\n", e.what());
          std::exit(kept ? 0 : 1);
        } catch (...) {
        }
        std::exit(2);
      },
      ::testing::ExitedWithCode(0), "Insufficient memory for a JPEG image of 14000x14000 pixels");
#endif
}

// Inside a batch each write stands alone: a failed one takes back its own rows (the file
// registered before a broken image, a record made for one), the others are committed with
// the batch.
TEST_F(UpdateTest, FailedWriteInABatchUndoesItsOwnRowsOnly) {
  FileUpload pdf = Upload("a.pdf", "application/pdf", "%PDF");
  FileUpload broken = Upload("b.jpg", "image/jpeg", "no image");
  Values values = {{"title", std::string("Скан")}};
  {
    Batch batch(db_->conn());
    EXPECT_EQ(update("doccars", "", values, {{"files", {pdf}}}), "1");
    EXPECT_NE(updateError("cars", "4", {}, {{"scans", {pdf, broken}}}), "no failure");
    EXPECT_NE(updateError("doccars", "", values, {{"files", {broken}}}), "no failure");
    EXPECT_EQ(update("doccars", "", values, {{"files", {pdf}}}), "2");
  }
  Conn other = Conn::Open(dir_ + "/app.db", Conn::Mode::kReadOnly);
  EXPECT_EQ(other.QueryValue("SELECT group_concat(id || ':' || title) FROM doccars"),
            "1:Скан,2:Скан");
  EXPECT_EQ(other.QueryValue("SELECT group_concat(iditem || ':' || name) FROM storage"),
            "1:a.pdf,2:a.pdf");
}

TEST_F(UpdateTest, UnknownTableAndBadRecordId) {
  FileUpload pdf = Upload("a.pdf", "application/pdf", "%PDF");
  EXPECT_EQ(updateError("nosuch", "", {}, {}), "unknown table nosuch");
  EXPECT_EQ(updateError("cars", "x", {}, {{"photo", {pdf}}}), "invalid record id \"x\"");
  EXPECT_EQ(updateError("cars", "", {}, {{"photo", {pdf}}}), "invalid record id \"\"");
  EXPECT_EQ(updateError("cars", "+-1", {}, {{"photo", {pdf}}}), "invalid record id \"+-1\"");
  EXPECT_EQ(updateError("cars", "99999999999999999999", {}, {{"photo", {pdf}}}),
            "invalid record id \"99999999999999999999\"");
  EXPECT_EQ(update("cars", "+8", {}, {{"photo", {pdf}}}), "+8");
  EXPECT_EQ(dump("SELECT iditem FROM storage"), "8");
}

}  // namespace
}  // namespace db
