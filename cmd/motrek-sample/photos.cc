#include "cmd/motrek-sample/photos.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <tuple>

#include "cmd/motrek-sample/cleanup.h"
#include "cmd/motrek-sample/files.h"
#include "cmd/motrek-sample/jpeg.h"
#include "cmd/motrek-sample/writer.h"
#include "pkg/db/sqlite.h"
#include "pkg/sys/error.h"
#include "pkg/sys/os.h"

namespace sample {
namespace {

enum class Content { kJpeg, kProgressive, kPng, kPdf, kDocx, kOther, kEmpty, kNull, kBroken };

// Which owner of a table an attachment belongs to: the n-th old record (cyclic) or one that
// the old tables do not hold.
enum class Owner { kRecord, kMissing };

struct Attachment {
  std::string table;  // "cars", "rbm" or "drivers"
  Owner owner = Owner::kRecord;
  std::string title;
  std::string srcfile;
  std::optional<std::string> changed;  // nullopt: NULL
  Content content = Content::kJpeg;
  int width = 0, height = 0;
  int noise = 0;  // see MakeJpeg
};

// A 2 × 2 RGB picture, encoded by a reference PNG writer (zlib level 9).
const unsigned char kPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44,
    0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xFD,
    0xD4, 0x9A, 0x73, 0x00, 0x00, 0x00, 0x10, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0xF8,
    0xCF, 0x00, 0x04, 0xFF, 0x19, 0x20, 0x14, 0x00, 0x1B, 0xF2, 0x03, 0xFD, 0x3E, 0x97, 0x5D,
    0xA4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

constexpr char kPdf[] =
    "%PDF-1.4\n"
    "1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
    "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n"
    "trailer << /Root 1 0 R >>\n"
    "%%EOF\n";

// The start of a ZIP container, as a DOCX file begins; enough for a document of that type.
constexpr char kDocx[] = "PK\x03\x04\x14\x00\x06\x00sample document";
constexpr char kOther[] = "\x00\x01\x02 binary data \xFF\xFE";
// Begins like a JPEG but holds no image: the decoder must refuse it.
constexpr char kBroken[] = "\xFF\xD8\xFF\xE0 this is not really a JPEG \x00\x13";

// clang-format off
// Attachments that every photo database holds, each for one case the transfer must handle.
const std::vector<Attachment> kSpecial = {
    {"cars", Owner::kRecord, "Общий вид", "C:\\Фото\\Автомобили\\общий вид.jpg",
     "2019-04-05 10:11:12", Content::kJpeg, 2500, 1800},
    {"cars", Owner::kRecord, "Вид сбоку", "D:/Фото/Автомобили/ПОРТРЕТ.JPG",
     "2020-11-30 23:59:59", Content::kProgressive, 1800, 2500},
    {"cars", Owner::kRecord, "Вид сзади", "C:\\Фото\\зад.jpeg", "2021-01-02 03:04:05",
     Content::kJpeg, 1600, 1200},
    {"cars", Owner::kRecord, "Салон", "C:\\Фото\\салон.JPEG", "2021-06-07 08:09:10",
     Content::kProgressive, 640, 480},
    {"cars", Owner::kRecord, "Без имени файла", "", "2022-02-03 04:05:06", Content::kJpeg, 800,
     600},
    {"cars", Owner::kRecord, "Папка вместо файла", "C:\\Фото\\", "2022-02-03 04:05:07",
     Content::kJpeg, 480, 640},
    {"cars", Owner::kRecord, "Схема", "C:\\Сканы\\схема.png", "2019-04-05 10:11:12",
     Content::kPng},
    {"cars", Owner::kRecord, "ПТС", "C:\\Документы\\ПТС.pdf", "2019-04-05 10:11:12",
     Content::kPdf},
    {"cars", Owner::kRecord, "Договор аренды", "C:\\Документы\\договор.docx", "05.04.2019",
     Content::kDocx},
    {"cars", Owner::kRecord, "Данные", "C:\\Документы\\данные.xyz", "2019-4-5",
     Content::kOther},
    {"cars", Owner::kRecord, "Описание", "/home/user/Документы/README", std::nullopt,
     Content::kOther},
    {"cars", Owner::kRecord, "Пустой файл", "C:\\Фото\\пусто.jpg", "2019-04-05 10:11:12",
     Content::kEmpty},
    {"cars", Owner::kRecord, "Повреждённый снимок", "C:\\Фото\\битый.jpg",
     "2019-04-05 10:11:12", Content::kBroken},
    {"cars", Owner::kMissing, "Чужой снимок", "C:\\Фото\\чужой.jpg", "2019-04-05 10:11:12",
     Content::kJpeg, 320, 240},
    {"rbm", Owner::kRecord, "Трактор", "C:\\Фото\\Техника\\трактор.jpg", "2018-08-08 08:08:08",
     Content::kJpeg, 1024, 768},
    {"rbm", Owner::kRecord, "Паспорт самоходной машины",
     "C:\\Документы\\Техника\\паспорт.pdf", "2018-08-09 09:09:09", Content::kPdf},
    {"drivers", Owner::kRecord, "Фото на пропуск", "C:\\Фото\\Водители\\иванов.jpg",
     "2017-07-07 07:07:07", Content::kJpeg, 480, 640},
    {"drivers", Owner::kRecord, "Водительское удостоверение",
     "C:\\Документы\\Водители\\права.pdf", "2017-07-08 07:07:07", Content::kPdf},
    {"drivers", Owner::kRecord, "Нет данных", "C:\\Фото\\Водители\\нет.jpg",
     "2017-07-09 07:07:07", Content::kNull},
    {"drivers", Owner::kMissing, "Подпись", "C:\\Сканы\\подпись.png", "2017-07-10 07:07:07",
     Content::kPng},
};

// Sizes of the ordinary photos: small, so that many of them stay quick to make and import.
const std::pair<int, int> kOrdinarySizes[] = {{640, 480}, {480, 640}, {800, 600}, {320, 240},
                                              {1024, 768}};
// clang-format on

constexpr uint32_t kDistinctPictures = 6;

// A camera photo of 12 megapixels: with this noise its file is about 5 MB, as a camera's.
constexpr int kLargeWidth = 4000;
constexpr int kLargeHeight = 3000;
constexpr int kLargeNoise = 32;

// The ordinary attachment number `i`: mostly vehicle photos, then staff and machines, with
// a PDF now and then and an upper-case extension on some.
Attachment ordinary(int i) {
  Attachment a;
  int slot = i % 20;
  a.table = slot < 12 ? "cars" : slot < 15 ? "rbm" : "drivers";
  int month = 1 + i % 12;
  a.changed = std::to_string(2018 + i % 6) + (month < 10 ? "-0" : "-") + std::to_string(month) +
              "-15 12:30:00";
  if (i % 10 == 9) {
    a.title = "Скан документа " + std::to_string(i);
    a.srcfile = "C:\\Документы\\скан" + std::to_string(i) + ".pdf";
    a.content = Content::kPdf;
    return a;
  }
  auto [w, h] = kOrdinarySizes[i % std::size(kOrdinarySizes)];
  a.title = "Фото " + std::to_string(i);
  a.srcfile = (i % 3 ? "C:\\Фото\\снимок" : "/mnt/фото/снимок") + std::to_string(i) +
              (i % 7 == 3 ? ".JPG" : ".jpg");
  a.content = i % 5 == 2 ? Content::kProgressive : Content::kJpeg;
  a.width = w;
  a.height = h;
  return a;
}

// The large photo number `i`: a vehicle photo straight from a camera.
Attachment large(int i) {
  Attachment a;
  a.table = "cars";
  a.title = "Снимок с камеры " + std::to_string(i);
  char name[32];
  std::snprintf(name, sizeof name, "IMG_%04d.JPG", i + 1);
  a.srcfile = std::string("C:\\Фото\\Камера\\") + name;
  a.changed = "2023-05-20 14:00:00";
  a.width = kLargeWidth;
  a.height = kLargeHeight;
  a.noise = kLargeNoise;
  return a;
}

class Contents {
 public:
  std::optional<std::string> Of(const Attachment& a, uint32_t seed) {
    switch (a.content) {
      case Content::kJpeg:
      case Content::kProgressive:
        return jpeg(a, seed);
      case Content::kPng:
        return std::string(reinterpret_cast<const char*>(kPng), sizeof kPng);
      case Content::kPdf:
        return std::string(kPdf);
      case Content::kDocx:
        return std::string(kDocx, sizeof kDocx - 1);
      case Content::kOther:
        return std::string(kOther, sizeof kOther - 1);
      case Content::kEmpty:
        return std::string();
      case Content::kNull:
        return std::nullopt;
      case Content::kBroken:
        return std::string(kBroken, sizeof kBroken - 1);
    }
    return std::nullopt;
  }

