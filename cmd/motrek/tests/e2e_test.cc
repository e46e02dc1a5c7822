// End-to-end runs of the built tool on data made by motrek-sample: the command line, the
// log, the target rows with their rewired links, "codes.json" and the file storage, as a
// user of the tool sees them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cmd/motrek/testing/tool.h"
#include "cmd/motrek/tests/fixture_test.h"
#include "pkg/db/sqlite.h"
#include "pkg/file/path.h"
#include "pkg/img/jpeg.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every row of a query, each column as its text (NULL as the empty text).
Rows selectRows(db::Conn& conn, const std::string& sql, const db::Params& params = {}) {
  Rows out;
  db::Rows rows = conn.Query(sql, params);
  while (rows.Next()) {
    std::vector<std::string> row;
    for (int i = 0; i < rows.ColumnCount(); ++i) row.push_back(rows.Bytes(i));
    out.push_back(std::move(row));
  }
  return out;
}

int64_t count(db::Conn& conn, const std::string& sql) { return std::stoll(conn.QueryValue(sql)); }

std::string decoded(const std::string& cp1251) { return sys::DecodeWindows1251ToUTF8(cp1251); }

// The correspondence a run wrote to "codes.json".
class Codes {
 public:
  explicit Codes(const std::string& path) : json_(nlohmann::json::parse(ReadFile(path))) {}

  const nlohmann::json& json() const { return json_; }

  // The new identifier of the old `id` of the old `table`; 0 when it has none.
  int64_t New(const std::string& table, const std::string& id) const {
    const nlohmann::json& ids = json_.at(table).at("Ids");
    auto it = ids.find(id);
    return it == ids.end() ? 0 : it->get<int64_t>();
  }

  // A link column as the rewrites leave it: the new identifier, or the old text when the
  // old record has none.
  std::string Relinked(const std::string& table, const std::string& old) const {
    int64_t id = New(table, old);
    return id > 0 ? std::to_string(id) : old;
  }

 private:
  nlohmann::json json_;
};

// One line of the log that must come at its place: the exact text, or with `prefix` any
// Info-ended line that begins with the text.
struct Line {
  std::string text;
  bool prefix = false;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

void expectLines(const std::string& log, const std::vector<Line>& want) {
  std::vector<std::string> lines = splitLines(log);
  ASSERT_EQ(lines.size(), want.size()) << log;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (want[i].prefix) {
      EXPECT_TRUE(lines[i].starts_with(want[i].text) && lines[i].ends_with("\r\n"))
          << "line " << i << ": " << lines[i] << " wanted " << want[i].text << "...\\r\\n";
    } else {
      EXPECT_EQ(lines[i], want[i].text) << "line " << i;
    }
  }
}

// The log without the combo warnings of the table copies, which the fleet base's combos
// decide. Each must be a warning line ended by a line feed alone, inside a copy.
std::string withoutComboWarnings(const std::string& log, int* dropped) {
  const std::string warning = "Предупреждение: неизвестное значение комбо ";
  std::string out;
  bool in_copy = false;
  *dropped = 0;
  for (const std::string& line : splitLines(log)) {
    if (line.starts_with("Импорт таблицы ")) in_copy = true;
    if (line.starts_with("Скопировано записей: ")) in_copy = false;
    if (in_copy && line.starts_with(warning) && line.ends_with("\n") && !line.ends_with("\r\n")) {
      ++*dropped;
      continue;
    }
    out += line;
  }
  return out;
}

// The insurance and inspection column groups of the old vehicle tables, with their kinds.
struct Group {
  std::string table;
  int kind;
  std::string num, end, company;
};

std::vector<Group> insuranceGroups() {
  std::vector<Group> groups;
  for (std::string table : {"cars", "rbm"}) {
    int kind = 0;
    for (std::string letter : {"", "v", "d", "g"}) {
      ++kind;
      if (table == "rbm" && letter == "g") continue;
      std::string p = "ins" + letter;
      groups.push_back({table, kind, p + "num", p + "end", p + "company"});
    }
  }
  return groups;
}

