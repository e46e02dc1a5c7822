#include "cmd/motrek/report.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/motrek/funcrules.h"
#include "cmd/motrek/ids.h"
#include "cmd/motrek/log.h"
#include "cmd/motrek/paths.h"
#include "cmd/motrek/progress.h"
#include "cmd/motrek/run.h"
#include "cmd/motrek/table.h"
#include "pkg/sys/format.h"

namespace motrek::report {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr char kVersion[] = "1.0.0";
constexpr char kReportName[] = "motrek-report.json";

// The stage whose target counts are open.
struct OpenStage {
  bool open = false;
  size_t first_count = 0;  // its entries in Data::counts start here
};

struct State {
  Data data;
  bool started = false;
  OpenStage stage;
  Copy* copy = nullptr;    // the copy in progress
  Group* group = nullptr;  // the insurance or inspection group in progress
  std::string target;      // the target table that RowWritten counts into
  Clock::time_point copy_start;
  const RuleParams* at = nullptr;  // the value being converted
  std::string storage_dir;
  int64_t storage_before = 0;
};

State& state() {
  static State s;
  return s;
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

db::Conn* targetConn() {
  RunState& run = Run();
  return run.target ? &run.target->conn() : nullptr;
}

// The row count of a target table; -1 when it cannot be counted (no such table).
int64_t countRows(const std::string& table) {
  db::Conn* conn = targetConn();
  if (conn == nullptr) return -1;
  try {
    return std::stoll(conn->QueryValue("SELECT count(*) FROM " + table));
  } catch (const std::exception&) {
    return -1;
  }
}

int64_t countSource(db::Conn* conn, const std::string& sql) {
  if (conn == nullptr) return -1;
  try {
    return std::stoll(conn->QueryValue(sql));
  } catch (const std::exception&) {
    return -1;
  }
}

// Bytes of every file under `dir`; 0 when there is none.
int64_t treeBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t total = 0;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += static_cast<int64_t>(it->file_size(ec));
  }
  return total;
}

void addWritten(const std::string& table, int64_t n) {
  State& s = state();
  if (!s.stage.open) return;
  for (size_t i = s.stage.first_count; i < s.data.counts.size(); ++i) {
    if (s.data.counts[i].table == table) {
      s.data.counts[i].written += n;
      return;
    }
  }
}

std::string key(std::string_view table, const std::string& column, const std::string& target) {
  return std::string(table) + "." + column + ">" + target;
}

ValueCounts& valueCounts(std::map<std::string, ValueCounts>& map, const RuleParams& p) {
  // The column read: a rule of several columns converts them one by one, and the value is
  // the one of this call; the rule's whole lists name it well enough.
  ValueCounts& vc = map[key(p.Table, p.Rule.Src, p.Rule.Dest)];
  if (vc.old_table.empty()) {
    vc.old_table = p.Table;
    vc.column = p.Rule.Src;
    vc.target_column = p.Rule.Dest;
    vc.conversion = ConversionName(p.Rule);
    vc.combo = p.Rule.Link;
  }
  return vc;
}

// The column a database message names: "table cars has no column named x", "no such column:
// x", "NOT NULL constraint failed: cars.x".
std::string columnOfMessage(const std::string& message) {
  for (std::string_view marker : {"has no column named ", "no such column: "}) {
    size_t at = message.find(marker);
    if (at != std::string::npos) {
      std::string rest = message.substr(at + marker.size());
      return rest.substr(0, rest.find_first_of(" \n"));
    }
  }
  size_t at = message.find("constraint failed: ");
  if (at != std::string::npos) {
    std::string rest = message.substr(at + 19);
    rest = rest.substr(0, rest.find_first_of(" ,\n"));
    size_t dot = rest.find('.');
    return dot == std::string::npos ? rest : rest.substr(dot + 1);
  }
  return "";
}