 private:
  // The same few pictures serve many rows: encoding is the slow part of making a large set.
  std::string jpeg(const Attachment& a, uint32_t seed) {
    JpegScan scan =
        a.content == Content::kProgressive ? JpegScan::kProgressive : JpegScan::kBaseline;
    // Each noisy photo is a picture of its own, as a camera's are.
    if (a.noise > 0) return MakeJpeg(a.width, a.height, scan, seed, a.noise);
    auto key = std::make_tuple(a.width, a.height, scan, seed % kDistinctPictures);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      it = cache_.emplace(key, MakeJpeg(a.width, a.height, scan, seed % kDistinctPictures)).first;
    }
    return it->second;
  }

  std::map<std::tuple<int, int, JpegScan, uint32_t>, std::string> cache_;
};

std::vector<Attachment> attachments(int count, int large_count) {
  std::vector<Attachment> all = kSpecial;
  for (int i = 0; static_cast<int>(all.size()) < count; ++i) all.push_back(ordinary(i));
  for (int i = 0; i < large_count; ++i) all.push_back(large(i));
  return all;
}

int64_t writeTable(db::Conn& conn, const std::string& table, const std::vector<int64_t>& ids,
                   const std::vector<Attachment>& all, Contents& contents) {
  std::string owner = "id" + table;
  TableWriter w(conn, table + "_ph",
                "id INTEGER PRIMARY KEY, changed TEXT, name TEXT, srcfile TEXT, " + owner +
                    " INTEGER, data BLOB");
  // An owner id well above every old one stands for a record the old tables do not hold.
  int64_t missing = (ids.empty() ? 0 : *std::max_element(ids.begin(), ids.end())) + 1000;
  size_t nth = 0;
  for (const Attachment& a : all) {
    if (a.table != table) continue;
    int64_t id = w.rows() + 1;
    w.Int("id", id);
    if (a.changed) w.Text("changed", *a.changed);
    w.Text("name", a.title);
    w.Text("srcfile", a.srcfile);
    bool known = a.owner == Owner::kRecord && !ids.empty();
    w.Int(owner, known ? ids[nth++ % ids.size()] : missing);
    if (auto bytes = contents.Of(a, static_cast<uint32_t>(id))) w.Blob("data", std::move(*bytes));
    w.Insert();
  }
  w.Commit();
  return w.rows();
}

}  // namespace

