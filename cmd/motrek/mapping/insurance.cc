#include "cmd/motrek/mapping/insurance.h"

#include <map>

#include "cmd/motrek/mapping/conversions.h"
#include "cmd/motrek/mapping/row_writer.h"
#include "cmd/motrek/mapping/rules.h"
#include "cmd/motrek/mapping/table.h"
#include "cmd/motrek/run/stage.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

// clang-format off
std::vector<Rule> insureRules(const std::vector<std::string>& c, int kind) {
  return {
      {.Src = "id", .Flags = RuleReadOnly},
      {.Src = "car"},
      {.Dest = "insuretype", .Fn = SetValue, .Value = std::to_string(kind)},
      {.Src = c[0], .Dest = "number"},
      {.Src = c[1], .Dest = "end", .Fn = Date},
      {.Src = c[2], .Dest = "cost", .Fn = Money},
      {.Src = c[3], .Dest = "company", .Fn = StrToRef, .Link = "companies"},
      {.Src = c[4], .Dest = "start", .Fn = Date},
  };
}

std::vector<Rule> toRules(const std::vector<std::string>& c, int kind) {
  return {
      {.Src = "id", .Flags = RuleReadOnly},
      {.Src = "car"},
      {.Dest = "techinsptype", .Fn = SetValue, .Value = std::to_string(kind)},
      {.Src = c[0], .Dest = "number"},
      {.Src = c[1], .Dest = "end", .Fn = Date},
  };
}
// clang-format on

struct Group {
  const char* dest;     // target table
  const char* message;  // for a vehicle without a new identifier
};

constexpr Group kInsurance = {"insurance", "неизвестная insure АТС %s id:%s"};
constexpr Group kTechInsp = {"techinsp", "неизвестная techinsp АТС %s id:%s"};

// The old column names of one group: prefix, kind letter and field name.
std::vector<std::string> groupColumns(const std::string& prefix, const std::string& letter,
                                      const std::vector<std::string>& fields) {
  std::vector<std::string> columns;
  for (const std::string& field : fields) columns.push_back(prefix + letter + field);
  return columns;
}

void checkCount(const std::vector<std::string>& columns, size_t want) {
  if (columns.size() != want) sys::Fail("%d old columns given, %d expected", columns.size(), want);
}

// Reads the vehicles of `table` whose first or second group column holds something and
// writes one row of `group.dest` for each, linked to the vehicle's new identifier.
void importGroup(RunState& run, const Group& group, const std::string& table,
                 const std::vector<std::string>& columns, const std::vector<Rule>& rules) {
  NameMap names = {{"id", 0}, {"car", 1}};
  for (size_t i = 0; i < columns.size(); ++i) names[columns[i]] = i + 2;

  db::Rows rows = run.source->Query("SELECT id,1 as car," + JoinNames(columns) + " FROM " + table +
                                    " WHERE " + columns[0] + " != '' OR " + columns[1] + " != ''");
  RowWriter writer(run, table, group.dest, rules, names);
  std::vector<std::string> row(columns.size() + 2);
  RowReader reader(rows);
  while (rows.Next()) {
    reader.Read(rows, row);
    // Told before anything can fail, so that a failure names this row.
    run.observers.RowRead(row[0]);
    int64_t car = run.ids.NewID(table, row[0]);
    if (car == 0) sys::Fail(group.message, table, row[0]);
    row[1] = std::to_string(car);
    if (writer.Insert(row) == 0) continue;
    run.observers.RowWritten();
    AfterRow(run);
  }
}

// The old rows the groups read, for the progress line: one pass over each old table counts
// them for every group; -1 when they cannot be counted.
int64_t groupRows(RunState& run, const std::vector<ColumnGroup>& groups) {
  if (run.source == nullptr) return -1;
  std::map<std::string, std::string> counts;  // old table: its count expressions
  for (const ColumnGroup& g : groups) {
    std::string& sql = counts[g.table];
    sql += (sql.empty() ? "" : " + ") +
           ("count(CASE WHEN " + g.columns[0] + " != '' OR " + g.columns[1] + " != '' THEN 1 END)");
  }
  int64_t total = 0;
  try {
    for (const auto& [table, sql] : counts) {
      total += std::stoll(run.source->QueryValue("SELECT " + sql + " FROM " + table));
    }
  } catch (const std::exception&) {
    return -1;
  }
  return total;
}

// One stage: every group in its own turn, the rows in one batch.
void importGroups(RunState& run, const std::string& title, std::vector<std::string> tables,
                  const std::vector<ColumnGroup>& groups) {
  run.log.Info("%s", title);
  run.observers.StageBegin(
      {.name = title, .tables = std::move(tables), .progress = title, .total = [&] {
         return groupRows(run, groups);
       }});
  StageBatch batch(run);
  for (const ColumnGroup& group : groups) ImportGroup(run, group);
  batch.Commit();
  run.observers.StageEnd();
}

}  // namespace

void Insure(RunState& run, const std::string& table, const std::vector<std::string>& columns,
            int kind) {
  checkCount(columns, 5);
  run.observers.GroupBegin(kInsurance.dest, table, kind);
  importGroup(run, kInsurance, table, columns, insureRules(columns, kind));
}

void TO(RunState& run, const std::string& table, const std::vector<std::string>& columns,
        int kind) {
  checkCount(columns, 2);
  run.observers.GroupBegin(kTechInsp.dest, table, kind);
  importGroup(run, kTechInsp, table, columns, toRules(columns, kind));
}

std::vector<ColumnGroup> InsuranceGroups() {
  const std::string letters[] = {"", "v", "d", "g"};  // kinds 1 to 4
  std::vector<ColumnGroup> groups;
  for (const std::string table : {"cars", "rbm"}) {
    for (int kind = 1; kind <= 4; ++kind) {
      const std::string& letter = letters[kind - 1];
      if (table == "rbm" && letter == "g") continue;  // machines have no green card columns
      groups.push_back({true, table, kind,
                        groupColumns("ins", letter, {"num", "end", "prem", "company", "date"})});
    }
  }
  return groups;
}

std::vector<ColumnGroup> InspectionGroups() {
  const std::string letters[] = {"", "i", "c", "p"};  // kinds 1 to 4
  std::vector<ColumnGroup> groups;
  for (const std::string table : {"cars", "rbm"}) {
    for (int kind = 1; kind <= 4; ++kind) {
      groups.push_back({false, table, kind, groupColumns("gc", letters[kind - 1], {"num", "end"})});
    }
  }
  return groups;
}

void ImportGroup(RunState& run, const ColumnGroup& group) {
  if (group.insurance) {
    Insure(run, group.table, group.columns, group.kind);
  } else {
    TO(run, group.table, group.columns, group.kind);
  }
}

void ImportInsurance(RunState& run) {
  importGroups(run, "Импорт страховок", {"insurance", "companies"}, InsuranceGroups());
}

void ImportInspections(RunState& run) {
  importGroups(run, "Импорт ТО", {"techinsp"}, InspectionGroups());
}

}  // namespace motrek
