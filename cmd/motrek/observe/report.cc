/*
 * Gathers the events of a run into data_, the record the report is written from. Start puts a
 * first report on disk, the stage, copy, group and row events then move data_.where along and
 * raise the counters of whatever is current, and Finish closes the record. copy_ and group_ are
 * one-based positions in their vectors, 0 meaning none. Committed snapshots the counters and
 * RolledBack returns to that snapshot. Failed copies the current position, so it has to come
 * before the stage is closed.
 */
#include "cmd/motrek/observe/report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "cmd/motrek/observe/reasons.h"
#include "cmd/motrek/observe/report_file.h"
#include "pkg/file/path.h"
#include "pkg/sys/format.h"
#include "pkg/sys/os.h"

namespace motrek::report {
namespace {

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
  // The sign is written apart from the magnitude: -210 minutes gives "(UTC-03:30)", where dividing
  // the signed number would put a minus into both fields.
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
  // An empty old_table marks an entry the map has just created; later values under the same key
  // find the names filled in.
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
  // For "UNIQUE constraint failed: cars.a, cars.b" the name ends at the comma and loses its table,
  // which gives "a": only the first column of several is reported.
  if (at != std::string::npos) {
    std::string rest = message.substr(at + 19);
    rest = rest.substr(0, rest.find_first_of(" ,)\n"));
    size_t dot = rest.find('.');
    return dot == std::string::npos ? rest : rest.substr(dot + 1);
  }
  return "";
}

}  // namespace

void Collector::Start(const Options& options, const std::string& old_db, const std::string& dir) {
  started_ = true;
  data_.options = options;
  // One reading of the clock serves both texts, so the UTC and the local start name the same
  // second. The duration is measured separately, from run_start_.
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
    // The removal is best effort: through the error code, a file that is absent or cannot be
    // deleted does not throw and the run goes on.
    std::error_code ignored;
    std::filesystem::remove(sys::FsPath(file::JoinPath(dir, kReportName)), ignored);
    std::filesystem::remove(sys::FsPath(file::JoinPath(dir, kPageName)), ignored);
  }
}

// Completes the record in memory but does not write it. The open stage is closed first, so that it
// gets its duration. finished is set after a failed run too; the failure is told by failed and by
// the stage's ended flag.
void Collector::Finish(const std::string& target_db) {
  closeStage();
  std::time_t now = std::time(nullptr);
  data_.ended = utcAt(now);
  data_.ended_local = localAt(now);
  data_.seconds = std::chrono::duration<double>(Clock::now() - run_start_).count();
  data_.finished = true;
  data_.target_db = target_db;
}

// Adds to the first count of `table` that belongs to the open stage. Without an open stage, or
// when the stage has no count for the table, the rows are not counted here.
void Collector::addWritten(const std::string& table, int64_t n) {
  if (!stage_open_) return;
  for (size_t i = first_count_; i < data_.counts.size(); ++i) {
    if (data_.counts[i].table == table) {
      data_.counts[i].written += n;
      return;
    }
  }
}

// Does nothing when no stage is open, so StageEnd, the next StageBegin and Finish may each call
// it. It also gives up the current copy, group and target, so that later rows are not credited to
// them.
void Collector::closeStage() {
  if (!stage_open_) return;
  stage_open_ = false;
  if (!data_.stages.empty()) {
    StageTime& stage = data_.stages.back();
    stage.seconds = std::chrono::duration<double>(Clock::now() - stage_start_).count();
    // A stage closed after a failure stays marked as not ended, which is why Failed must have been
    // called by then.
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
  // Counts added from here on belong to this stage; those of earlier stages for the same table lie
  // before this position and stay as they are.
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

// The copy remains current, because closeStage still needs its position to fill in the duration.
void Collector::CopyEnd() {
  if (copy_ == 0) return;
  data_.copies[copy_ - 1].finished = true;
}

void Collector::RowRead(const std::string& old_id) {
  data_.where.old_id = old_id;
  if (copy_ != 0) ++data_.copies[copy_ - 1].read;
}

// A row counts for the current copy and the current group, where there is one, and for the table
// of whichever began last.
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
  // The key is built before the two strings are moved into the new entry; moving them first would
  // spoil it. Rows skipped by the same conversion on the same column share one entry.
  SkipReason& reason = copy.skips[conversion + ": " + column];
  if (reason.conversion.empty()) {
    reason.conversion = std::move(conversion);
    reason.column = std::move(column);
  }
  reason.rows.Add(data_.where.old_id);
  reason.values.Add(skip.value, data_.where.old_id);
}

// Keeps the pointers, not copies, so both strings must outlive the conversion. Failed reads the
// value whenever the column is not null, so the two must be set and cleared together.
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
  // The rewrite is remembered by its index, as a later push_back may move the elements of
  // data_.rewrites.
  open_rewrites_.push_back(OpenRewrite{.index = data_.rewrites.size() - 1, .changed = changed});
}

