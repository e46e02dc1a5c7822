#include "cmd/motrek/ids.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"
#include "cmd/motrek/stage.h"
#include "cmd/motrek/table.h"
#include "pkg/storage/file.h"
#include "pkg/sys/error.h"

namespace motrek {

namespace {

// The old tables whose identifiers the run keeps.
constexpr const char* kOldTables[] = {"cars",       "rbm",           "customer", "drivers",
                                      "cardrivers", "cardriversrbm", "journal",  "journalrbm"};

std::map<std::string, Ids> emptyIds() {
  std::map<std::string, Ids> ids;
  for (const char* table : kOldTables) ids[table] = Ids{};
  return ids;
}

}  // namespace

std::map<std::string, Ids> IdsByTable = emptyIds();
std::map<std::string, int64_t> FirstNewID;

namespace {

const Ids& idsOf(const std::string& table) {
  static const Ids kNone;
  auto it = IdsByTable.find(table);
  return it == IdsByTable.end() ? kNone : it->second;
}

std::vector<IdVal> readIdVals(db::Conn& conn, const std::string& sql, const db::Params& params) {
  std::vector<IdVal> list;
  db::Rows rows = conn.Query(sql, params);
  while (rows.Next()) list.push_back(IdVal{rows.Int(0), ColumnText(rows, 1)});
  std::stable_sort(list.begin(), list.end(),
                   [](const IdVal& a, const IdVal& b) { return a.ID < b.ID; });
  return list;
}

struct LinkRewrite {
  const char* ids;  // old table the links point into
  const char* table;
  const char* field;
  IdReplaceOpts opts;
};

}  // namespace

void ResetIds() {
  IdsByTable = emptyIds();
  FirstNewID.clear();
}

int64_t NewID(const std::string& table, const std::string& old_id) {
  const Ids& ids = idsOf(table);
  auto it = ids.Ids.find(old_id);
  return it == ids.Ids.end() ? 0 : it->second;
}

void IdReplace(const Ids& ids, const std::string& table, const std::string& field,
               const IdReplaceOpts& opts) {
  std::string select = "SELECT id," + field + " as val FROM " + table;
  db::Params params;
  if (!opts.Range.empty()) {
    auto range = IdsByTable.find(opts.Range);
    if (range == IdsByTable.end()) sys::Fail("неизвестный ids %s", opts.Range);
    select += " WHERE id >= ? AND id <= ?";
    params = {range->second.StartID, range->second.EndID};
  } else if (!opts.Since.empty()) {
    auto since = FirstNewID.find(opts.Since);
    // Without a row added in this run there is nothing of this run to rewrite, and the rows
    // that were there before must keep their links.
    if (since == FirstNewID.end() || since->second <= 0) return;
    select += " WHERE id >= ?";
    params = {since->second};
  }
  db::Conn& conn = Run().target->conn();
  // Read completely before the first change, so that no update can alter what is still to
  // be read.
  std::vector<IdVal> list = readIdVals(conn, select, params);

  db::Stmt update = conn.Prepare("UPDATE " + table + " SET " + field + "= $1 WHERE id = $2;");
  std::optional<db::Stmt> back;
  if (opts.TwoWay) back = conn.Prepare("UPDATE " + table + " SET " + field + "= $2 WHERE id = $1;");
  db::Params values(2);
  for (const IdVal& row : list) {
    auto it = ids.Ids.find(row.Val);
    if (it == ids.Ids.end()) continue;
    values[0] = it->second;
    values[1] = row.ID;
    update.Exec(values);
    if (back) back->Exec(values);
    RowWritten();
  }
}

void ReplaceLinks() {
  // clang-format off
  static const LinkRewrite kRewrites[] = {
      {.ids = "cars",     .table = "cars",    .field = "trailer", .opts = {.TwoWay = true, .Range = "cars"}},
      {.ids = "rbm",      .table = "cars",    .field = "trailer", .opts = {.TwoWay = true, .Range = "rbm"}},
      {.ids = "customer", .table = "cars",    .field = "owner",   .opts = {.Since = "cars"}},
      {.ids = "customer", .table = "workers", .field = "company", .opts = {.Since = "workers"}},
      {.ids = "drivers",  .table = "cars",    .field = "charge",  .opts = {.Since = "cars"}},
      {.ids = "drivers",  .table = "drivers", .field = "driver",  .opts = {.Since = "drivers"}},
      {.ids = "cars",     .table = "drivers", .field = "car",     .opts = {.Range = "cardrivers"}},
      {.ids = "rbm",      .table = "drivers", .field = "car",     .opts = {.Range = "cardriversrbm"}},
      {.ids = "drivers",  .table = "shtat",   .field = "worker",  .opts = {.Since = "shtat"}},
      {.ids = "cars",     .table = "journal", .field = "car",     .opts = {.Range = "journal"}},
      {.ids = "rbm",      .table = "journal", .field = "car",     .opts = {.Range = "journalrbm"}},
      {.ids = "customer", .table = "journal", .field = "company", .opts = {.Since = "journal"}},
  };
  // clang-format on
  StageBatch batch;
  for (const LinkRewrite& step : kRewrites) {
    report::RewriteScope counted(step.ids, step.table, step.field);
    IdReplace(idsOf(step.ids), step.table, step.field, step.opts);
  }
  batch.Commit();
}

std::string EncodeCodes() {
  // Members in byte order of their names (std::map's order), each record's members in a
  // fixed order: that is the file's documented layout.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [table, ids] : IdsByTable) {
    // The keys come unique and in order from the std::map, so they are appended as they are:
    // the ordered object's own insertion searches its entries one by one, which makes a
    // journal of a million rows take hours.
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    auto& entries = map.get_ref<nlohmann::ordered_json::object_t&>();
    entries.reserve(ids.Ids.size());
    for (const auto& [old_id, new_id] : ids.Ids) entries.emplace_back(old_id, new_id);
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["Ids"] = std::move(map);
    record["StartID"] = ids.StartID;
    record["EndID"] = ids.EndID;
    root[table] = std::move(record);
  }
  return root.dump(3, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void WriteCodes(const std::string& path) { storage::WriteWholeFile(path, EncodeCodes()); }

namespace {

// Reads "codes.json" strictly: a file that is not exactly what WriteCodes writes (a table
// or member it never writes, a fraction, a number beyond 64 bits, an array where an object
// belongs) would otherwise hand photos to the wrong records without a word.
class CodesReader {
 public:
  explicit CodesReader(const std::string& path) : path_(path) {}

  std::map<std::string, Ids> Read(std::string_view text) {
    nlohmann::json root;
    try {
      root = nlohmann::json::parse(text.begin(), text.end(), duplicateCheck());
    } catch (const nlohmann::json::exception& e) {
      sys::Fail("файл %s: %v", path_, e.what());
    }
    if (!root.is_object()) sys::Fail("файл %s: ожидался объект, а не %s", path_, root.type_name());
    std::map<std::string, Ids> read;
    for (const auto& [table, value] : root.items()) read[table] = decodeTable(table, value);
    return read;
  }

 private:
  // The parser keeps the last of two equal member names; a file with two is refused.
  nlohmann::json::parser_callback_t duplicateCheck() {
    return [this](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
      using Event = nlohmann::json::parse_event_t;
      if (event == Event::object_start) {
        seen_.emplace_back();
      } else if (event == Event::object_end) {
        seen_.pop_back();
      } else if (event == Event::key) {
        const std::string& key = parsed.get_ref<const std::string&>();
        if (seen_.size() == 1) table_ = key;
        if (!seen_.back().insert(key).second) {
          if (seen_.size() == 1) sys::Fail("файл %s, таблица %s: таблица повторяется", path_, key);
          sys::Fail("файл %s, таблица %s, ключ %s: ключ повторяется", path_, table_, key);
        }
      }
      return true;
    };
  }

  Ids decodeTable(const std::string& table, const nlohmann::json& value) {
    if (std::find(std::begin(kOldTables), std::end(kOldTables), table) == std::end(kOldTables)) {
      sys::Fail("файл %s, таблица %s: неизвестная таблица", path_, table);
    }
    if (!value.is_object()) {
      sys::Fail("файл %s, таблица %s: ожидался объект, а не %s", path_, table, value.type_name());
    }
    Ids ids;
    for (const auto& [key, member] : value.items()) {
      if (key == "Ids") {
        if (!member.is_object()) {
          sys::Fail("файл %s, таблица %s, ключ %s: ожидался объект, а не %s", path_, table, key,
                    member.type_name());
        }
        for (const auto& [old_id, new_id] : member.items()) {
          if (!isDecimal(old_id)) {
            sys::Fail("файл %s, таблица %s, ключ %s: ожидался десятичный номер", path_, table,
                      old_id);
          }
          ids.Ids[old_id] = integer(table, old_id, new_id);
        }
      } else if (key == "StartID") {
        ids.StartID = integer(table, key, member);
      } else if (key == "EndID") {
        ids.EndID = integer(table, key, member);
      } else {
        sys::Fail("файл %s, таблица %s, ключ %s: неизвестный ключ", path_, table, key);
      }
    }
    return ids;
  }

  // An optional minus sign and at least one digit: the text SQLite gives for an integer key.
  static bool isDecimal(std::string_view key) {
    if (key.starts_with('-')) key.remove_prefix(1);
    return !key.empty() &&
           std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  int64_t integer(const std::string& table, const std::string& key, const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
      auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(u);
      }
    } else if (value.is_number_integer()) {
      return value.get<int64_t>();
    }
    sys::Fail("файл %s, таблица %s, ключ %s: ожидалось целое число в пределах 64 бит, а не %s",
              path_, table, key, value.dump());
  }

  const std::string& path_;
  std::vector<std::set<std::string>> seen_;  // member names of each open object
  std::string table_;                        // the table being read
};

}  // namespace

void ParseCodes(std::string_view text, const std::string& path) {
  std::map<std::string, Ids> read = CodesReader(path).Read(text);
  for (auto& [table, ids] : read) IdsByTable[table] = std::move(ids);
}

void ReadCodes(const std::string& path) { ParseCodes(storage::ReadWholeFile(path), path); }

}  // namespace motrek