// Every old id of a finished copy must have a correspondence or a reason for its skip.
void reconcileOldIds(Copy& copy) {
  if (copy.read != copy.written + copy.skipped) {
    state().data.mismatches.push_back(sys::Sprintf("%s: прочитано %d, записано %d, пропущено %d",
                                                   copy.old_table, copy.read, copy.written,
                                                   copy.skipped));
  }
  if (!copy.records) return;
  auto ids = IdsByTable.find(copy.old_table);
  if (ids == IdsByTable.end() || Run().source == nullptr) return;
  int64_t missing = 0, rows_with_id = 0;
  std::string first_missing;
  try {
    db::Rows rows = Run().source->Query("SELECT id FROM " + copy.old_table + " ORDER BY id");
    while (rows.Next()) {
      std::string id = DecodeWindows1251ToUTF8(ColumnText(rows, 0));
      if (copy.skips.count(id) > 0) continue;
      if (!ids->second.Ids.Contains(id)) {
        if (missing++ == 0) first_missing = id;
        continue;
      }
      ++rows_with_id;
    }
  } catch (const std::exception& e) {
    state().data.mismatches.push_back(sys::Sprintf("%s: %s", copy.old_table, e.what()));
    return;
  }
  if (missing > 0) {
    state().data.mismatches.push_back(
        sys::Sprintf("%s: %d старых id без соответствия и без причины пропуска, первый %s",
                     copy.old_table, missing, first_missing));
  }
  auto distinct = static_cast<int64_t>(ids->second.Ids.size());
  if (rows_with_id != distinct) {
    state().data.mismatches.push_back(
        sys::Sprintf("%s: %d строк с соответствием, но %d разных id: id повторяются",
                     copy.old_table, rows_with_id, distinct));
  }
}

void closeStage() {
  State& s = state();
  progress::Done();
  if (!s.stage.open) return;
  s.stage.open = false;
  for (size_t i = s.stage.first_count; i < s.data.counts.size(); ++i) {
    TableCount& c = s.data.counts[i];
    c.after = countRows(c.table);
    if (c.before < 0 || c.after < 0) continue;
    if (c.after - c.before != c.written) {
      s.data.mismatches.push_back(sys::Sprintf("%s, таблица %s: было %d, стало %d, записано %d",
                                               c.stage, c.table, c.before, c.after, c.written));
    }
  }
  if (s.copy != nullptr) {
    s.copy->seconds = std::chrono::duration<double>(Clock::now() - s.copy_start).count();
  }
  if (s.data.attachments.ran && !s.storage_dir.empty()) {
    s.data.attachments.bytes_stored = treeBytes(s.storage_dir) - s.storage_before;
    s.storage_dir.clear();
  }
  s.copy = nullptr;
  s.group = nullptr;
  s.target.clear();
  s.data.where = Where{};
}

Json encodeValues(const std::map<std::string, ValueCounts>& map) {
  Json list = Json::array();
  for (const auto& [_, vc] : map) {
    Json values = Json::array();
    for (const auto& [value, n] : vc.values) values.push_back({{"value", value}, {"count", n}});
    list.push_back({{"old_table", vc.old_table},
                    {"column", vc.column},
                    {"target_column", vc.target_column},
                    {"conversion", vc.conversion},
                    {"combo", vc.combo},
                    {"values", values}});
  }
  return list;
}

Json encodeOptions(const Options& o) {
  return {{"db", o.db}, {"o", o.o}, {"b", o.b}, {"i", o.i}, {"ni", o.ni}};
}

Json encodeRun(const Data& d) {
  Json run = {{"version", kVersion},
              {"started", d.started},
              {"ended", d.ended},
              {"options", encodeOptions(d.options)},
              {"old_db", d.old_db},
              {"target_db", d.target_db},
              {"outcome", d.failed ? "failed" : "completed"}};
  if (d.failed) {
    const Where& w = d.failure;
    run["failure"] = {{"message", d.message}, {"stage", w.stage},   {"old_table", w.old_table},
                      {"old_id", w.old_id},   {"column", w.column}, {"value", w.value}};
  }
  return run;
}

// A table copy's figures; its skipped rows, which grow with the old data, are written apart.
Json encodeCopy(const Copy& c) {
  return {{"old_table", c.old_table},  {"target_table", c.target_table}, {"rows_read", c.read},
          {"rows_written", c.written}, {"rows_skipped", c.skipped},      {"seconds", c.seconds},
          {"finished", c.finished}};
}

Json encodeAttachments(const Attachments& a) {
  Json failed = Json::array();
  for (const auto& f : a.failed) {
    failed.push_back({{"table", f.table}, {"id", f.id}, {"reason", f.reason}});
  }
  return {{"ran", a.ran},
          {"listed", a.listed},
          {"photos", a.photos},
          {"documents", a.documents},
          {"failed", failed},
          {"bytes_read", a.bytes_read},
          {"bytes_stored", a.bytes_stored}};
}

