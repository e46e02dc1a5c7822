/*
 * Streams an old table row by row into a target table. The rules give the column list and the
 * name-to-position map, RowReader decodes each source row into one reused vector, and RowWriter
 * converts and inserts it. The identifier that the insert returns then drives the bookkeeping in
 * run.ids. The batch is committed before the copy and the stage are reported as ended, and a
 * failure leaves through an exception before either report.
 */
#include "cmd/motrek/mapping/table.h"

#include <charconv>
#include <set>

#include "cmd/motrek/mapping/conversions.h"
#include "cmd/motrek/mapping/row_writer.h"
#include "cmd/motrek/run/stage.h"
#include "pkg/db/text.h"
#include "pkg/sys/cp1251.h"

namespace motrek {
namespace {

// The target tables a copy writes: `dest` and every reference table its rules add names to.
std::vector<std::string> tablesWritten(const std::string& dest, const std::vector<Rule>& rules) {
  std::vector<std::string> tables = {dest};
  std::set<std::string> seen = {dest};
  for (const Rule& rule : rules) {
    bool adds = rule.Fn == StrToRef || rule.Fn == StrToRefSkip;
    // The set already holds dest, so a rule that refers to the target itself, or a second rule on
    // the same reference table, adds no duplicate.
    if (adds && seen.insert(rule.Link).second) tables.push_back(rule.Link);
  }
  return tables;
}

// The rows of an old table, for the progress line; -1 when they cannot be counted.
int64_t countRows(db::Conn* conn, const std::string& table) {
  if (conn == nullptr) return -1;
  try {
    return std::stoll(conn->QueryValue("SELECT count(*) FROM " + table));
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

RowReader::RowReader(const db::Rows& rows) {
  int count = rows.ColumnCount();
  for (int i = 0; i < count; ++i) dates_.push_back(db::IsDateType(rows.DeclType(i)));
}

void RowReader::Read(const db::Rows& rows, std::vector<std::string>& row) const {
  for (size_t i = 0; i < row.size(); ++i) {
    int column = static_cast<int>(i);
    switch (rows.Type(column)) {
      case SQLITE_INTEGER: {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
        // cannot run out of room and ec needs no check.
        char digits[24];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, rows.Int(column));
        row[i].assign(digits, end);
        break;
      }
      case SQLITE_NULL:
        row[i].clear();
        break;
      case SQLITE_TEXT:
        // Only cells stored as text are reshaped as dates; a number such as 20230517 in a date
        // column leaves through the integer case as its digits.
        if (i < dates_.size() && dates_[i]) {
          sys::DecodeWindows1251Into(db::DateColumnText(rows.View(column)), row[i]);
        } else {
          // most columns: no copy before decoding
          sys::DecodeWindows1251Into(rows.View(column), row[i]);
        }
        break;
      default:
        sys::DecodeWindows1251Into(db::ValueText(rows, column), row[i]);
    }
  }
}

void ReadRow(const db::Rows& rows, std::vector<std::string>& row) {
  RowReader(rows).Read(rows, row);
}

void ImportTable(RunState& run, const std::string& src, const std::string& dest,
                 const std::vector<Rule>& rules, const std::vector<WriteLink>& links) {
  run.log.Info("Импорт таблицы %s", src);
  std::vector<std::string> columns;
  NameMap names;
  for (const Rule& rule : rules) {
    if (rule.Src.empty()) continue;
    for (std::string& name : SplitNames(rule.Src)) {
      // A column named by two rules is selected twice and the map keeps the later position, which
      // holds the same value.
      names[name] = columns.size();
      columns.push_back(std::move(name));
    }
  }
  // Only the first copy of an old table records: "drivers" is copied twice, and its links
  // must point to the rows of the first copy.
  auto known = run.ids.IdsByTable.find(src);
  Ids* record =
      known != run.ids.IdsByTable.end() && known->second.StartID <= 0 ? &known->second : nullptr;

  std::string stage = "Импорт таблицы " + src;
  run.observers.StageBegin(StageStart{
      .name = stage, .tables = tablesWritten(dest, rules), .progress = stage, .total = [&] {
        return countRows(run.source.get(), src);
      }});
  run.observers.CopyBegin(src, dest, record != nullptr);
  db::Rows rows =
      run.source->Query("SELECT " + JoinNames(columns) + " FROM " + src + " ORDER BY id");

  RowWriter writer(run, src, dest, rules, names, links);
  StageBatch batch(run);
  int64_t count = 0;
  std::vector<std::string> row(columns.size());
  RowReader reader(rows);
  while (rows.Next()) {
    reader.Read(rows, row);
    // The first selected column is taken as the old identifier here and in Ids.Set below, so the
    // first rule with a Src must begin with it.
    run.observers.RowRead(row[0]);
    int64_t id = writer.Insert(row);
    // A dropped row leaves count untouched, so StartID and FirstNewID come from the first row
    // really written.
    if (id == 0) continue;
    run.observers.RowWritten();
    if (count == 0) {
      auto first = run.ids.FirstNewID.find(dest);
      if (first == run.ids.FirstNewID.end() || first->second <= 0) run.ids.FirstNewID[dest] = id;
      if (record != nullptr) record->StartID = id;
    }
    if (record != nullptr) {
      record->Ids.Set(row[0], id);
      record->EndID = id;
    }
    ++count;
    AfterRow(run);
  }
  batch.Commit();
  run.observers.CopyEnd();
  run.observers.StageEnd();
  run.log.Info("Скопировано записей: %d", count);
}

}  // namespace motrek
