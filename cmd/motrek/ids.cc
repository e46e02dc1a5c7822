#include "cmd/motrek/ids.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "cmd/motrek/report.h"
#include "cmd/motrek/run.h"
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

[[noreturn]] void failType(const nlohmann::json& value) {
  sys::Fail("json: cannot unmarshal %s into Ids", value.type_name());
}

Ids decodeIds(const nlohmann::json& value) {
  if (!value.is_object()) failType(value);
  Ids ids;
  if (value.contains("Ids") && !value.at("Ids").is_null()) {
    for (const auto& [old_id, new_id] : value.at("Ids").items()) {
      ids.Ids[old_id] = new_id.get<int64_t>();
    }
  }
  if (value.contains("StartID")) ids.StartID = value.at("StartID").get<int64_t>();
  if (value.contains("EndID")) ids.EndID = value.at("EndID").get<int64_t>();
  return ids;
}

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

  std::string update = "UPDATE " + table + " SET " + field + "= $1 WHERE id = $2;";
  if (opts.TwoWay) update += "\r\nUPDATE " + table + " SET " + field + "= $2 WHERE id = $1;";
  for (const IdVal& row : list) {
    auto it = ids.Ids.find(row.Val);
    if (it == ids.Ids.end()) continue;
    conn.Exec(update, {it->second, row.ID});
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
  for (const LinkRewrite& step : kRewrites) {
    report::RewriteScope counted(step.ids, step.table, step.field);
    IdReplace(idsOf(step.ids), step.table, step.field, step.opts);
  }
}

std::string EncodeCodes() {
  // Members in byte order of their names (std::map's order), each record's members in a
  // fixed order: that is the file's documented layout.
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [table, ids] : IdsByTable) {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (const auto& [old_id, new_id] : ids.Ids) map[old_id] = new_id;
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["Ids"] = std::move(map);
    record["StartID"] = ids.StartID;
    record["EndID"] = ids.EndID;
    root[table] = std::move(record);
  }
  return root.dump(3, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void WriteCodes(const std::string& path) { storage::WriteWholeFile(path, EncodeCodes()); }

void ReadCodes(const std::string& path) {
  std::string text = storage::ReadWholeFile(path);
  try {
    nlohmann::json root = nlohmann::json::parse(text);
    if (!root.is_object()) failType(root);
    std::map<std::string, Ids> read;
    for (const auto& [table, value] : root.items()) read[table] = decodeIds(value);
    for (auto& [table, ids] : read) IdsByTable[table] = std::move(ids);
  } catch (const nlohmann::json::exception& e) {
    throw sys::Failure(e.what());
  }
}

}  // namespace motrek
