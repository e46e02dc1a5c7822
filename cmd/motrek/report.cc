/*
 * Collects what a run reads, writes, skips and loses, checks the row counts against the databases,
 * and writes the result as a JSON report. One process-wide State holds the figures, and the
 * functions called during the run update it in place. Start writes a first report marked
 * "running". Stages and copies then open and close around the row events, and closing a stage
 * compares each target table's growth with the rows counted into it. Committed saves a checkpoint
 * to which RolledBack returns the figures, and Finish closes what is still open and replaces the
 * report.
 */
#include "cmd/motrek/report.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "cmd/motrek/durable.h"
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
  // While this is false, addWritten ignores rows, so writes outside a stage reach no table count.
  bool open = false;
  size_t first_count = 0;  // its entries in Data::counts start here
};

// The figures as the last commit of the open stage left them: what is in the database.
struct Checkpoint {
  // Each vector runs parallel to the one in Data with the same entries. That holds because entries
  // are appended and never removed: a rollback lowers an entry's figure but leaves the entry in
  // place.
  std::vector<int64_t> copies, groups, rewrites, counts;  // written or changed, by index
  std::map<std::string, size_t> refs;                     // names added, by table
  std::map<std::string, int64_t> stored;                  // attachments, by old table
  int64_t photos = 0, documents = 0, bytes_read = 0;
};

// The two-way link rewrite in progress, which counts its rows by the engine's changes.
struct OpenScope {
  bool open = false;
  // A position in Data::rewrites, not a pointer, because more entries may be appended while the
  // scope is open.
  size_t index = 0;
  int64_t changes_before = 0;
};

// `copy` and `group` point at the last element of their lists in `data`. They are set again right
// after each append, so growth of the list never leaves them pointing at moved storage.
struct State {
  Data data;
  Checkpoint committed;
  OpenScope scope;
  std::map<std::string, int64_t> stored;  // attachments stored, by old table
  // Set by Start and cleared by Finish, so Finish without a Start, or a second Finish, does
  // nothing.
  bool started = false;
  OpenStage stage;
  Copy* copy = nullptr;    // the copy in progress
  Group* group = nullptr;  // the insurance or inspection group in progress
  std::string target;      // the target table that RowWritten counts into
  Clock::time_point copy_start;
  const RuleParams* at = nullptr;  // the value being converted
  // Not empty only between PhotosBegin and the end of its stage, which makes closeStage measure
  // the directory once.
  std::string storage_dir;
  int64_t storage_before = 0;
};

State& state() {
  static State s;
  return s;
}

// Declared here because Start needs it, while its body stands after Encode.
bool writeAtomically(const std::string& path);

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// Null when the run has no target open; the row counts then become -1 and the change counts are
// left alone or start at 0.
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
    // The -1 makes closeStage skip the comparison, so a table that cannot be counted never raises
    // a mismatch.
    return -1;
  }
}

// Like countRows, but for any connection and query. The result serves as the total for the
// progress display, so a failed count must not end the run.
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
  // The error_code overloads report failures without throwing. For a missing directory the
  // constructor sets `ec`, the loop does not run and the total stays 0.
  std::error_code ec;
  int64_t total = 0;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += static_cast<int64_t>(it->file_size(ec));
  }
  return total;
}

// Adds rows to the count of `table` in the open stage. A table the stage did not list is passed
// over, and so is everything in a dry run, which has no counts.
void addWritten(const std::string& table, int64_t n) {
  State& s = state();
  if (!s.stage.open) return;
  // The search starts at this stage's first entry, so a table that an earlier stage also counted
  // keeps its old figure.
  for (size_t i = s.stage.first_count; i < s.data.counts.size(); ++i) {
    if (s.data.counts[i].table == table) {
      s.data.counts[i].written += n;
      return;
    }
  }
}

// For example, table "cars", column "num" and target "number" give "cars.num>number". The target
// is part of the key so that one column converted into two targets gets two entries.
std::string key(std::string_view table, const std::string& column, const std::string& target) {
  return std::string(table) + "." + column + ">" + target;
}