std::string PhotoPath(const std::string& old_path) {
  std::string path = sys::AbsolutePath(old_path);
  bool replaced = false;
  for (size_t at = path.find(".db"); at != std::string::npos; at = path.find(".db", at)) {
    path.replace(at, 3, ".photo");
    at += 6;
    replaced = true;
  }
  if (!replaced)
    sys::Fail("%s: the path holds no \".db\" to derive the photo database from", old_path);
  return path;
}

std::vector<TableCount> MakePhotos(const std::string& path, int count, int large_count,
                                   const OldIds& owners) {
  std::error_code ec;
  if (std::filesystem::exists(sys::FsPath(path), ec)) sys::Fail("%s already exists", path);
  std::vector<Attachment> all = attachments(count, large_count);
  Contents contents;
  MakeParentDirs(path);
  RemoveUnlessKept cleanup(path);
  std::vector<TableCount> counts;
  WritingFile(path, [&] {
    db::Conn conn = db::Conn::Open(path, db::Conn::Mode::kReadWrite);
    counts.push_back({"cars_ph", writeTable(conn, "cars", owners.cars, all, contents)});
    counts.push_back({"rbm_ph", writeTable(conn, "rbm", owners.rbm, all, contents)});
    counts.push_back({"drivers_ph", writeTable(conn, "drivers", owners.drivers, all, contents)});
  });
  cleanup.Keep();
  return counts;
}

}  // namespace sample
