#include "cmd/motrek/observe/report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/motrek/observe/console.h"
#include "cmd/motrek/observe/next_step.h"
#include "cmd/motrek/observe/reasons.h"
#include "cmd/motrek/observe/report_html.h"
#include "pkg/file/durable.h"
#include "pkg/file/path.h"
#include "pkg/sys/format.h"
#include "pkg/sys/os.h"

namespace motrek::report {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kVersion[] = MOTREK_VERSION;
constexpr char kReportName[] = "motrek-report.json";
constexpr char kPageName[] = "motrek-report.html";

std::string utcAt(std::time_t now) {
  std::tm utc = sys::UtcTime(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// Seconds from 1970 of a broken-down time read as UTC (days from the civil date).
int64_t secondsOf(const std::tm& t) {
  int64_t y = t.tm_year + 1900 - (t.tm_mon < 2);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = (t.tm_mon + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + t.tm_mday - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

// "2026-12-16 07:30:00 (UTC+03:00)": the machine's local time and its offset from UTC.
std::string localAt(std::time_t now) {
  std::tm local = sys::LocalTime(now);
  int64_t offset = (secondsOf(local) - secondsOf(sys::UtcTime(now))) / 60;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  char zone[32];
  std::snprintf(zone, sizeof zone, " (UTC%c%02lld:%02lld)", offset < 0 ? '-' : '+',
                static_cast<long long>((offset < 0 ? -offset : offset) / 60),
                static_cast<long long>((offset < 0 ? -offset : offset) % 60));
  return std::string(buf) + zone;
}

std::string key(std::string_view table, std::string_view column, std::string_view target) {
  return std::string(table) + "." + std::string(column) + ">" + std::string(target);
}

ValueCounts& valueCounts(std::map<std::string, ValueCounts>& map, const ValueSeen& v) {
  // The column read: a rule of several columns converts them one by one, and the value is
  // the one of this call; the rule's whole lists name it well enough.
  ValueCounts& vc = map[key(v.old_table, v.column, v.target_column)];
  if (vc.old_table.empty()) {
    vc.old_table = v.old_table;
    vc.column = v.column;
    vc.target_column = v.target_column;
    vc.conversion = v.conversion;
    vc.combo = v.combo;
  }
  return vc;
}

// The column a database message names: "table cars has no column named x", "no such column:
// x", "NOT NULL constraint failed: cars.x"; in the failure's line these words stand in
// parentheses, so a closing one ends the name too.
std::string columnOfMessage(const std::string& message) {
  for (std::string_view marker : {"has no column named ", "no such column: "}) {
    size_t at = message.find(marker);
    if (at != std::string::npos) {
      std::string rest = message.substr(at + marker.size());
      return rest.substr(0, rest.find_first_of(" )\n"));
    }
  }
  size_t at = message.find("constraint failed: ");
  if (at != std::string::npos) {
    std::string rest = message.substr(at + 19);
    rest = rest.substr(0, rest.find_first_of(" ,)\n"));
    size_t dot = rest.find('.');
    return dot == std::string::npos ? rest : rest.substr(dot + 1);
  }
  return "";
}

Json encodeSample(const Sample& sample) {
  return {{"count", sample.count}, {"old_ids", sample.old_ids}};
}

// What was stored in place of a value: nothing (its row was dropped), 0, or the value itself.
enum class Stored { kNothing, kZero, kAsRead };

// The values kept, each with its rows, then the rows of the values that were not kept.
Json encodeValueList(const Values& values, Stored stored) {
  Json list = Json::array();
  for (const auto& [value, sample] : values.kept) {
    Json entry = {{"value", value}, {"count", sample.count}, {"old_ids", sample.old_ids}};
    if (stored != Stored::kNothing) entry["stored"] = stored == Stored::kZero ? "0" : value;
    list.push_back(std::move(entry));
  }
  return list;
}

// Unknown combo values (`stored` kZero) or dates left as read (kAsRead), by old column.
Json encodeValues(const std::map<std::string, ValueCounts>& map, Stored stored) {
  Json list = Json::array();
  for (const auto& [_, vc] : map) {
    Reason why = stored == Stored::kZero ? UnknownComboReason(vc.combo) : DateKeptReason();
    list.push_back({{"old_table", vc.old_table},
                    {"column", vc.column},
                    {"target_column", vc.target_column},
                    {"conversion", vc.conversion},
                    {"combo", vc.combo},
                    {"code", why.code},
                    {"text", why.text},
                    {"rows", vc.values.Rows()},
                    {"values", encodeValueList(vc.values, stored)},
                    {"other_values", encodeSample(vc.values.others)}});
  }
  return list;
}

Json encodeOptions(const Options& o) {
  return {{"db", o.db}, {"o", o.o}, {"b", o.b}, {"i", o.i}, {"ni", o.ni}};
}

Json soundOrNull(const Data& d) { return d.finished ? Json(ReconciliationSound(d)) : Json(); }

Json encodeRun(const Data& d) {
  Json run = {{"version", kVersion},
              {"started", d.started},
              {"ended", d.ended},
              {"options", encodeOptions(d.options)},
              {"old_db", d.old_db},
              {"target_db", d.target_db},
              {"outcome", !d.finished ? "running"
                          : d.failed  ? "failed"
                                      : "completed"},
              {"verdict", Verdict(d)},
              {"interrupted_by", d.interrupted},
              // Not known before the run's end: a report written at its start claims nothing.
              {"reconciliation_sound", soundOrNull(d)},
              {"next_step", NextStep(d)}};
  if (d.failed) {
    const Where& w = d.failure;
    Reason why = FailureReason(d.message, d.interrupted);
    run["failure"] = {{"message", d.message}, {"code", why.code},         {"text", why.text},
                      {"stage", w.stage},     {"old_table", w.old_table}, {"old_id", w.old_id},
                      {"column", w.column},   {"value", w.value}};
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

Json encodeTally(const Tally& tally) {
  Json tables = Json::array();
  for (const auto& [table, sample] : tally.by_table) {
    tables.push_back({{"table", table}, {"count", sample.count}, {"old_ids", sample.old_ids}});
  }
  return tables;
}

// The groups every listed attachment ends in, in the order an administrator asks about them.
Json encodeAttachmentGroups(const Data& d) {
  const Attachments& a = d.attachments;
  Tally failed;
  for (const auto& f : a.failed) failed.Add(f.table, f.id);
  Json groups = Json::array();
  for (const AttachmentGroup& g : AttachmentGroups(d)) {
    const Tally* tally = g.code == "attachment.failed" ? &failed : g.tally;
    groups.push_back({{"code", g.code},
                      {"text", g.text},
                      {"count", g.count},
                      {"by_table", tally ? encodeTally(*tally) : Json::array()}});
  }
  return groups;
}

Json encodeAttachments(const Data& d) {
  const Attachments& a = d.attachments;
  Json failed = Json::array();
  for (const auto& f : a.failed) {
    Reason why = PhotoFailureReason(f.reason);
    auto text_or_null = [](const std::string& text) {
      return text.empty() ? Json(nullptr) : Json(text);
    };
    failed.push_back({{"table", f.table},
                      {"id", f.id},
                      {"title", f.title},
                      {"source_file", f.source_file},
                      {"reason", f.reason},
                      {"code", why.code},
                      {"text", why.text},
                      {"kept_as", text_or_null(f.kept_as)},
                      {"keep_error", text_or_null(f.keep_error)}});
  }
  return {{"ran", a.ran},
          {"listed", a.listed},
          {"photos", a.photos},
          {"documents", a.documents},
          {"failed", failed},
          {"bytes_read", a.bytes_read},
          {"bytes_stored", a.bytes_stored},
          {"groups", encodeAttachmentGroups(d)},
          {"not_reached", AttachmentsNotReached(d)},
          {"sound", AttachmentsSound(d)}};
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
  return {{"target_tables", tables},
          {"old_tables", old_tables},
          {"mismatches", d.mismatches},
          {"sound", soundOrNull(d)}};
}

// The figures the console's closing table shows, and the rows each target table gained.
Json encodeSummary(const Data& d) {
  Json copies = Json::array();
  int64_t read = 0, written = 0, skipped = 0;
  for (const Copy& c : d.copies) {
    copies.push_back({{"old_table", c.old_table},
                      {"target_table", c.target_table},
                      {"rows_read", c.read},
                      {"rows_written", c.written},
                      {"rows_skipped", c.skipped},
                      {"seconds", c.seconds}});
    read += c.read;
    written += c.written;
    skipped += c.skipped;
  }
  Json tables = Json::array();
  for (const auto& [table, rows] : RowsAdded(d)) {
    tables.push_back({{"table", table}, {"rows_added", rows}});
  }
  double seconds = 0;
  for (const StageTime& s : d.stages) seconds += s.seconds;
  return {{"copies", copies},
          {"rows_read", read},
          {"rows_written", written},
          {"rows_skipped", skipped},
          {"target_tables", tables},
          {"photos", d.attachments.photos},
          {"documents", d.attachments.documents},
          {"attachments_failed", d.attachments.failed.size()},
          {"seconds", seconds}};
}

Json encodeStages(const Data& d) {
  Json stages = Json::array();
  for (const StageTime& s : d.stages) {
    stages.push_back({{"name", s.name}, {"seconds", s.seconds}, {"ended", s.ended}});
  }
  return stages;
}

}  // namespace

void Collector::Start(const Options& options, const std::string& old_db, const std::string& dir) {
  started_ = true;
  data_.options = options;
  std::time_t now = std::time(nullptr);
  data_.started = utcAt(now);
  data_.started_local = localAt(now);
  run_start_ = Clock::now();
  data_.old_db = old_db;
  data_.where.stage = "Подготовка";
  // From now on the report under its name is this run's: "running" until the end says how
  // it went, so a run that is killed or cannot write its end never leaves the report of the
  // run before it in its place. A report that cannot even be begun is removed instead.
  if (!WriteFile(data_, dir)) {
    std::error_code ignored;
    std::filesystem::remove(sys::FsPath(file::JoinPath(dir, kReportName)), ignored);
    std::filesystem::remove(sys::FsPath(file::JoinPath(dir, kPageName)), ignored);
  }
}

void Collector::Finish(const std::string& target_db) {
  closeStage();
  std::time_t now = std::time(nullptr);
  data_.ended = utcAt(now);
  data_.ended_local = localAt(now);
  data_.seconds = std::chrono::duration<double>(Clock::now() - run_start_).count();
  data_.finished = true;
  data_.target_db = target_db;
}

void Collector::addWritten(const std::string& table, int64_t n) {
  if (!stage_open_) return;
  for (size_t i = first_count_; i < data_.counts.size(); ++i) {
    if (data_.counts[i].table == table) {
      data_.counts[i].written += n;
      return;
    }
  }
}

void Collector::closeStage() {
  if (!stage_open_) return;
  stage_open_ = false;
  if (!data_.stages.empty()) {
    StageTime& stage = data_.stages.back();
    stage.seconds = std::chrono::duration<double>(Clock::now() - stage_start_).count();
    stage.ended = !data_.failed;
  }
  if (copy_ != 0) {
    data_.copies[copy_ - 1].seconds =
        std::chrono::duration<double>(Clock::now() - copy_start_).count();
  }
  copy_ = 0;
  group_ = 0;
  target_.clear();
  data_.where = Where{};
}

void Collector::StageBegin(const StageStart& stage) {
  closeStage();
  stage_open_ = true;
  first_count_ = data_.counts.size();
  data_.where = Where{.stage = stage.name};
  data_.stages.push_back(StageTime{.name = stage.name});
  stage_start_ = Clock::now();
}

void Collector::StageEnd() { closeStage(); }

void Collector::CopyBegin(const std::string& old_table, const std::string& target_table,
                          bool records) {
  data_.copies.push_back(
      Copy{.old_table = old_table, .target_table = target_table, .records = records});
  copy_ = data_.copies.size();
  target_ = target_table;
  copy_start_ = Clock::now();
  data_.where.old_table = old_table;
}

void Collector::CopyEnd() {
  if (copy_ == 0) return;
  data_.copies[copy_ - 1].finished = true;
}

void Collector::RowRead(const std::string& old_id) {
  data_.where.old_id = old_id;
  if (copy_ != 0) ++data_.copies[copy_ - 1].read;
}

void Collector::RowWritten() {
  if (copy_ != 0) ++data_.copies[copy_ - 1].written;
  if (group_ != 0) ++data_.groups[group_ - 1].written;
  addWritten(target_, 1);
}

void Collector::RowSkipped(const SkipSeen& skip) {
  if (copy_ == 0) return;
  Copy& copy = data_.copies[copy_ - 1];
  ++copy.skipped;
  std::string conversion(skip.conversion), column(skip.column);
  SkipReason& reason = copy.skips[conversion + ": " + column];
  if (reason.conversion.empty()) {
    reason.conversion = std::move(conversion);
    reason.column = std::move(column);
  }
  reason.rows.Add(data_.where.old_id);
  reason.values.Add(skip.value, data_.where.old_id);
}

void Collector::Converting(const std::string* column, const std::string* value) {
  at_column_ = column;
  at_value_ = value;
}

void Collector::UnknownCombo(const ValueSeen& v) {
  valueCounts(data_.unknown_combos, v).values.Add(v.value, data_.where.old_id);
}

void Collector::DateKept(const ValueSeen& v) {
  valueCounts(data_.dates_kept, v).values.Add(v.value, data_.where.old_id);
}

void Collector::RefAdded(const std::string& table, const std::string& name) {
  data_.refs_added[table].push_back(name);
  addWritten(table, 1);
}

void Collector::GroupBegin(const std::string& target_table, const std::string& old_table,
                           int kind) {
  data_.groups.push_back(Group{.target_table = target_table, .old_table = old_table, .kind = kind});
  group_ = data_.groups.size();
  target_ = target_table;
  data_.where.old_table = old_table;
  data_.where.old_id.clear();
}

void Collector::OldTable(const std::string& table) { data_.where.old_table = table; }

void Collector::RewriteBegin(const std::string& ids, const std::string& table,
                             const std::string& field, const std::function<int64_t()>& changed) {
  data_.rewrites.push_back(Rewrite{.table = table, .field = field, .ids = ids});
  data_.where.old_table = ids;
  open_rewrites_.push_back(OpenRewrite{.index = data_.rewrites.size() - 1, .changed = changed});
}

void Collector::RewriteEnd(const std::string& ids, const std::string& table,
                           const std::string& field, int64_t changed) {
  for (auto o = open_rewrites_.rbegin(); o != open_rewrites_.rend(); ++o) {
    Rewrite& r = data_.rewrites[o->index];
    if (r.ids == ids && r.table == table && r.field == field) {
      r.changed = changed - o->taken_back;
      open_rewrites_.erase(std::next(o).base());
      return;
    }
  }
}

void Collector::syncRewrites() {
  for (const OpenRewrite& o : open_rewrites_) {
    if (o.changed) data_.rewrites[o.index].changed = o.changed() - o.taken_back;
  }
}

void Collector::AttachmentsBegin(const std::string&) { data_.attachments.ran = true; }

void Collector::attachmentStored() {
  Attachments& a = data_.attachments;
  (without_owner_ ? a.without_owner : a.stored).Add(data_.where.old_table, data_.where.old_id);
  without_owner_ = false;
}

void Collector::AttachmentWithoutOwner() { without_owner_ = true; }

void Collector::AttachmentAlreadyStored(const std::string& table, const std::string& id) {
  data_.attachments.already_stored.Add(table, id);
}

void Collector::AttachmentEmpty() {
  data_.attachments.empty.Add(data_.where.old_table, data_.where.old_id);
}

void Collector::PhotoStored(int64_t bytes) {
  attachmentStored();
  ++stored_[data_.where.old_table];
  Attachments& a = data_.attachments;
  ++a.photos;
  a.bytes_read += bytes;
  addWritten("storage", 1);
}

void Collector::PhotoFailed(const PhotoFailure& f) {
  without_owner_ = false;
  data_.attachments.failed.push_back({.table = std::string(f.table) + "_ph",
                                      .id = std::string(f.id),
                                      .reason = std::string(f.reason),
                                      .title = std::string(f.title),
                                      .source_file = std::string(f.source_file),
                                      .kept_as = std::string(f.kept_as),
                                      .keep_error = std::string(f.keep_error)});
}

void Collector::DocumentStored(const std::string& doc_table, int64_t bytes) {
  attachmentStored();
  ++stored_[data_.where.old_table];
  Attachments& a = data_.attachments;
  ++a.documents;
  a.bytes_read += bytes;
  addWritten("storage", 1);
  addWritten(doc_table, 1);
}

void Collector::Committed() {
  syncRewrites();
  Checkpoint& c = committed_;
  c.copies.clear();
  for (const Copy& copy : data_.copies) c.copies.push_back(copy.written);
  c.groups.clear();
  for (const Group& group : data_.groups) c.groups.push_back(group.written);
  c.rewrites.clear();
  for (const Rewrite& rewrite : data_.rewrites) c.rewrites.push_back(rewrite.changed);
  c.counts.clear();
  for (const TableCount& count : data_.counts) c.counts.push_back(count.written);
  c.refs.clear();
  for (const auto& [table, names] : data_.refs_added) c.refs[table] = names.size();
  c.stored = stored_;
  c.photos = data_.attachments.photos;
  c.documents = data_.attachments.documents;
  c.bytes_read = data_.attachments.bytes_read;
  c.with_owner = data_.attachments.stored;
  c.without_owner = data_.attachments.without_owner;
}

// The figures go back to what was committed, so that they and the reconciliation count only
// what is in the database, and the rows taken back are listed (Data::rolled_back).
void Collector::RolledBack() {
  syncRewrites();
  const Checkpoint& c = committed_;
  std::vector<RolledBackRows>& lost = data_.rolled_back;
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
  for (size_t i = 0; i < data_.copies.size(); ++i) {
    Copy& copy = data_.copies[i];
    taken(copy.old_table, copy.written - saved(c.copies, i));
    copy.written = saved(c.copies, i);
  }
  for (size_t i = 0; i < data_.groups.size(); ++i) {
    Group& group = data_.groups[i];
    taken(group.old_table, group.written - saved(c.groups, i));
    group.written = saved(c.groups, i);
  }
  for (size_t i = 0; i < data_.rewrites.size(); ++i) {
    Rewrite& rewrite = data_.rewrites[i];
    taken(rewrite.table + "." + rewrite.field, rewrite.changed - saved(c.rewrites, i));
    rewrite.changed = saved(c.rewrites, i);
  }
  // What an open rewrite changes from now on counts from here.
  for (OpenRewrite& o : open_rewrites_) {
    if (o.changed) o.taken_back = o.changed() - data_.rewrites[o.index].changed;
  }
  for (size_t i = 0; i < data_.counts.size(); ++i) data_.counts[i].written = saved(c.counts, i);
  for (auto& [table, names] : data_.refs_added) {
    auto kept = c.refs.find(table);
    names.resize(kept == c.refs.end() ? 0 : kept->second);
  }
  std::erase_if(data_.refs_added, [](const auto& entry) { return entry.second.empty(); });
  for (auto& [table, n] : stored_) {
    auto kept = c.stored.find(table);
    int64_t keep = kept == c.stored.end() ? 0 : kept->second;
    taken(table, n - keep);
    n = keep;
  }
  data_.attachments.photos = c.photos;
  data_.attachments.documents = c.documents;
  data_.attachments.bytes_read = c.bytes_read;
  // The ids are kept in the order met, so the committed ones are the first: the checkpoint's
  // copy is exactly what the database holds.
  data_.attachments.stored = c.with_owner;
  data_.attachments.without_owner = c.without_owner;
}

std::string Collector::RolledBackNote() const {
  const std::vector<RolledBackRows>& lost = data_.rolled_back;
  if (lost.empty()) return "";
  std::string note = "; вместе с ней база данных отменила записи после последней фиксации:";
  for (size_t i = 0; i < lost.size(); ++i) {
    note += sys::Sprintf("%s %s %d", i == 0 ? "" : ",", lost[i].from, lost[i].rows);
  }
  return note;
}

void Collector::Failed(std::string_view line) {
  if (data_.failed) return;  // the first failure ends the run; later lines add nothing
  data_.failed = true;
  std::string message(line);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  data_.message = message;
  data_.failure = data_.where;
  if (at_column_ != nullptr) {
    data_.failure.column = *at_column_;
    data_.failure.value = *at_value_;
  } else {
    data_.failure.column = columnOfMessage(message);
  }
}

std::string Collector::TakeFailure() {
  std::string message = data_.message;
  data_.failed = false;
  data_.message.clear();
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
    Json skipped = Json::array();
    for (const auto& [text, reason] : c.skips) {
      Reason why = SkipReasonOf(reason.conversion, reason.column);
      skipped.push_back({{"reason", text},
                         {"code", why.code},
                         {"text", why.text},
                         {"conversion", reason.conversion},
                         {"column", reason.column},
                         {"count", reason.rows.count},
                         {"old_ids", reason.rows.old_ids},
                         {"values", encodeValueList(reason.values, Stored::kNothing)},
                         {"other_values", encodeSample(reason.values.others)}});
    }
    out(dumpAt(skipped, 3));
    out("\n    }");
  }
  out("\n  ]");
}

}  // namespace

void Encode(const Data& d, const std::function<void(std::string_view)>& out) {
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
                      {"kind_name", GroupKindName(g)},
                      {"rows_written", g.written}});
  }
  const std::pair<const char*, std::function<Json()>> members[] = {
      {"run", [&] { return encodeRun(d); }},
      {"tables", nullptr},
      {"unknown_combo_values", [&] { return encodeValues(d.unknown_combos, Stored::kZero); }},
      {"dates_left_unconverted", [&] { return encodeValues(d.dates_kept, Stored::kAsRead); }},
      {"references_added", [&] { return refs; }},
      {"link_rewrites", [&] { return rewrites; }},
      {"insurance_and_inspections", [&] { return groups; }},
      {"attachments", [&] { return encodeAttachments(d); }},
      {"reconciliation", [&] { return encodeReconciliation(d); }},
      {"summary", [&] { return encodeSummary(d); }},
      {"stages", [&] { return encodeStages(d); }},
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

std::string Encode(const Data& d) {
  std::string text;
  Encode(d, [&](std::string_view piece) { text += piece; });
  return text;
}

namespace {

bool writePage(const Data& data, const std::string& dir) {
  try {
    file::DurableFile out(file::JoinPath(dir, kPageName), file::Umasked(0666));
    out.Write(RenderHtml(data));
    out.Commit();
    return true;
  } catch (const std::exception&) {
    return false;  // the temporary file is gone with `out`
  }
}

}  // namespace

bool WriteFile(const Data& data, const std::string& dir) {
  bool page = writePage(data, dir);
  try {
    file::DurableFile out(file::JoinPath(dir, kReportName), file::Umasked(0666));
    std::string buffer;
    Encode(data, [&](std::string_view piece) {
      buffer += piece;
      if (buffer.size() >= (1 << 16)) {
        out.Write(buffer);
        buffer.clear();
      }
    });
    out.Write(buffer);
    out.Commit();
    return page;
  } catch (const std::exception&) {
    return false;  // the temporary file is gone with `out`
  }
}

std::string Write(const Data& data, const std::string& dir) {
  try {
    bool written = WriteFile(data, dir);
    for (const std::string& m : data.mismatches) {
      WriteStderr("Предупреждение: сверка: " + m + "\n");
    }
    return written ? file::JoinPath(dir, kPageName) : "";
  } catch (const std::exception&) {
    // The report is an extra: a failure to make it must not change how the run ends.
    return "";
  }
}

}  // namespace motrek::report