ValueCounts& valueCounts(std::map<std::string, ValueCounts>& map, const RuleParams& p) {
  // The column read: a rule of several columns converts them one by one, and the value is
  // the one of this call; the rule's whole lists name it well enough.
  ValueCounts& vc = map[key(p.Table, p.Rule.Src, p.Rule.Dest)];
  // operator[] has just made an empty entry if the key was new; the empty table name shows that,
  // and the description is filled in once.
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
  // The name ends at the first space or line break, or runs to the end of the message if there is
  // neither.
  for (std::string_view marker : {"has no column named ", "no such column: "}) {
    size_t at = message.find(marker);
    if (at != std::string::npos) {
      std::string rest = message.substr(at + marker.size());
      return rest.substr(0, rest.find_first_of(" \n"));
    }
  }
  // 19 is the length of the marker. "UNIQUE constraint failed: cars.a, cars.b" leaves "cars.a"
  // after the cut at the comma, and then "a" after the dot, so the first column stands for the
  // whole constraint.
  size_t at = message.find("constraint failed: ");
  if (at != std::string::npos) {
    std::string rest = message.substr(at + 19);
    rest = rest.substr(0, rest.find_first_of(" ,\n"));
    size_t dot = rest.find('.');
    return dot == std::string::npos ? rest : rest.substr(dot + 1);
  }
  // Nothing recognised: the failure is reported with an empty column.
  return "";
}

// Every old id of a finished copy must have a correspondence or a reason for its skip. The
// skipped rows are known by their count and a sample of their ids, so the rows without a
// correspondence must be exactly as many as the rows skipped; an unexplained one is named
// when the samples hold every skipped id.
void reconcileOldIds(Copy& copy) {
  // A row read must end up either written or skipped. With 100 read, 97 written and 2 skipped, one
  // row is unaccounted for and a mismatch is noted.
  if (copy.read != copy.written + copy.skipped) {
    state().data.mismatches.push_back(sys::Sprintf("%s: прочитано %d, записано %d, пропущено %d",
                                                   copy.old_table, copy.read, copy.written,
                                                   copy.skipped));
  }
  if (!copy.records) return;
  auto ids = IdsByTable.find(copy.old_table);
  if (ids == IdsByTable.end() || Run().source == nullptr) return;
  // Reasons keep their samples separately, so the ids are merged here; the set drops repeats.
  std::set<std::string> sampled;
  for (const auto& [_, reason] : copy.skips) {
    sampled.insert(reason.rows.old_ids.begin(), reason.rows.old_ids.end());
  }
  // Each reason keeps a limited sample. If 3 rows were skipped and 3 distinct ids are sampled, the
  // list is complete; if 500 were skipped and fewer ids are held, an id missing from the samples
  // may still be a skipped one and must not be named as unexplained.
  bool all_sampled = static_cast<int64_t>(sampled.size()) == copy.skipped;
  int64_t missing = 0, rows_with_id = 0;
  std::string first_missing;
  try {
    db::Rows rows = Run().source->Query("SELECT id FROM " + copy.old_table + " ORDER BY id");
    while (rows.Next()) {
      std::string id = DecodeWindows1251ToUTF8(ColumnText(rows, 0));
      if (!ids->second.Ids.Contains(id)) {
        ++missing;
        if (first_missing.empty() && sampled.count(id) == 0) first_missing = id;
        continue;
      }
      ++rows_with_id;
    }
  } catch (const std::exception& e) {
    // A failed query becomes a mismatch in the report instead of an exception, so a check made
    // after the copy cannot end the run.
    state().data.mismatches.push_back(sys::Sprintf("%s: %s", copy.old_table, e.what()));
    return;
  }
  // With 12 ids lacking a correspondence and 10 rows skipped, 2 are left without an explanation.
  int64_t unexplained = missing - copy.skipped;
  if (unexplained > 0) {
    std::string text = sys::Sprintf("%s: %d старых id без соответствия и без причины пропуска",
                                    copy.old_table, unexplained);
    if (all_sampled && !first_missing.empty()) text += ", первый " + first_missing;
    state().data.mismatches.push_back(text);
  }
  // The left side counts rows and the right side distinct ids. 100 rows with a correspondence
  // against 98 ids means that old ids repeat and several rows share one correspondence.
  auto distinct = static_cast<int64_t>(ids->second.Ids.size());
  if (rows_with_id != distinct) {
    state().data.mismatches.push_back(
        sys::Sprintf("%s: %d строк с соответствием, но %d разных id: id повторяются",
                     copy.old_table, rows_with_id, distinct));
  }
}