Json encodeReconciliation(const Data& d) {
  Json tables = Json::array();
  for (const TableCount& c : d.counts) {
    bool ok = c.before >= 0 && c.after >= 0 && c.after - c.before == c.written;
    tables.push_back({{"stage", c.stage},
                      {"table", c.table},
                      {"before", c.before},
                      {"after", c.after},
                      {"written", c.written},
                      {"ok", ok}});
  }
  Json old_tables = Json::array();
  for (const Copy& c : d.copies) {
    if (!c.finished) continue;
    old_tables.push_back({{"old_table", c.old_table},
                          {"target_table", c.target_table},
                          {"rows", c.read},
                          {"with_correspondence", c.written},
                          {"skipped_with_reason", c.skipped}});
  }
  return {{"target_tables", tables}, {"old_tables", old_tables}, {"mismatches", d.mismatches}};
}

// Per-table figures for the end of a run on a terminal.
void printSummary(const Data& d) {
  if (d.copies.empty() && !d.attachments.ran) return;
  std::string out = "Таблица          -> цель         прочитано  записано пропущено    сек\n";
  char buf[256];
  for (const Copy& c : d.copies) {
    std::snprintf(buf, sizeof buf, "%-16s -> %-12s %9lld %9lld %9lld %6.1f\n", c.old_table.c_str(),
                  c.target_table.c_str(), static_cast<long long>(c.read),
                  static_cast<long long>(c.written), static_cast<long long>(c.skipped), c.seconds);
    out += buf;
  }
  if (d.attachments.ran) {
    out += sys::Sprintf("Фотографий %d, документов %d, не перенесено %d\n", d.attachments.photos,
                        d.attachments.documents, d.attachments.failed.size());
  }
  WriteStderr(out);
}

}  // namespace

const Data& Collected() { return state().data; }

void Reset() { state() = State{}; }

void Start(const Options& options, const std::string& old_db) {
  State& s = state();
  s.started = true;
  s.data.options = options;
  s.data.started = utcNow();
  s.data.old_db = old_db;
  s.data.where.stage = "Подготовка";
}

void StageBegin(std::string_view name, const std::vector<std::string>& tables) {
  State& s = state();
  closeStage();
  s.stage.open = true;
  s.stage.first_count = s.data.counts.size();
  // A dry run writes nothing, so there is nothing to count.
  for (const std::string& table : Run().check ? std::vector<std::string>{} : tables) {
    s.data.counts.push_back(TableCount{.stage = std::string(name), .table = table});
    s.data.counts.back().before = countRows(table);
  }
  s.data.where = Where{.stage = std::string(name)};
}

void StageEnd() { closeStage(); }

void CopyBegin(const std::string& src, const std::string& dest, const std::vector<Rule>& rules) {
  std::vector<std::string> tables = {dest};
  std::set<std::string> seen = {dest};
  for (const Rule& rule : rules) {
    bool adds = rule.Fn == StrToRef || rule.Fn == StrToRefSkip;
    if (adds && seen.insert(rule.Link).second) tables.push_back(rule.Link);
  }
  std::string stage = "Импорт таблицы " + src;
  StageBegin(stage, tables);
  State& s = state();
  auto ids = IdsByTable.find(src);
  s.data.copies.push_back(Copy{.old_table = src,
                               .target_table = dest,
                               .records = ids != IdsByTable.end() && ids->second.StartID <= 0});
  s.copy = &s.data.copies.back();
  s.target = dest;
  s.copy_start = Clock::now();
  s.data.where.old_table = src;
  if (progress::Enabled()) {
    progress::Begin(stage, countSource(Run().source.get(), "SELECT count(*) FROM " + src));
  }
}

void CopyEnd() {
  State& s = state();
  if (s.copy == nullptr) return;
  s.copy->finished = true;
  Copy* copy = s.copy;
  closeStage();
  reconcileOldIds(*copy);
}

void RowRead(const std::string& old_id) {
  State& s = state();
  s.data.where.old_id = old_id;
  if (s.copy != nullptr) ++s.copy->read;
  progress::Step();
}

void RowWritten() {
  State& s = state();
  if (s.copy != nullptr) ++s.copy->written;
  if (s.group != nullptr) ++s.group->written;
  addWritten(s.target, 1);
}

void RowSkipped(const Rule& rule, std::string_view value) {
  State& s = state();
  if (s.copy == nullptr) return;
  ++s.copy->skipped;
  std::string reason = value.empty() ? sys::Sprintf("%s: %s пусто", ConversionName(rule), rule.Src)
                                     : sys::Sprintf("%s: %s = %s", ConversionName(rule), rule.Src,
                                                    std::string(value));
  s.copy->skips[s.data.where.old_id] = std::move(reason);
}

