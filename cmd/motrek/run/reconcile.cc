#include "cmd/motrek/run/reconcile.h"

#include <filesystem>
#include <set>

#include "pkg/db/text.h"
#include "pkg/sys/cp1251.h"
#include "pkg/sys/format.h"
#include "pkg/sys/os.h"

namespace motrek {
namespace {

// Bytes of every file under `dir`; 0 when there is none.
int64_t treeBytes(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t total = 0;
  for (fs::recursive_directory_iterator it(sys::FsPath(dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file(ec)) total += static_cast<int64_t>(it->file_size(ec));
  }
  return total;
}

}  // namespace

// The row count of a target table; -1 when it cannot be counted (no such table).
int64_t Reconciler::countRows(const std::string& table) {
  if (run_.target == nullptr) return -1;
  try {
    return std::stoll(run_.target->conn().QueryValue("SELECT count(*) FROM " + table));
  } catch (const std::exception&) {
    return -1;
  }
}

void Reconciler::StageBegin(const StageStart& stage) {
  close();
  report::Data& data = report_.data();
  open_ = true;
  first_count_ = data.counts.size();
  total_ = stage.total;
  if (!count_target_) return;
  for (const std::string& table : stage.tables) {
    data.counts.push_back(report::TableCount{.stage = stage.name, .table = table});
    data.counts.back().before = countRows(table);
  }
}

void Reconciler::CopyBegin(const std::string&, const std::string&, bool) {
  copy_ = report_.data().copies.size();
  copy_finished_ = false;
}

// The attachments listed are counted in the photo database, as the stage's count of items:
// every one of them must end stored, refused, passed over or not reached.
void Reconciler::AttachmentsBegin(const std::string& storage_dir) {
  report_.data().attachments.listed = total_ ? total_() : -1;
  storage_dir_ = storage_dir;
  storage_before_ = treeBytes(storage_dir);
}

void Reconciler::close() {
  if (!open_) return;
  open_ = false;
  total_ = nullptr;  // it may refer to what the stage has closed
  report::Data& data = report_.data();
  for (size_t i = first_count_; i < data.counts.size(); ++i) {
    report::TableCount& c = data.counts[i];
    c.after = countRows(c.table);
    if (c.before < 0 || c.after < 0) continue;
    if (c.after - c.before != c.written) {
      data.mismatches.push_back(sys::Sprintf("%s, таблица %s: было %d, стало %d, записано %d",
                                             c.stage, c.table, c.before, c.after, c.written));
    }
  }
  if (!storage_dir_.empty()) {
    data.attachments.bytes_stored = treeBytes(storage_dir_) - storage_before_;
    storage_dir_.clear();
  }
  if (copy_ != 0 && copy_finished_) checkCopy(data.copies[copy_ - 1]);
  copy_ = 0;
  copy_finished_ = false;
}

// Every old id of a finished copy must have a correspondence or a reason for its skip. The
// skipped rows are known by their count and a sample of their ids, so the rows without a
// correspondence must be exactly as many as the rows skipped; an unexplained one is named
// when the samples hold every skipped id.
void Reconciler::checkCopy(report::Copy& copy) {
  std::vector<std::string>& mismatches = report_.data().mismatches;
  if (copy.read != copy.written + copy.skipped) {
    mismatches.push_back(sys::Sprintf("%s: прочитано %d, записано %d, пропущено %d", copy.old_table,
                                      copy.read, copy.written, copy.skipped));
  }
  if (!copy.records) return;
  auto ids = run_.ids.IdsByTable.find(copy.old_table);
  if (ids == run_.ids.IdsByTable.end() || run_.source == nullptr) return;
  std::set<std::string> sampled;
  for (const auto& [_, reason] : copy.skips) {
    sampled.insert(reason.rows.old_ids.begin(), reason.rows.old_ids.end());
  }
  bool all_sampled = static_cast<int64_t>(sampled.size()) == copy.skipped;
  int64_t missing = 0, rows_with_id = 0;
  std::string first_missing;
  try {
    db::Rows rows = run_.source->Query("SELECT id FROM " + copy.old_table + " ORDER BY id");
    while (rows.Next()) {
      std::string id = sys::DecodeWindows1251ToUTF8(db::ColumnText(rows, 0));
      if (!ids->second.Ids.Contains(id)) {
        ++missing;
        if (first_missing.empty() && sampled.count(id) == 0) first_missing = id;
        continue;
      }
      ++rows_with_id;
    }
  } catch (const std::exception& e) {
    mismatches.push_back(sys::Sprintf("%s: %s", copy.old_table, e.what()));
    return;
  }
  int64_t unexplained = missing - copy.skipped;
  if (unexplained > 0) {
    std::string text = sys::Sprintf("%s: %d старых id без соответствия и без причины пропуска",
                                    copy.old_table, unexplained);
    if (all_sampled && !first_missing.empty()) text += ", первый " + first_missing;
    mismatches.push_back(text);
  }
  auto distinct = static_cast<int64_t>(ids->second.Ids.size());
  if (rows_with_id != distinct) {
    mismatches.push_back(
        sys::Sprintf("%s: %d строк с соответствием, но %d разных id: id повторяются",
                     copy.old_table, rows_with_id, distinct));
  }
}

}  // namespace motrek