// Ends the open stage: takes the final counts, compares them and forgets the current copy, group
// and place. With no stage open it only ends the progress display, so callers may close without
// asking first.
void closeStage() {
  State& s = state();
  progress::Done();
  if (!s.stage.open) return;
  s.stage.open = false;
  for (size_t i = s.stage.first_count; i < s.data.counts.size(); ++i) {
    TableCount& c = s.data.counts[i];
    c.after = countRows(c.table);
    if (c.before < 0 || c.after < 0) continue;
    // A table that had 40 rows and now has 65 must have 25 written; 24 or 26 is a mismatch.
    if (c.after - c.before != c.written) {
      s.data.mismatches.push_back(sys::Sprintf("%s, таблица %s: было %d, стало %d, записано %d",
                                               c.stage, c.table, c.before, c.after, c.written));
    }
  }
  // Also reached by a copy that was cut short, which thus still gets its duration.
  if (s.copy != nullptr) {
    s.copy->seconds = std::chrono::duration<double>(Clock::now() - s.copy_start).count();
  }
  // The figure is the growth of the directory since PhotosBegin. `ran` stays true after the stage,
  // so clearing the path is what keeps a later close from measuring again.
  if (s.data.attachments.ran && !s.storage_dir.empty()) {
    s.data.attachments.bytes_stored = treeBytes(s.storage_dir) - s.storage_before;
    s.storage_dir.clear();
  }
  // Rows reported after this point must not be added to a copy or group that has ended.
  s.copy = nullptr;
  s.group = nullptr;
  s.target.clear();
  s.data.where = Where{};
}

Json encodeSample(const Sample& sample) {
  return {{"count", sample.count}, {"old_ids", sample.old_ids}};
}

// The values kept, each with its rows, then the rows of the values that were not kept.
Json encodeValueList(const Values& values) {
  // Holds the kept values only; both callers write `others` next to the list as "other_values".
  Json list = Json::array();
  for (const auto& [value, sample] : values.kept) {
    list.push_back({{"value", value}, {"count", sample.count}, {"old_ids", sample.old_ids}});
  }
  return list;
}

// The two-way rewrite in progress counts the rows it changed so far.
void syncScope() {
  State& s = state();
  db::Conn* conn = targetConn();
  if (!s.scope.open || conn == nullptr) return;
  // The engine's counter runs for the whole life of the connection, so the start value is
  // subtracted: 5200 at the start and 5260 now make 60 rows. The result is assigned, not added, so
  // this may run repeatedly. Whatever changes rows on this connection while the scope is open
  // counts towards the rewrite.
  s.data.rewrites[s.scope.index].changed =
      sqlite3_total_changes64(conn->handle()) - s.scope.changes_before;
}

// "rows" is the full total, so it equals the counts in "values" plus the count in "other_values",
// even when too many distinct values came to keep them all.
Json encodeValues(const std::map<std::string, ValueCounts>& map) {
  Json list = Json::array();
  for (const auto& [_, vc] : map) {
    list.push_back({{"old_table", vc.old_table},
                    {"column", vc.column},
                    {"target_column", vc.target_column},
                    {"conversion", vc.conversion},
                    {"combo", vc.combo},
                    {"rows", vc.values.Rows()},
                    {"values", encodeValueList(vc.values)},
                    {"other_values", encodeSample(vc.values.others)}});
  }
  return list;
}