// Looks from the newest open rewrite back, so that of two with the same names the latest ends.
// `changed` counts from the rewrite's beginning, so what a rollback undid is subtracted; an end
// without a matching beginning is ignored.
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

// Brings the open rewrites up to date from their callbacks. Committed and RolledBack call it
// first, or they would work with stale figures.
void Collector::syncRewrites() {
  for (const OpenRewrite& o : open_rewrites_) {
    if (o.changed) data_.rewrites[o.index].changed = o.changed() - o.taken_back;
  }
}

void Collector::AttachmentsBegin(const std::string&) { data_.attachments.ran = true; }

// Shared by photos and documents, with `count` referring to the counter of the kind. The mark left
// by AttachmentWithoutOwner applies to one attachment and is cleared here; stored_ keeps the
// number per old table for RolledBack.
void Collector::attachmentStored(int64_t& count, int64_t bytes) {
  Attachments& a = data_.attachments;
  (without_owner_ ? a.without_owner : a.stored).Add(data_.where.old_table, data_.where.old_id);
  without_owner_ = false;
  ++stored_[data_.where.old_table];
  ++count;
  a.bytes_read += bytes;
  addWritten("storage", 1);
}

void Collector::AttachmentWithoutOwner() { without_owner_ = true; }

void Collector::AttachmentAlreadyStored(const std::string& table, const std::string& id) {
  data_.attachments.already_stored.Add(table, id);
}

void Collector::AttachmentEmpty() {
  data_.attachments.empty.Add(data_.where.old_table, data_.where.old_id);
}

void Collector::PhotoStored(int64_t bytes) { attachmentStored(data_.attachments.photos, bytes); }

void Collector::PhotoFailed(const PhotoFailure& f) {
  // The failed photo uses up the mark as well, otherwise the next attachment stored would be
  // listed as having no owner.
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
  attachmentStored(data_.attachments.documents, bytes);
  addWritten(doc_table, 1);
}

// Takes the snapshot RolledBack returns to; call it only once the commit has succeeded. Copies,
// groups, rewrites and counts are matched by position, so their entries must not be reordered or
// removed. Rows read or skipped, unknown combos, kept dates and failed photos are not in it and
// survive a rollback.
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
  // Adds up the lost rows by name over all rollbacks of the run. A copy with 1000 rows written and
  // 800 committed adds 200.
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
    // The callback keeps counting what was undone. With 500 changed and 300 committed taken_back
    // becomes 200, so a final 900 is reported as 700: the 300 kept and the 400 changed since.
    if (o.changed) o.taken_back = o.changed() - data_.rewrites[o.index].changed;
  }
  // These are reset without being listed, as the rows of copies and groups they count were listed
  // above and would appear twice.
  for (size_t i = 0; i < data_.counts.size(); ++i) data_.counts[i].written = saved(c.counts, i);
  for (auto& [table, names] : data_.refs_added) {
    auto kept = c.refs.find(table);
    // Names are appended in the order added, so cutting the list to its committed length drops
    // just the uncommitted ones. A table left with no names is removed below.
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

// Made to follow the failure's own line, hence the leading semicolon; the entries read " cars 200,
// clients 15". Empty when no rows were lost.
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
  // A copy, because closeStage resets data_.where before the report is finished.
  data_.failure = data_.where;
  // During a conversion its column and value are known exactly; otherwise the column is sought in
  // the message and may stay empty.
  if (at_column_ != nullptr) {
    data_.failure.column = *at_column_;
    data_.failure.value = *at_value_;
  } else {
    data_.failure.column = columnOfMessage(message);
  }
}

// Hands the message over and clears the failure, so that a later Failed is recorded again.
// data_.failure keeps the old position until then, and a stage closed in between counts as ended.
std::string Collector::TakeFailure() {
  std::string message = data_.message;
  data_.failed = false;
  data_.message.clear();
  return message;
}

}  // namespace motrek::report
