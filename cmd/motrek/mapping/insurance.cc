#include "cmd/motrek/avtoext.h"

#include "cmd/motrek/db.h"
#include "cmd/motrek/funcrules.h"
#include "cmd/motrek/ids.h"
#include "cmd/motrek/report.h"
#include "cmd/motrek/rules.h"
#include "cmd/motrek/run.h"
#include "cmd/motrek/stage.h"
#include "cmd/motrek/table.h"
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

void checkCount(const std::vector<std::string>& columns, size_t want) {
  if (columns.size() != want) sys::Fail("%d old columns given, %d expected", columns.size(), want);
}

// Reads the vehicles of `table` whose first or second group column holds something and
// writes one row of `group.dest` for each, linked to the vehicle's new identifier.
void importGroup(const Group& group, const std::string& table,
                 const std::vector<std::string>& columns, const std::vector<Rule>& rules) {
  NameMap names = {{"id", 0}, {"car", 1}};
  for (size_t i = 0; i < columns.size(); ++i) names[columns[i]] = i + 2;

  db::Rows rows =
      Run().source->Query("SELECT id,1 as car," + JoinNames(columns) + " FROM " + table +
                          " WHERE " + columns[0] + " != '' OR " + columns[1] + " != ''");
  RowWriter writer(table, group.dest, rules, names);
  std::vector<std::string> row(columns.size() + 2);
  while (rows.Next()) {
    ReadRow(rows, row);
    int64_t car = NewID(table, row[0]);
    if (car == 0) sys::Fail(group.message, table, row[0]);
    row[1] = std::to_string(car);
    report::RowRead(row[0]);
    if (writer.Insert(row) != 0) RowWritten();
    report::RowWritten();
  }
}

}  // namespace

void Insure(const std::string& table, const std::vector<std::string>& columns, int kind) {
  checkCount(columns, 5);
  report::GroupBegin(kInsurance.dest, table, kind);
  importGroup(kInsurance, table, columns, insureRules(columns, kind));
}

void TO(const std::string& table, const std::vector<std::string>& columns, int kind) {
  checkCount(columns, 2);
  report::GroupBegin(kTechInsp.dest, table, kind);
  importGroup(kTechInsp, table, columns, toRules(columns, kind));
}

}  // namespace motrek