Json encodeOptions(const Options& o) {
  return {{"db", o.db}, {"o", o.o}, {"b", o.b}, {"i", o.i}, {"ni", o.ni}};
}

// The outcome stays "running" until Finish sets `finished`, whatever else is known by then. The
// "failure" member exists only for a failed run, and its "rolled_back" list only when rows were
// lost.
Json encodeRun(const Data& d) {
  Json run = {{"version", kVersion},
              {"started", d.started},
              {"ended", d.ended},
              {"options", encodeOptions(d.options)},
              {"old_db", d.old_db},
              {"target_db", d.target_db},
              {"outcome", !d.finished ? "running"
                          : d.failed  ? "failed"
                                      : "completed"}};
  if (d.failed) {
    const Where& w = d.failure;
    run["failure"] = {{"message", d.message}, {"stage", w.stage},   {"old_table", w.old_table},
                      {"old_id", w.old_id},   {"column", w.column}, {"value", w.value}};
    if (!d.rolled_back.empty()) {
      Json lost = Json::array();
      for (const RolledBackRows& r : d.rolled_back) {
        lost.push_back({{"from", r.from}, {"rows", r.rows}});
      }
      run["failure"]["rolled_back"] = lost;
    }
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
    // Stricter than closeStage: a table that could not be counted shows false here although no
    // mismatch was noted for it.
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
    // A copy that did not reach CopyEnd was never reconciled, so it is left out.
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
  // A run that failed before any copy or attachment stage has no figures to show.
  if (d.copies.empty() && !d.attachments.ran) return;
  std::string out = "Таблица          -> цель         прочитано  записано пропущено    сек\n";
  char buf[256];
  for (const Copy& c : d.copies) {
    // The casts match %lld, since int64_t is long on some platforms and long long on others.
    // snprintf cuts a line that would not fit in the buffer.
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

// `count` grows with each call, while at most kIds ids are stored and an empty id is counted but
// not stored. The sample's size therefore says nothing about the number of rows.
void Sample::Add(std::string_view old_id) {
  ++count;
  if (old_ids.size() < kIds && !old_id.empty()) old_ids.emplace_back(old_id);
}

// The first kValues distinct values get samples of their own and later new ones share `others`,
// which bounds the memory whatever the old data holds. If the limit were 2, the values A, B, C, A
// would give A 2, B 1 and others 1.
void Values::Add(std::string_view value, std::string_view old_id) {
  auto it = kept.find(value);
  if (it == kept.end() && kept.size() < kValues)
    it = kept.emplace(std::string(value), Sample{}).first;
  (it == kept.end() ? others : it->second).Add(old_id);
}

int64_t Values::Rows() const {
  int64_t rows = others.count;
  for (const auto& [_, sample] : kept) rows += sample.count;
  return rows;
}

const Data& Collected() { return state().data; }

// Also drops the pointers to the current copy, group and value, which would otherwise outlive what
// they point to.
void Reset() { state() = State{}; }

// Leaves figures already collected as they are; a second run in the same process needs Reset
// before it.
void Start(const Options& options, const std::string& old_db) {
  State& s = state();
  s.started = true;
  s.data.options = options;
  s.data.started = utcNow();
  s.data.old_db = old_db;
  s.data.where.stage = "Подготовка";
  // From now on the report under its name is this run's: "running" until the end says how
  // it went, so a run that is killed or cannot write its end never leaves the report of the
  // run before it in its place. A report that cannot even be begun is removed instead.
  std::string path = JoinPath(DirPath(old_db), kReportName);
  if (!writeAtomically(path)) ::unlink(path.c_str());
}

// Closes the stage before it, so consecutive stages need no StageEnd between them. Must be called
// before the stage writes anything, because the "before" counts are taken here.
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
  // A fresh place drops the table, id and column of the previous stage, so a failure early in this
  // one is not blamed on an old row.
  s.data.where = Where{.stage = std::string(name)};
}

void StageEnd() { closeStage(); }

void CopyBegin(const std::string& src, const std::string& dest, const std::vector<Rule>& rules) {
  std::vector<std::string> tables = {dest};
  // A table listed twice would get two counts. addWritten adds to the first one alone, so the
  // second would end as a false mismatch.
  std::set<std::string> seen = {dest};
  for (const Rule& rule : rules) {
    // These two conversions can add rows to the table in rule.Link, so its growth has to be
    // counted along with the target's.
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
  // Must follow StageBegin, which clears the current copy, and the append, which may move the
  // earlier ones.
  s.copy = &s.data.copies.back();
  s.target = dest;
  s.copy_start = Clock::now();
  s.data.where.old_table = src;
  // Counting the source rows costs a query, so it is done only when progress is shown.
  if (progress::Enabled()) {
    progress::Begin(stage, countSource(Run().source.get(), "SELECT count(*) FROM " + src));
  }
}

// Marks the copy as complete and reconciles it. A copy closed by a following StageBegin or by
// Finish stays unfinished and is not reconciled.
void CopyEnd() {
  State& s = state();
  if (s.copy == nullptr) return;
  s.copy->finished = true;
  // closeStage clears s.copy, but the entry itself stays in the list and is needed below.
  Copy* copy = s.copy;
  closeStage();
  reconcileOldIds(*copy);
}

// Call it before anything else is reported about the row: skips, unknown values and failures take
// the row's id from here. In the photo stage there is no current copy, so only the id and the
// progress move.
void RowRead(const std::string& old_id) {
  State& s = state();
  s.data.where.old_id = old_id;
  if (s.copy != nullptr) ++s.copy->read;
  progress::Step();
}

// Counts the row for its source, the copy or group in progress, and for the target table.
// RolledBack uses the first, the comparison in closeStage the second.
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
  std::string conversion = ConversionName(rule);
  // Skips are grouped by conversion and source column, so StrToRefSkip on column "car" gathers
  // under "StrToRefSkip: car".
  SkipReason& reason = s.copy->skips[conversion + ": " + rule.Src];
  if (reason.conversion.empty()) {
    reason.conversion = conversion;
    reason.column = rule.Src;
  }
  // The same row goes into both samples: by reason, which reconcileOldIds relies on, and by the
  // value that caused the skip.
  reason.rows.Add(s.data.where.old_id);
  reason.values.Add(value, s.data.where.old_id);
}

// Keeps a pointer, so `params` must outlive this object. Failed can name the column and value
// directly while the object lives; afterwards it has to read the column out of the message.
AtValue::AtValue(const RuleParams& params) { state().at = &params; }
// Sets null instead of the earlier value, so these scopes must not be nested.
AtValue::~AtValue() { state().at = nullptr; }

// Filed under the conversion, with the id last given to RowRead; DateKept does the same for dates.
void UnknownCombo(const RuleParams& params) {
  valueCounts(state().data.unknown_combos, params)
      .values.Add(params.Value, state().data.where.old_id);
}

void DateKept(const RuleParams& params) {
  valueCounts(state().data.dates_kept, params).values.Add(params.Value, state().data.where.old_id);
}

// Names are appended in the order they were added, which lets RolledBack cut the uncommitted ones
// off the end.
void RefAdded(const std::string& table, const std::string& name) {
  state().data.refs_added[table].push_back(name);
  addWritten(table, 1);
}

// From here RowWritten counts into this group and `target_table`. The open stage must have listed
// that table, or its rows reach no count.
void GroupBegin(const std::string& target_table, const std::string& old_table, int kind) {
  State& s = state();
  s.data.groups.push_back(
      Group{.target_table = target_table, .old_table = old_table, .kind = kind});
  s.group = &s.data.groups.back();
  s.target = target_table;
  s.data.where.old_table = old_table;
  // Before the group's first row is read, a failure must not name the last row of the previous
  // group.
  s.data.where.old_id.clear();
}

RewriteScope::RewriteScope(const std::string& ids, const std::string& table,
                           const std::string& field) {
  db::Conn* conn = targetConn();
  changes_before_ = conn ? sqlite3_total_changes64(conn->handle()) : 0;
  State& s = state();
  s.data.rewrites.push_back(Rewrite{.table = table, .field = field, .ids = ids});
  s.data.where.old_table = ids;
  // There is one open scope at a time; a new one takes the place of the old.
  s.scope = OpenScope{
      .open = true, .index = s.data.rewrites.size() - 1, .changes_before = changes_before_};
}

RewriteScope::~RewriteScope() {
  // The last reading has to come before the scope is closed, because syncScope ignores a closed
  // one.
  syncScope();
  state().scope.open = false;
}

RewriteCount::RewriteCount(const std::string& ids, const std::string& table,
                           const std::string& field) {
  std::vector<Rewrite>& rewrites = state().data.rewrites;
  // Remembers the position, which stays valid when later rewrites are appended. Here the caller
  // reports each changed row, where RewriteScope reads the engine's counter.
  index_ = rewrites.size();
  rewrites.push_back(Rewrite{.table = table, .field = field, .ids = ids});
}

void RewriteCount::Changed() { ++state().data.rewrites[index_].changed; }

void RewriteCount::At() { state().data.where.old_table = state().data.rewrites[index_].ids; }

void PhotosBegin(db::Conn& photos, const std::string& storage_dir) {
  StageBegin("Переносим фотографии и документы", {"storage", "doccars", "docworkers"});
  State& s = state();
  s.data.attachments.ran = true;
  // Set after StageBegin, whose closing of the previous stage clears the path and would measure
  // the wrong period.
  s.storage_dir = storage_dir;
  s.storage_before = treeBytes(storage_dir);
  if (!progress::Enabled()) return;
  int64_t total = 0;
  // The same tables that ImportPhotos goes through, so the total matches the rows it will report.
  for (const char* table : {"cars", "rbm", "drivers"}) {
    int64_t n = countSource(&photos, std::string("SELECT count(*) FROM ") + table + "_ph");
    // One table that cannot be counted makes the whole total unknown: 120, then a failed count,
    // gives -1, and the third table cannot bring it back.
    total = n < 0 || total < 0 ? -1 : total + n;
  }
  progress::Begin("Фотографии и документы", total);
}

void OldTable(const std::string& table) { state().data.where.old_table = table; }

void PhotoStored(int64_t bytes) {
  Attachments& a = state().data.attachments;
  // Filed under the table last named by OldTable, so that call has to come before the table's
  // attachments.
  ++state().stored[state().data.where.old_table];
  ++a.photos;
  a.bytes_read += bytes;
  addWritten("storage", 1);
}

// The suffix makes the name match the one OldTable was given. A failed photo adds nothing to the
// stored or written figures.
void PhotoFailed(std::string_view table, const std::string& id, const std::string& reason) {
  state().data.attachments.failed.push_back({std::string(table) + "_ph", id, reason});
}

void DocumentStored(const std::string& doc_table, int64_t bytes) {
  Attachments& a = state().data.attachments;
  ++state().stored[state().data.where.old_table];
  ++a.documents;
  a.bytes_read += bytes;
  // A document is two rows, the file in "storage" and its record in `doc_table`; a photo adds just
  // the first.
  addWritten("storage", 1);
  addWritten(doc_table, 1);
}

// Call it right after a commit succeeds. Called earlier, it would record rows that a rollback
// could still take away.
void Committed() {
  State& s = state();
  // Brings the open rewrite's figure up to date before it is saved.
  syncScope();
  Checkpoint& c = s.committed;
  c.copies.clear();
  for (const Copy& copy : s.data.copies) c.copies.push_back(copy.written);
  c.groups.clear();
  for (const Group& group : s.data.groups) c.groups.push_back(group.written);
  c.rewrites.clear();
  for (const Rewrite& rewrite : s.data.rewrites) c.rewrites.push_back(rewrite.changed);
  c.counts.clear();
  for (const TableCount& count : s.data.counts) c.counts.push_back(count.written);
  c.refs.clear();
  for (const auto& [table, names] : s.data.refs_added) c.refs[table] = names.size();
  c.stored = s.stored;
  c.photos = s.data.attachments.photos;
  c.documents = s.data.attachments.documents;
  c.bytes_read = s.data.attachments.bytes_read;
}

// Puts the written figures back to the last checkpoint and adds the difference to the list of lost
// rows. Called again, it adds to the same list.
void RolledBack() {
  State& s = state();
  // The engine's change counter does not go down on a rollback, so the rows changed and then
  // undone are still visible here and can be reported as lost.
  syncScope();
  const Checkpoint& c = s.committed;
  std::vector<RolledBackRows>& lost = s.data.rolled_back;
  auto taken = [&](const std::string& from, int64_t rows) {
    if (rows <= 0) return;
    for (RolledBackRows& r : lost) {
      if (r.from == from) {
        r.rows += rows;
        return;
      }
    }
    lost.push_back({from, rows});
  };
  // An entry the checkpoint does not know began after it: all of it is gone.
  auto saved = [](const std::vector<int64_t>& values, size_t i) {
    return i < values.size() ? values[i] : 0;
  };
  for (size_t i = 0; i < s.data.copies.size(); ++i) {
    Copy& copy = s.data.copies[i];
    // With 2500 rows written and 2000 at the checkpoint, 500 are noted as lost and the figure
    // returns to 2000.
    taken(copy.old_table, copy.written - saved(c.copies, i));
    copy.written = saved(c.copies, i);
  }
  for (size_t i = 0; i < s.data.groups.size(); ++i) {
    Group& group = s.data.groups[i];
    taken(group.old_table, group.written - saved(c.groups, i));
    group.written = saved(c.groups, i);
  }
  for (size_t i = 0; i < s.data.rewrites.size(); ++i) {
    Rewrite& rewrite = s.data.rewrites[i];
    taken(rewrite.table + "." + rewrite.field, rewrite.changed - saved(c.rewrites, i));
    rewrite.changed = saved(c.rewrites, i);
  }
  if (s.scope.open) {  // what it changes from now on counts from here
    db::Conn* conn = targetConn();
    // Suppose the scope began at 1000, 30 changes were committed and the counter now shows 1050.
    // The new base is 1050 - 30 = 1020, so five more changes, at 1055, give 35 and not 55.
    s.scope.changes_before = (conn ? sqlite3_total_changes64(conn->handle()) : 0) -
                             s.data.rewrites[s.scope.index].changed;
  }
  // A copied row is in both its copy's figure and this count. It was named as lost above, so here
  // the count goes back without another entry.
  for (size_t i = 0; i < s.data.counts.size(); ++i) s.data.counts[i].written = saved(c.counts, i);
  for (auto& [table, names] : s.data.refs_added) {
    auto kept = c.refs.find(table);
    names.resize(kept == c.refs.end() ? 0 : kept->second);
  }
  // A table whose names were all undone would otherwise appear in the report with nothing added.
  std::erase_if(s.data.refs_added, [](const auto& entry) { return entry.second.empty(); });
  for (auto& [table, n] : s.stored) {
    auto kept = c.stored.find(table);
    int64_t keep = kept == c.stored.end() ? 0 : kept->second;
    taken(table, n - keep);
    n = keep;
  }
  s.data.attachments.photos = c.photos;
  s.data.attachments.documents = c.documents;
  s.data.attachments.bytes_read = c.bytes_read;
}

// Empty when nothing was lost; otherwise the rows follow the text as " cars 500, drivers 20".
std::string RolledBackNote() {
  const std::vector<RolledBackRows>& lost = state().data.rolled_back;
  if (lost.empty()) return "";
  std::string note = "; вместе с ней база данных отменила записи после последней фиксации:";
  for (size_t i = 0; i < lost.size(); ++i) {
    note += sys::Sprintf("%s %s %d", i == 0 ? "" : ",", lost[i].from, lost[i].rows);
  }
  return note;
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
  // Copied now, because closing the stage in Finish clears `where` before the report is written.
  s.data.failure = s.data.where;
  // A value under conversion gives the exact column and value; without one, the database's message
  // may still name the column.
  if (s.at != nullptr) {
    s.data.failure.column = s.at->Rule.Src;
    s.data.failure.value = s.at->Value;
  } else {
    s.data.failure.column = columnOfMessage(message);
  }
}

// Withdraws the failure and returns its message, so that a later Failed is recorded as the first.
// The stored place may stay, since it is written out only while `failed` is set.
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
  // Invalid UTF-8 from the old data is replaced instead of making the dump throw, which would cost
  // the whole report. Other characters are kept as they are, not escaped.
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
    // Cuts off the closing line break, four spaces and brace, so that "skipped" can be added as
    // one more member; the brace is written again after it.
    copy.resize(copy.size() - std::string_view("\n    }").size());
    out(i == 0 ? "    " : ",\n    ");
    out(copy);
    out(",\n      \"skipped\": ");
    // Built for one copy at a time and released before the next, so the skipped rows of all copies
    // are never held together.
    Json skipped = Json::array();
    for (const auto& [text, reason] : c.skips) {
      skipped.push_back({{"reason", text},
                         {"conversion", reason.conversion},
                         {"column", reason.column},
                         {"count", reason.rows.count},
                         {"old_ids", reason.rows.old_ids},
                         {"values", encodeValueList(reason.values)},
                         {"other_values", encodeSample(reason.values.others)}});
    }
    out(dumpAt(skipped, 3));
    out("\n    }");
  }
  out("\n  ]");
}

}  // namespace