AtValue::AtValue(const RuleParams& params) { state().at = &params; }
AtValue::~AtValue() { state().at = nullptr; }

void UnknownCombo(const RuleParams& params) {
  ++valueCounts(state().data.unknown_combos, params).values[params.Value];
}

void DateKept(const RuleParams& params) {
  ++valueCounts(state().data.dates_kept, params).values[params.Value];
}

void RefAdded(const std::string& table, const std::string& name) {
  state().data.refs_added[table].push_back(name);
  addWritten(table, 1);
}

void GroupBegin(const std::string& target_table, const std::string& old_table, int kind) {
  State& s = state();
  s.data.groups.push_back(
      Group{.target_table = target_table, .old_table = old_table, .kind = kind});
  s.group = &s.data.groups.back();
  s.target = target_table;
  s.data.where.old_table = old_table;
  s.data.where.old_id.clear();
}

RewriteScope::RewriteScope(const std::string& ids, const std::string& table,
                           const std::string& field) {
  db::Conn* conn = targetConn();
  changes_before_ = conn ? sqlite3_total_changes64(conn->handle()) : 0;
  state().data.rewrites.push_back(Rewrite{.table = table, .field = field, .ids = ids});
  state().data.where.old_table = ids;
}

RewriteScope::~RewriteScope() {
  db::Conn* conn = targetConn();
  if (conn == nullptr) return;
  state().data.rewrites.back().changed = sqlite3_total_changes64(conn->handle()) - changes_before_;
}

RewriteCount::RewriteCount(const std::string& ids, const std::string& table,
                           const std::string& field) {
  std::vector<Rewrite>& rewrites = state().data.rewrites;
  index_ = rewrites.size();
  rewrites.push_back(Rewrite{.table = table, .field = field, .ids = ids});
}

void RewriteCount::Changed() { ++state().data.rewrites[index_].changed; }

void RewriteCount::At() { state().data.where.old_table = state().data.rewrites[index_].ids; }

void PhotosBegin(db::Conn& photos, const std::string& storage_dir) {
  StageBegin("Переносим фотографии и документы", {"storage", "doccars", "docworkers"});
  State& s = state();
  s.data.attachments.ran = true;
  s.storage_dir = storage_dir;
  s.storage_before = treeBytes(storage_dir);
  if (!progress::Enabled()) return;
  int64_t total = 0;
  for (const char* table : {"cars", "rbm", "drivers"}) {
    int64_t n = countSource(&photos, std::string("SELECT count(*) FROM ") + table + "_ph");
    total = n < 0 || total < 0 ? -1 : total + n;
  }
  progress::Begin("Фотографии и документы", total);
}

void OldTable(const std::string& table) { state().data.where.old_table = table; }

void PhotoStored(int64_t bytes) {
  Attachments& a = state().data.attachments;
  ++a.photos;
  a.bytes_read += bytes;
  addWritten("storage", 1);
}

void PhotoFailed(std::string_view table, const std::string& id, const std::string& reason) {
  state().data.attachments.failed.push_back({std::string(table) + "_ph", id, reason});
}

void DocumentStored(const std::string& doc_table, int64_t bytes) {
  Attachments& a = state().data.attachments;
  ++a.documents;
  a.bytes_read += bytes;
  addWritten("storage", 1);
  addWritten(doc_table, 1);
}

void Failed(std::string_view line) {
  State& s = state();
  if (s.data.failed) return;  // the first failure ends the run; later lines add nothing
  s.data.failed = true;
  std::string message(line);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  s.data.message = message;
  s.data.failure = s.data.where;
  if (s.at != nullptr) {
    s.data.failure.column = s.at->Rule.Src;
    s.data.failure.value = s.at->Value;
  } else {
    s.data.failure.column = columnOfMessage(message);
  }
}

std::string TakeFailure() {
  Data& d = state().data;
  std::string message = d.message;
  d.failed = false;
  d.message.clear();
  return message;
}