std::vector<Group> inspectionGroups() {
  std::vector<Group> groups;
  for (std::string table : {"cars", "rbm"}) {
    int kind = 0;
    for (std::string letter : {"", "i", "c", "p"}) {
      std::string p = "gc" + letter;
      groups.push_back({table, ++kind, p + "num", p + "end", ""});
    }
  }
  return groups;
}

std::string nonEmptyGroup(const Group& g) {
  return "COALESCE(" + g.num + ",'') != '' OR COALESCE(" + g.end + ",'') != ''";
}

// (new vehicle, kind, number) of every non-empty group: what insurance or techinsp must hold.
std::vector<std::tuple<std::string, std::string, std::string>> groupRows(
    db::Conn& old, const Codes& codes, const std::vector<Group>& groups) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const Group& g : groups) {
    for (const auto& row : selectRows(
             old, "SELECT id, " + g.num + " FROM " + g.table + " WHERE " + nonEmptyGroup(g))) {
      out.emplace_back(std::to_string(codes.New(g.table, row[0])), std::to_string(g.kind),
                       decoded(row[1]));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Rows that an earlier run left in the target, one statement per table; each links to the
// identifiers 1 and 2, so that a rewrite that strays onto them shows.
const std::vector<std::pair<std::string, std::string>> kEarlierRows = {
    {"companies", "INSERT INTO companies (name) VALUES ('Прежняя')"},
    {"cars", "INSERT INTO cars (regsign, owner, charge, trailer) VALUES ('ПРЕЖНИЙ', 1, 1, 2)"},
    {"workers", "INSERT INTO workers (fio, company) VALUES ('Прежний', 1)"},
    {"drivers", "INSERT INTO drivers (driver, car) VALUES (1, 2)"},
    {"shtat", "INSERT INTO shtat (worker, dolzh) VALUES (1, 1)"},
    {"journal", "INSERT INTO journal (car, company) VALUES (2, 1)"},
    {"insurance", "INSERT INTO insurance (car, number) VALUES (1, 'прежний')"},
    {"techinsp", "INSERT INTO techinsp (car, number) VALUES (1, 'прежний')"},
};
// How many rows of each: different counts keep the new identifiers of every table apart
// from the old ones.
const std::map<std::string, int64_t> kEarlierCount = {
    {"companies", 3}, {"cars", 4},    {"workers", 2},   {"drivers", 5},
    {"shtat", 1},     {"journal", 6}, {"insurance", 1}, {"techinsp", 2},
};

// Width and height of a JPEG; nothing when the bytes do not decode.
std::optional<std::pair<int, int>> jpegSize(const std::string& bytes) {
  img::Buffer<uint8_t> pixels;
  try {
    img::Image image = img::DecodeJpeg(bytes, 1 << 30, pixels);
    return std::make_pair(image.width, image.height);
  } catch (const sys::Failure&) {
    return std::nullopt;
  }
}

// The size an image of `w` x `h` is bounded to when its largest side may be `side` at most.
std::pair<int, int> bounded(std::pair<int, int> size, int side) {
  auto [w, h] = size;
  if (w <= side && h <= side) return size;
  auto scaled = [side](int64_t part, int64_t whole) {
    return std::max<int64_t>(1, (2 * part * side + whole) / (2 * whole));  // halves up
  };
  if (w >= h) return {side, static_cast<int>(scaled(h, w))};
  return {static_cast<int>(scaled(w, h)), side};
}

// The eight digits of a `changed` text that begins with a valid year-month-day date.
std::string documentDate(const std::string& changed) {
  if (changed.size() < 10 || changed[4] != '-' || changed[7] != '-') return "";
  std::string digits = changed.substr(0, 4) + changed.substr(5, 2) + changed.substr(8, 2);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "";
  std::chrono::year_month_day date{std::chrono::year(std::stoi(digits.substr(0, 4))),
                                   std::chrono::month(std::stoi(digits.substr(4, 2))),
                                   std::chrono::day(std::stoi(digits.substr(6, 2)))};
  return date.ok() ? digits : "";
}

std::string mimeOf(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : file_name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  static const std::map<std::string, std::string> kKnown = {
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"pdf", "application/pdf"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  auto it = kKnown.find(ext);
  return it == kKnown.end() ? "application/octet-stream" : it->second;
}

// One attachment of the photo database that must arrive in the storage.
struct Attachment {
  std::string source;  // old table: cars, rbm or drivers
  std::string id;      // its id in the photo database
  int64_t owner = 0;   // the new record it belongs to; 0 when the owner has none
  std::string name, mime, title, date, content;
  bool photo = false;
};

struct Expected {
  std::vector<Attachment> stored;   // in the order of storing
  std::vector<std::string> broken;  // photo ids whose content no decoder takes
  int photos = 0, documents = 0;
};

Expected expectedAttachments(const std::string& photo_path, const Codes& codes) {
  db::Conn photos = db::Conn::Open(photo_path, db::Conn::Mode::kReadOnly);
  Expected want;
  for (std::string table : {"cars", "rbm", "drivers"}) {
    for (const auto& row : selectRows(photos, "SELECT id, changed, name, srcfile, id" + table +
                                                  ", data FROM " + table + "_ph ORDER BY id")) {
      Attachment a;
      a.source = table;
      a.id = row[0];
      a.owner = codes.New(table, row[4]);
      a.content = row[5];
      if (a.content.empty()) continue;
      std::string path = decoded(row[3]);
      size_t slash = path.find_last_of("/\\");
      a.name = slash == std::string::npos ? path : path.substr(slash + 1);
      if (a.name.empty()) a.name = table + a.id + ".jpg";
      a.mime = mimeOf(a.name);
      a.title = decoded(row[2]);
      a.photo = a.mime == "image/jpeg";
      if (a.photo && !jpegSize(a.content)) {
        want.broken.push_back(a.id);
        continue;
      }
      if (!a.photo) a.date = documentDate(row[1]);
      ++(a.photo ? want.photos : want.documents);
      want.stored.push_back(std::move(a));
    }
  }
  return want;
}

// The bytes the storage keeps for one `storage` row: from its unit, or from its own file.
std::string storedBytes(const std::string& root, int64_t id, int64_t unit, int64_t offset,
                        int64_t length) {
  int64_t n = unit > 0 ? unit : id;
  std::string path = root + "/" + std::to_string(n / 1000 + 1) + "/" + std::to_string(n) +
                     (unit > 0 ? ".unit" : "");
  std::string all = ReadFile(path);
  if (offset < 0 || offset + length > static_cast<int64_t>(all.size())) {
    ADD_FAILURE() << path << " holds " << all.size() << " bytes, not " << offset + length;
    return "";
  }
  return all.substr(offset, length);
}

// Every stored image decodes, bounded to 2000 pixels (its original bytes when it fitted),
// and is followed by its preview of exactly the proportional size within 100 pixels.
void expectImage(const std::string& original, const std::string& image,
                 const std::string& preview) {
  std::optional<std::pair<int, int>> source = jpegSize(original);
  ASSERT_TRUE(source);
  std::optional<std::pair<int, int>> stored = jpegSize(image);
  ASSERT_TRUE(stored) << "the stored image does not decode";
  EXPECT_EQ(*stored, bounded(*source, 2000));
  if (bounded(*source, 2000) == *source) {
    EXPECT_TRUE(image == original) << "an image that fits is stored as it came";
  }
  std::optional<std::pair<int, int>> small = jpegSize(preview);
  ASSERT_TRUE(small) << "the preview does not decode";
  EXPECT_EQ(*small, bounded(*stored, 100));
}

void expectStorage(const std::string& app, const std::string& root, const Expected& want) {
  db::Conn target = db::Conn::Open(app, db::Conn::Mode::kReadOnly);
  Rows rows = selectRows(target,
                         "SELECT id, tbl, col, iditem, name, mime, size, preview, unit, offset "
                         "FROM storage ORDER BY id");
  ASSERT_EQ(rows.size(), want.stored.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<std::string>& r = rows[i];
    const Attachment& a = want.stored[i];
    SCOPED_TRACE(a.source + "_ph id " + a.id + " (" + a.name + ")");
    bool staff = a.source == "drivers";
    std::string table = a.photo ? (staff ? "workers" : "cars") : (staff ? "docworkers" : "doccars");
    EXPECT_EQ(r[1], table);
    EXPECT_EQ(r[2], a.photo ? "photo" : "files");
    EXPECT_EQ(r[4], a.name);
    EXPECT_EQ(r[5], a.mime);
    if (a.photo) {
      EXPECT_EQ(r[3], std::to_string(a.owner));
    } else {
      EXPECT_EQ(selectRows(target,
                           "SELECT " + std::string(staff ? "worker" : "car") +
                               ", title, date FROM " + table + " WHERE id = ?",
                           {static_cast<int64_t>(std::stoll(r[3]))}),
                (Rows{{std::to_string(a.owner), a.title, a.date}}));
    }
    int64_t size = std::stoll(r[6]), preview = std::stoll(r[7]);
    std::string bytes =
        storedBytes(root, std::stoll(r[0]), std::stoll(r[8]), std::stoll(r[9]), size + preview);
    if (a.photo) {
      expectImage(a.content, bytes.substr(0, size), bytes.substr(size));
    } else {
      EXPECT_EQ(preview, 0);
      EXPECT_TRUE(bytes == a.content) << "the document's bytes differ";
    }
  }
}

// The log lines of the photo transfer.
std::vector<Line> photoLines(const Expected& want) {
  std::vector<Line> lines = {{"Переносим фотографии и документы\r\n"}};
  for (const std::string& id : want.broken)
    lines.push_back({"Предупреждение: id " + id + ": ", true});
  lines.push_back({"Импортировано фотографий: " + std::to_string(want.photos) + "\r\n"});
  lines.push_back({"Импортировано документов: " + std::to_string(want.documents) + "\r\n"});
  return lines;
}

class EndToEndTest : public SamplePairTest {
 protected:
  // Makes the stand-in target, with rows of an earlier run, and the old database of
  // `vehicles` vehicles; with `photos` above 0 also the photo database beside it.
  void makePair(int vehicles, int photos) {
    ASSERT_NO_FATAL_FAILURE(SamplePairTest::makePair(vehicles, photos));
    db::Conn target = db::Conn::Open(app_, db::Conn::Mode::kReadWrite);
    for (const auto& [table, sql] : kEarlierRows) {
      for (int64_t i = 0; i < kEarlierCount.at(table); ++i) target.Exec(sql);
    }
    earlier_ = earlierRows(target);
  }

  // Runs the tool on the pair with `args` after -db and -o. The console shows the banner and
  // then exactly what the log holds; the error stream nothing but the run's end: its remarks
  // and what to do next.
  int motrek(const std::vector<std::string>& args) {
    ToolResult r = SamplePairTest::motrek(args);
    EXPECT_EQ(r.out, kBanner + log());
    EXPECT_TRUE(r.err.empty() || r.err.starts_with("Импорт завершён с замечаниями: ") ||
                r.err.starts_with("Что дальше: "))
        << r.err;
    return r.exit_code;
  }

  std::string log() const { return ReadFile(dir_ / "motrek.log"); }

  // The rows of the earlier run, to be found unchanged after the import.
  static std::map<std::string, Rows> earlierRows(db::Conn& target) {
    std::map<std::string, Rows> rows;
    for (const auto& [table, n] : kEarlierCount) {
      rows[table] =
          selectRows(target, "SELECT * FROM " + table + " WHERE id <= ? ORDER BY id", {n});
    }
    return rows;
  }

  // The count of rows of `table` that the run added.
  static int64_t added(db::Conn& target, const std::string& table) {
    return count(target, "SELECT COUNT(*) FROM " + table + " WHERE id > " +
                             std::to_string(kEarlierCount.at(table)));
  }

  // The lines the log begins with, up to the import.
  std::vector<Line> headLines() const {
    return {{"Версия 1.0.0\r\n"}, {"Исходная БД: " + old_ + "\r\n"}, {"Импорт в " + app_ + "\r\n"}};
  }

  // The lines of the record migration, with the counts the old tables must give.
  std::vector<Line> importLines() {
    db::Conn old = db::Conn::Open(old_, db::Conn::Mode::kReadOnly);
    std::vector<Line> lines;
    auto copy = [&](const std::string& table, const std::string& where = "") {
      lines.push_back({"Импорт таблицы " + table + "\r\n"});
      int64_t n = count(old, "SELECT COUNT(*) FROM " + table + where);
      lines.push_back({"Скопировано записей: " + std::to_string(n) + "\r\n"});
    };
    for (std::string table : {"cars", "rbm", "customer", "drivers", "cardrivers", "cardriversrbm"})
      copy(table);
    copy("drivers", " WHERE COALESCE(post, '') != ''");  // the staff positions
    copy("journal");
    copy("journalrbm");
    lines.insert(lines.end(), {{"Импорт страховок\r\n"},
                               {"Импорт ТО\r\n"},
                               {"Сохраняем соответствие кодов в codes.json\r\n"}});
    return lines;
  }

  const std::string codes_path_ = dir_ / "codes.json";
  const std::string app_ = file::JoinPath(prog_, "user/app.db");
  const std::string storage_ = file::JoinPath(prog_, "user/storage");
  std::map<std::string, Rows> earlier_;
};

// 17 vehicles give a trailer of a machine and two trailers of one tractor.
TEST_F(EndToEndTest, ImportWithoutPhotosRewiresEveryLink) {
  ASSERT_NO_FATAL_FAILURE(makePair(17, 25));
  ASSERT_EQ(motrek({"-ni"}), 0) << log();

  int warnings = 0;
  std::string log_text = withoutComboWarnings(log(), &warnings);
  EXPECT_GT(warnings, 0) << "the sample's unknown category letters warn";
  std::vector<Line> want = headLines();
  for (const Line& line : importLines()) want.push_back(line);
  want.push_back({"Импорт данных закончен!\r\n"});
  expectLines(log_text, want);

  Codes codes(codes_path_);
  std::set<std::string> tables;
  for (const auto& [table, ids] : codes.json().items()) {
    tables.insert(table);
    int64_t start = ids.at("StartID"), end = ids.at("EndID"), low = 0, high = 0;
    for (const auto& [old_id, id] : ids.at("Ids").items()) {
      int64_t value = id.get<int64_t>();
      low = low ? std::min(low, value) : value;
      high = std::max(high, value);
    }
    EXPECT_EQ(std::make_pair(start, end), std::make_pair(low, high)) << table;
  }
  EXPECT_EQ(tables, (std::set<std::string>{"cardrivers", "cardriversrbm", "cars", "customer",
                                           "drivers", "journal", "journalrbm", "rbm"}));

  db::Conn old = db::Conn::Open(old_, db::Conn::Mode::kReadOnly);
  db::Conn target = db::Conn::Open(app_, db::Conn::Mode::kReadOnly);
  EXPECT_EQ(earlierRows(target), earlier_) << "rows of the earlier run changed";
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM storage"), 0);

  auto old_count = [&](const std::string& sql) { return count(old, sql); };
  EXPECT_EQ(added(target, "cars"),
            old_count("SELECT (SELECT COUNT(*) FROM cars) + (SELECT COUNT(*) FROM rbm)"));
  EXPECT_EQ(added(target, "workers"), old_count("SELECT COUNT(*) FROM drivers"));
  EXPECT_EQ(added(target, "drivers"), old_count("SELECT (SELECT COUNT(*) FROM cardrivers) + "
                                                "(SELECT COUNT(*) FROM cardriversrbm)"));
  EXPECT_EQ(added(target, "shtat"),
            old_count("SELECT COUNT(*) FROM drivers WHERE COALESCE(post, '') != ''"));
  EXPECT_EQ(added(target, "journal"), old_count("SELECT (SELECT COUNT(*) FROM journal) + "
                                                "(SELECT COUNT(*) FROM journalrbm)"));
  // Companies: the organisations, then each insurer of a written policy not named so yet.
  std::string insurers;
  for (const Group& g : insuranceGroups()) {
    insurers += std::string(insurers.empty() ? "" : " UNION ") + "SELECT " + g.company +
                " AS name FROM " + g.table + " WHERE " + nonEmptyGroup(g);
  }
  EXPECT_EQ(
      added(target, "companies"),
      old_count("SELECT (SELECT COUNT(*) FROM customer) + (SELECT COUNT(*) FROM (" + insurers +
                ") WHERE COALESCE(name, '') != '' AND name NOT IN "
                "(SELECT name FROM customer))"));

  for (const auto& row : selectRows(old, "SELECT id, name FROM customer")) {
    EXPECT_EQ(selectRows(target, "SELECT name FROM companies WHERE id = ?",
                         {codes.New("customer", row[0])}),
              (Rows{{decoded(row[1])}}))
        << "customer " << row[0];
  }

  // Vehicles and machines: owner and person in charge, and tractor and trailer both ways;
  // of two trailers of one tractor, the later one is the tractor's.
  std::map<int64_t, std::string> trailer;
  for (std::string table : {"cars", "rbm"}) {
    Rows rows =
        selectRows(old, "SELECT id, idowner, idcharge, idtractor FROM " + table + " ORDER BY id");
    for (const auto& row : rows) {
      int64_t id = codes.New(table, row[0]);
      ASSERT_GT(id, kEarlierCount.at("cars")) << table << " " << row[0];
      EXPECT_EQ(selectRows(target, "SELECT owner, charge FROM cars WHERE id = ?", {id}),
                (Rows{{codes.Relinked("customer", row[1]), codes.Relinked("drivers", row[2])}}))
          << table << " " << row[0];
      trailer[id] = row[3];
    }
    for (const auto& row : rows) {
      int64_t id = codes.New(table, row[0]), tractor = codes.New(table, row[3]);
      if (tractor == 0) continue;
      trailer[id] = std::to_string(tractor);
      trailer[tractor] = std::to_string(id);
    }
  }
  for (const auto& [id, value] : trailer) {
    EXPECT_EQ(target.QueryValue("SELECT trailer FROM cars WHERE id = ?", {id}), value)
        << "trailer of car " << id;
  }

  for (const auto& row : selectRows(old, "SELECT id, idorgan FROM drivers")) {
    EXPECT_EQ(selectRows(target, "SELECT company FROM workers WHERE id = ?",
                         {codes.New("drivers", row[0])}),
              (Rows{{codes.Relinked("customer", row[1])}}))
        << "drivers " << row[0];
  }
  // Assignments and journal entries of vehicles, then of machines.
  struct Source {
    std::string table, vehicles, vehicle;
  };
  for (const Source& s :
       {Source{"cardrivers", "cars", "idcar"}, {"cardriversrbm", "rbm", "idrbm"}}) {
    const std::string& table = s.table;
    const std::string& vehicles = s.vehicles;
    for (const auto& row :
         selectRows(old, "SELECT id, iddriver, " + s.vehicle + " FROM " + table)) {
      EXPECT_EQ(selectRows(target, "SELECT driver, car FROM drivers WHERE id = ?",
                           {codes.New(table, row[0])}),
                (Rows{{codes.Relinked("drivers", row[1]), codes.Relinked(vehicles, row[2])}}))
          << table << " " << row[0];
    }
  }
  for (const Source& s : {Source{"journal", "cars", "idcar"}, {"journalrbm", "rbm", "idrbm"}}) {
    const std::string& table = s.table;
    const std::string& vehicles = s.vehicles;
    for (const auto& row : selectRows(old, "SELECT id, " + s.vehicle + ", idorgan FROM " + table)) {
      EXPECT_EQ(selectRows(target, "SELECT car, company FROM journal WHERE id = ?",
                           {codes.New(table, row[0])}),
                (Rows{{codes.Relinked(vehicles, row[1]), codes.Relinked("customer", row[2])}}))
          << table << " " << row[0];
    }
  }
  // Staff positions in the order of the staff, each linked to the worker its driver became.
  Rows workers;
  for (const auto& row :
       selectRows(old, "SELECT id FROM drivers WHERE COALESCE(post, '') != '' ORDER BY id"))
    workers.push_back({std::to_string(codes.New("drivers", row[0]))});
  EXPECT_EQ(selectRows(target, "SELECT worker FROM shtat WHERE id > ? ORDER BY id",
                       {kEarlierCount.at("shtat")}),
            workers);

  // Policies and inspections: one row per non-empty group, on the vehicle's new identifier.
  auto written = [&](const std::string& table, const std::string& kind) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& row :
         selectRows(target, "SELECT car, " + kind + ", number FROM " + table + " WHERE id > ?",
                    {kEarlierCount.at(table)}))
      out.emplace_back(row[0], row[1], row[2]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(written("insurance", "insuretype"), groupRows(old, codes, insuranceGroups()));
  EXPECT_EQ(written("techinsp", "techinsptype"), groupRows(old, codes, inspectionGroups()));
}

TEST_F(EndToEndTest, FullRunStoresPhotosAndDocuments) {
  ASSERT_NO_FATAL_FAILURE(makePair(12, 25));
  ASSERT_EQ(motrek({}), 0) << log();

  Expected want = expectedAttachments(photo_, Codes(codes_path_));
  EXPECT_EQ(want.broken.size(), 1u) << "the sample holds one broken JPEG";
  int warnings = 0;
  std::vector<Line> lines = headLines();
  for (const Line& line : importLines()) lines.push_back(line);
  for (const Line& line : photoLines(want)) lines.push_back(line);
  lines.push_back({"Импорт данных закончен!\r\n"});
  expectLines(withoutComboWarnings(log(), &warnings), lines);
  expectStorage(app_, storage_, want);
}

TEST_F(EndToEndTest, PhotosAloneFindTheirOwnersThroughTheCodesFile) {
  ASSERT_NO_FATAL_FAILURE(makePair(12, 25));
  ASSERT_EQ(motrek({"-ni"}), 0) << log();
  int64_t cars = 0;
  {
    db::Conn target = db::Conn::Open(app_, db::Conn::Mode::kReadOnly);
    cars = count(target, "SELECT COUNT(*) FROM cars");
  }

  ASSERT_EQ(motrek({"-i"}), 0) << log();
  Expected want = expectedAttachments(photo_, Codes(codes_path_));
  std::vector<Line> lines = headLines();
  for (const Line& line : photoLines(want)) lines.push_back(line);
  lines.push_back({"Импорт данных закончен!\r\n"});
  expectLines(log(), lines);
  expectStorage(app_, storage_, want);
  db::Conn target = db::Conn::Open(app_, db::Conn::Mode::kReadOnly);
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM cars"), cars) << "-i copied records again";
}

TEST_F(EndToEndTest, MissingPhotoDatabaseEndsTheRunAfterTheCodesFile) {
  ASSERT_NO_FATAL_FAILURE(makePair(2, 0));
  EXPECT_EQ(motrek({}), 1);
  std::string text = log();
  EXPECT_TRUE(
      text.ends_with("\r\nПереносим фотографии и документы\r\n"
                     "ОШИБКА: Исходная БД " +
                     photo_ + " с фотографиями не найдена\r\n"))
      << text;
  EXPECT_EQ(Codes(codes_path_).json().size(), 8u);
}

// A write that the database answers by rolling back the open transaction on its own (here
// the vehicles' identifiers run out, which it reports as a full database): the log's last
// line and the report name the rows taken back with the failure, and the report's figures and
// reconciliation count only what the database holds.
TEST_F(EndToEndTest, RowsTakenBackWithAFailureAreCountedNowhere) {
  ASSERT_NO_FATAL_FAILURE(makePair(40, 0));
  int64_t old_cars = 0;
  {
    db::Conn old = db::Conn::Open(old_, db::Conn::Mode::kReadOnly);
    old_cars = count(old, "SELECT COUNT(*) FROM cars");
    db::Conn target = db::Conn::Open(app_, db::Conn::Mode::kReadWrite);
    target.Exec("INSERT INTO cars (id, regsign) VALUES (9223372036854775797, 'ПОСЛЕДНИЙ')");
  }
  ASSERT_GT(old_cars, 10);  // the eleventh finds no identifier left
  EXPECT_EQ(motrek({"-ni"}), 1);
  // The disk has room: the database met a limit of its own.
  std::string text = log();
  size_t from = text.rfind('\n', text.size() - 2) + 1;
  const std::string last = text.substr(from, text.size() - from - 1);
  EXPECT_TRUE(std::regex_match(
      last, std::regex("ОШИБКА: целевая база данных .*app\\.db \\(этап «Импорт таблицы cars», "
                       "старая запись id [0-9]+\\) достигла предела SQLite .* свободно [0-9,]+ "
                       "(МБ|ГБ|ТБ): места на диске хватает, такую базу дальше не заполнить "
                       "\\(database or disk is full\\); вместе с ней база данных отменила "
                       "записи после последней фиксации: cars 10")))
      << text;

  db::Conn target = db::Conn::Open(app_, db::Conn::Mode::kReadOnly);
  EXPECT_EQ(count(target, "SELECT COUNT(*) FROM cars"), kEarlierCount.at("cars") + 1);
  nlohmann::json report = nlohmann::json::parse(ReadFile(dir_ / "motrek-report.json"));
  const nlohmann::json& failure = report["run"]["failure"];
  EXPECT_EQ(failure["message"], last);
  EXPECT_EQ(failure["rolled_back"], nlohmann::json::parse(R"([{"from": "cars", "rows": 10}])"));
  EXPECT_EQ(report["tables"][0]["old_table"], "cars");
  EXPECT_EQ(report["tables"][0]["rows_written"], 0);
  EXPECT_EQ(report["tables"][0]["rows_read"], 11);
  for (const nlohmann::json& table : report["reconciliation"]["target_tables"]) {
    EXPECT_TRUE(table["ok"].get<bool>()) << table.dump();
    EXPECT_EQ(table["after"].get<int64_t>() - table["before"].get<int64_t>(), table["written"])
        << table.dump();
  }
  EXPECT_EQ(report["reconciliation"]["mismatches"], nlohmann::json::array());
}

TEST_F(EndToEndTest, PhotosAloneWithoutCodesFileEndTheRun) {
  ASSERT_NO_FATAL_FAILURE(makePair(2, 0));
  EXPECT_EQ(motrek({"-i"}), 1);
  std::string text = log();
  EXPECT_TRUE(text.ends_with("\r\nИмпорт в " + app_ + "\r\nОШИБКА: Файл " + codes_path_ +
                             " с кодами соответствия не найден.\r\n"))
      << text;
  EXPECT_FALSE(std::filesystem::exists(codes_path_));
}

}  // namespace
}  // namespace motrek