// Hands out the report in pieces that together form one JSON object. The layout between members is
// written by hand, so the separators and depths here must agree with the two-space indent of
// dumpAt.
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
  // The order of this list is the order in the report. The null encoder marks "tables", which
  // encodeTables writes piece by piece.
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
  // Opens the object before the first member; the loop then changes it to the comma that goes
  // before each later one.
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

// The report under its name whole or not at all, and durable: a power loss after the run
// leaves this report or the one before, never a torn or an empty file.
bool writeAtomically(const std::string& path) {
  try {
    DurableFile file(path, Umasked(0666));
    std::string buffer;
    Encode([&](std::string_view piece) {
      buffer += piece;
      // Pieces can be a few characters long, so they are gathered into writes of at least 64 KiB.
      if (buffer.size() >= (1 << 16)) {
        file.Write(buffer);
        buffer.clear();
      }
    });
    file.Write(buffer);
    // Comes after the last piece is written: an exception before it leaves the report under its
    // name untouched.
    file.Commit();
    return true;
  } catch (const std::exception&) {
    return false;  // the temporary file is gone with `file`
  }
}

}  // namespace

// `dir` has to be the old database's directory for this report to replace the "running" one that
// Start wrote there.
void Finish(const std::string& dir) {
  State& s = state();
  if (!s.started) return;
  try {
    // After a failure the stage is still open. Closing it first puts its final counts and
    // mismatches into the report.
    if (s.copy != nullptr || s.stage.open) closeStage();
    s.data.ended = utcNow();
    s.data.finished = true;
    s.data.target_db = Run().target_db_path;
    writeAtomically(JoinPath(dir, kReportName));
    for (const std::string& m : s.data.mismatches) {
      WriteStderr("Предупреждение: сверка: " + m + "\n");
    }
    // Mismatches go to the error stream in any case, the table of figures only when someone is at
    // a terminal.
    if (::isatty(STDERR_FILENO)) printSummary(s.data);
  } catch (const std::exception&) {
    // The report is an extra: a failure to make it must not change how the run ends.
  }
  // Outside the try, so that a failed attempt is not repeated by another call.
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
  // Matches by function pointer, so a new conversion needs a line in kNames or it is reported as
  // "?". An empty name means the rule has no conversion at all.
  for (const Named& n : kNames) {
    if (rule.Fn == n.fn) return n.name;
  }
  return rule.Fn == nullptr ? "" : "?";
}

}  // namespace motrek::report