namespace {

// `value` as a dump with an indent of two placed at `depth` levels: a dump holds no line
// break inside a string, so every line break is followed by the depth's indent.
std::string dumpAt(const Json& value, int depth) {
  std::string text = value.dump(2, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(static_cast<size_t>(2 * depth), ' ');
  }
  return out;
}

// The "tables" member: each copy as encodeCopy gives it, with its skipped rows appended one
// at a time.
void encodeTables(const Data& d, const std::function<void(std::string_view)>& out) {
  if (d.copies.empty()) {
    out("[]");
    return;
  }
  out("[\n");
  for (size_t i = 0; i < d.copies.size(); ++i) {
    const Copy& c = d.copies[i];
    std::string copy = dumpAt(encodeCopy(c), 2);
    copy.resize(copy.size() - std::string_view("\n    }").size());
    out(i == 0 ? "    " : ",\n    ");
    out(copy);
    out(",\n      \"skipped\": ");
    if (c.skips.empty()) {
      out("[]");
    } else {
      const char* separator = "[\n        ";
      for (const auto& [id, reason] : c.skips) {
        out(separator);
        separator = ",\n        ";
        out(dumpAt({{"old_id", id}, {"reason", reason}}, 4));
      }
      out("\n      ]");
    }
    out("\n    }");
  }
  out("\n  ]");
}

}  // namespace

void Encode(const std::function<void(std::string_view)>& out) {
  const Data& d = state().data;
  Json refs = Json::array();
  for (const auto& [table, names] : d.refs_added) {
    refs.push_back({{"table", table}, {"rows_added", names.size()}, {"names", names}});
  }
  Json rewrites = Json::array();
  for (const Rewrite& r : d.rewrites) {
    rewrites.push_back(
        {{"table", r.table}, {"field", r.field}, {"ids_of", r.ids}, {"rows_changed", r.changed}});
  }
  Json groups = Json::array();
  for (const Group& g : d.groups) {
    groups.push_back({{"target_table", g.target_table},
                      {"old_table", g.old_table},
                      {"kind", g.kind},
                      {"rows_written", g.written}});
  }
  const std::pair<const char*, std::function<Json()>> members[] = {
      {"run", [&] { return encodeRun(d); }},
      {"tables", nullptr},
      {"unknown_combo_values", [&] { return encodeValues(d.unknown_combos); }},
      {"dates_left_unconverted", [&] { return encodeValues(d.dates_kept); }},
      {"references_added", [&] { return refs; }},
      {"link_rewrites", [&] { return rewrites; }},
      {"insurance_and_inspections", [&] { return groups; }},
      {"attachments", [&] { return encodeAttachments(d.attachments); }},
      {"reconciliation", [&] { return encodeReconciliation(d); }},
  };
  const char* separator = "{\n  \"";
  for (const auto& [name, encode] : members) {
    out(separator);
    separator = ",\n  \"";
    out(name);
    out("\": ");
    if (encode) {
      out(dumpAt(encode(), 1));
    } else {
      encodeTables(d, out);
    }
  }
  out("\n}\n");
}

std::string Encode() {
  std::string text;
  Encode([&](std::string_view piece) { text += piece; });
  return text;
}

namespace {

void writeAtomically(const std::string& path) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    Encode([&](std::string_view piece) {
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    if (!out.flush()) return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) std::filesystem::remove(tmp, ec);
}

}  // namespace

void Finish(const std::string& dir) {
  State& s = state();
  if (!s.started) return;
  try {
    if (s.copy != nullptr || s.stage.open) closeStage();
    s.data.ended = utcNow();
    s.data.target_db = Run().target_db_path;
    writeAtomically(JoinPath(dir, kReportName));
    for (const std::string& m : s.data.mismatches) {
      WriteStderr("Предупреждение: сверка: " + m + "\n");
    }
    if (::isatty(STDERR_FILENO)) printSummary(s.data);
  } catch (const std::exception&) {
    // The report is an extra: a failure to make it must not change how the run ends.
  }
  s.started = false;
}

std::string ConversionName(const Rule& rule) {
  struct Named {
    FuncRules fn;
    const char* name;
  };
  static const Named kNames[] = {
      {Date, "Date"},
      {SetValue, "SetValue"},
      {StrToCombo, "StrToCombo"},
      {StrToRef, "StrToRef"},
      {StrToRefSkip, "StrToRefSkip"},
      {Union, "Union"},
      {Flags, "Flags"},
      {Class, "Class"},
      {DstClass, "DstClass"},
      {Money, "Money"},
      {TypeJournal, "TypeJournal"},
  };
  for (const Named& n : kNames) {
    if (rule.Fn == n.fn) return n.name;
  }
  return rule.Fn == nullptr ? "" : "?";
}

}  // namespace motrek::report
