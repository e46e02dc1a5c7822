#include "cmd/motrek/verify/records.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cmd/motrek/mapping/import_tables.h"
#include "cmd/motrek/mapping/insurance.h"
#include "cmd/motrek/mapping/table.h"
#include "cmd/motrek/observe/observer.h"
#include "cmd/motrek/run/target.h"
#include "pkg/db/value_text.h"
#include "pkg/sys/error.h"
#include "pkg/sys/format.h"

namespace motrek::verify {
namespace {

// The identifier a reference name gets when the target has no row of that name: its
// column is then not compared, the missing reference being the difference.
constexpr int64_t kNoRef = std::numeric_limits<int64_t>::min() + 1;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::string text(const db::Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* n = std::get_if<int64_t>(&value)) return std::to_string(*n);
  return "";
}

std::string shown(const std::string& value) { return "\"" + value + "\""; }

std::optional<int64_t> number(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A link column that the copies write with old identifiers and the import then points at
// the new rows: the old table whose correspondence gives the new identifier, and, for the
// columns several copies write, the one copy whose rows it is for.
struct Link {
  const char* table;
  const char* column;
  const char* ids;
  const char* only_from;  // nullptr: the rows of every copy into `table`
};

// clang-format off
constexpr Link kLinks[] = {
    {"cars",    "owner",   "customer", nullptr},
    {"cars",    "charge",  "drivers",  nullptr},
    {"workers", "company", "customer", nullptr},
    {"drivers", "driver",  "drivers",  nullptr},
    {"drivers", "car",     "cars",     "cardrivers"},
    {"drivers", "car",     "rbm",      "cardriversrbm"},
    {"shtat",   "worker",  "drivers",  nullptr},
    {"journal", "car",     "cars",     "journal"},
    {"journal", "car",     "rbm",      "journalrbm"},
    {"journal", "company", "customer", nullptr},
};
// clang-format on

// The trailer links of the vehicles of one copy as the import leaves them: each vehicle
// whose old trailer has a new id points at it, and that one points back, in the order of the
// vehicles' new ids. Only the vehicles so linked are kept.
std::map<int64_t, int64_t> trailerLinks(RunState& run, const std::string& src, const Ids& ids) {
  std::vector<std::pair<int64_t, int64_t>> links;
  db::Rows rows = run.source->Query("SELECT id,idtractor FROM " + src + " ORDER BY id");
  std::vector<std::string> row(2);
  RowReader reader(rows);
  while (rows.Next()) {
    reader.Read(rows, row);
    std::optional<int64_t> id = ids.Ids.Find(row[0]);
    std::optional<int64_t> to = ids.Ids.Find(row[1]);
    if (id && to) links.emplace_back(*id, *to);
  }
  std::sort(links.begin(), links.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<int64_t, int64_t> final_links;
  for (const auto& [id, to] : links) {
    final_links[id] = to;
    final_links[to] = id;
  }
  return final_links;
}

// The rows of the target's insurance or inspections that come from old vehicles, in the
// order of their groups: the key a row sorts by, group then vehicle; none for a row of no
// imported vehicle.
struct GroupKeys {
  std::vector<ColumnGroup> groups;
  std::pair<int64_t, int64_t> cars{0, -1}, rbm{0, -1};

  std::optional<std::pair<int64_t, int64_t>> Of(int64_t car, int64_t kind) const {
    std::string table;
    if (car >= cars.first && car <= cars.second) table = "cars";
    if (car >= rbm.first && car <= rbm.second) table = "rbm";
    if (table.empty()) return std::nullopt;
    for (size_t g = 0; g < groups.size(); ++g) {
      if (groups[g].table == table && groups[g].kind == kind) {
        return std::pair{static_cast<int64_t>(g), car};
      }
    }
    return std::nullopt;
  }
};

// The query that holds the row of `table` whose id is the last parameter against the values
// of `columns`, the earlier parameters: for each column whether it is its value, then the
// values the row has.
std::string compareSql(const std::string& table, const std::vector<std::string>& columns) {
  std::string checks, values;
  for (size_t c = 0; c < columns.size(); ++c) {
    checks += sys::Sprintf("%s%s IS ?%d", c == 0 ? "" : ",", quoted(columns[c]), c + 1);
    values += "," + quoted(columns[c]);
  }
  return sys::Sprintf("SELECT %s%s FROM %s WHERE id = ?%d", checks, values, table,
                      columns.size() + 1);
}

class Expect;

class ExpectInserter : public Inserter {
 public:
  ExpectInserter(Expect& expect, std::string table, std::vector<std::string> columns)
      : expect_(expect),
        table_(std::move(table)),
        columns_(std::move(columns)),
        compare_sql_(compareSql(table_, columns_)) {}
  int64_t Insert(const db::Params& values) override;

 private:
  Expect& expect_;
  std::string table_;
  std::vector<std::string> columns_;
  std::string compare_sql_;  // the query of the rows compared
};

// The target writer of the verification: every row the mapping gives is held against the
// target row it should be, and every reference name is looked up, never added. As an
// observer it learns which old row is converted, which column, and what was dropped.
class Expect : public TargetWriter, public Observer {
 public:
  Expect(RunState& run, Findings& findings) : run_(run), findings_(findings) {}

  std::unique_ptr<Inserter> Prepare(const std::string& table,
                                    const std::vector<std::string>& columns) override {
    return std::make_unique<ExpectInserter>(*this, table, columns);
  }

  int64_t Ref(const std::string& table, const std::string& name, bool* added) override {
    *added = false;
    {
      db::Rows rows = conn().Query("SELECT id FROM " + table + " WHERE name = ?", {name});
      if (rows.Next()) return rows.Int(0);
    }
    if (missing_refs_.insert(table + '\0' + name).second) {
      add({.code = "missing_reference",
           .where = oldRow(),
           .column = column_,
           .expected = sys::Sprintf("строка %s с name %s", table, shown(name)),
           .found = "нет строки"});
    }
    return kNoRef;
  }

  // The copy of `src` into `dest` begins: `recorded` when it is the copy whose new ids the
  // correspondence holds; otherwise its rows are found in order, by `key` columns.
  void BeginCopy(const std::string& src, const std::string& dest, bool recorded) {
    src_ = src;
    dest_ = dest;
    recorded_ = recorded;
    ids_ = &run_.ids.Of(src);
    tally_ = &findings_.Of(src + " -> " + dest);
    trailers_.clear();
    if (dest == "cars" && recorded) trailers_ = trailerLinks(run_, src, *ids_);
    if (recorded) {
      range_.emplace(
          conn().Query("SELECT id FROM " + dest + " WHERE id >= ? AND id <= ? ORDER BY id",
                       {ids_->StartID, ids_->EndID}));
      range_more_ = range_->Next();
    } else {
      beginMerge("worker", "");
    }
  }

  // The insurance or inspection rows of `groups` into `dest` begin.
  void BeginGroups(const std::string& dest, std::vector<ColumnGroup> groups) {
    src_ = "";
    dest_ = dest;
    recorded_ = false;
    trailers_.clear();
    tally_ = &findings_.Of("cars, rbm -> " + dest);
    keys_.groups = std::move(groups);
    const Ids& cars = run_.ids.Of("cars");
    const Ids& rbm = run_.ids.Of("rbm");
    keys_.cars = {cars.StartID, cars.EndID};
    keys_.rbm = {rbm.StartID, rbm.EndID};
    beginMerge("car", dest == "insurance" ? "insuretype" : "techinsptype");
  }

  void BeginGroup(const ColumnGroup& group) {
    src_ = group.table;
    group_ = 0;
    for (size_t g = 0; g < keys_.groups.size(); ++g) {
      if (keys_.groups[g].table == group.table && keys_.groups[g].kind == group.kind) group_ = g;
    }
  }

  // The end of a copy or of the groups: the rows left in the import's range had no old row.
  void End() {
    settleRow();
    if (range_) {
      while (range_more_) {
        extra(range_->Int(0));
        range_more_ = range_->Next();
      }
      range_.reset();
    }
    if (merge_) {
      while (merge_more_) {
        if (mergeKey()) extra(merge_->Int(0));
        merge_more_ = merge_->Next();
      }
      merge_.reset();
    }
  }

  // The failure that ended a copy, as the log worded it.
  const std::string& failure() const { return failure_; }

  // The row the mapping gives for `table`; `compare_sql` is compareSql(table, columns).
  int64_t Row(const std::string& table, const std::vector<std::string>& columns,
              const std::string& compare_sql, const db::Params& values);

  void RowRead(const std::string& old_id) override {
    settleRow();
    old_id_ = old_id;
    in_row_ = true;
    row_clean_ = true;
    ++tally_->total;
  }
  void RowSkipped(const SkipSeen& skip) override {
    if (!recorded_) return;
    if (std::optional<int64_t> id = ids_->Ids.Find(old_id_)) {
      add({.code = "not_skipped",
           .where = oldRow(),
           .column = std::string(skip.column),
           .expected = sys::Sprintf("строка пропущена (%s, значение %s)",
                                    std::string(skip.conversion), shown(std::string(skip.value))),
           .found = sys::Sprintf("новый id %d в codes.json", *id)});
    }
  }
  void Converting(const std::string* column, const std::string*) override {
    if (column != nullptr) column_ = *column;
  }
  void Failed(std::string_view line) override { failure_ = std::string(line); }

  void add(Difference d) {
    row_clean_ = false;
    findings_.Add(std::move(d));
  }

  std::string oldRow() const {
    return src_.empty() ? dest_ : sys::Sprintf("%s id %s", src_, old_id_);
  }

 private:
  db::Conn& conn() { return run_.target->conn(); }

  void settleRow() {
    if (in_row_ && row_clean_) ++tally_->agreed;
    in_row_ = false;
  }

  // The rows of an unrecorded copy or of the groups are found in order: from the first row of
  // an imported owner on, each by its owner `key` (and `kind`).
  void beginMerge(const std::string& key, const std::string& kind) {
    merge_key_ = key;
    merge_kind_ = kind;
    std::string ours;
    if (kind.empty()) {
      const Ids& workers = run_.ids.Of("drivers");
      ours = sys::Sprintf("worker >= %d AND worker <= %d", workers.StartID, workers.EndID);
    } else {
      ours = sys::Sprintf("(car >= %d AND car <= %d) OR (car >= %d AND car <= %d)",
                          keys_.cars.first, keys_.cars.second, keys_.rbm.first, keys_.rbm.second);
    }
    int64_t start = std::stoll(
        conn().QueryValue("SELECT coalesce(min(id), 0) FROM " + dest_ + " WHERE " + ours));
    if (start == 0) start = std::numeric_limits<int64_t>::max();
    merge_.emplace(conn().Query("SELECT id," + key + (kind.empty() ? "" : "," + kind) + " FROM " +
                                    dest_ + " WHERE id >= ? ORDER BY id",
                                {start}));
    merge_more_ = merge_->Next();
  }

  // The order key of the merge's current target row; none for a row of no imported owner.
  std::optional<std::pair<int64_t, int64_t>> mergeKey() const {
    if (merge_->Type(1) != SQLITE_INTEGER) return std::nullopt;
    int64_t owner = merge_->Int(1);
    if (merge_kind_.empty()) {
      const Ids& workers = run_.ids.Of("drivers");
      if (owner < workers.StartID || owner > workers.EndID) return std::nullopt;
      return std::pair<int64_t, int64_t>{0, owner};
    }
    return keys_.Of(owner, merge_->Int(2));
  }

  void extra(int64_t id) {
    findings_.Add(
        {.code = "extra_row",
         .where = sys::Sprintf("%s id %d", dest_, id),
         .column = "строка",
         .expected = src_.empty() ? "нет строки" : "нет строки (нет старой в " + src_ + ")",
         .found = "строка без старой строки"});
  }

  // Compares the row `id` of `table` with `expected`, column by column, by `sql`
  // (compareSql).
  void compare(const std::string& table, int64_t id, const std::vector<std::string>& columns,
               const std::string& sql, const db::Params& expected);

  RunState& run_;
  Findings& findings_;
  std::string src_, dest_, old_id_, column_, failure_;
  bool recorded_ = false;
  const Ids* ids_ = nullptr;
  Tally* tally_ = nullptr;
  bool in_row_ = false, row_clean_ = true;
  std::map<int64_t, int64_t> trailers_;
  std::optional<db::Rows> range_;
  bool range_more_ = false;
  std::optional<db::Rows> merge_;
  bool merge_more_ = false;
  std::string merge_key_, merge_kind_;
  GroupKeys keys_;
  size_t group_ = 0;
  std::set<std::string> missing_refs_;
};

int64_t ExpectInserter::Insert(const db::Params& values) {
  return expect_.Row(table_, columns_, compare_sql_, values);
}

int64_t Expect::Row(const std::string& table, const std::vector<std::string>& columns,
                    const std::string& compare_sql, const db::Params& values) {
  db::Params expected = values;
  for (size_t c = 0; c < columns.size() && c < expected.size(); ++c) {
    if (table == "cars" && columns[c] == "trailer" && !trailers_.empty()) {
      // the two-way link is known only with the row's new id, below
      continue;
    }
    for (const Link& link : kLinks) {
      if (table != link.table || columns[c] != link.column) continue;
      if (link.only_from != nullptr && src_ != link.only_from) continue;
      if (std::optional<int64_t> to = run_.ids.Of(link.ids).Ids.Find(text(expected[c]))) {
        expected[c] = *to;
      }
    }
  }
  if (recorded_) {
    std::optional<int64_t> id = ids_->Ids.Find(old_id_);
    if (!id) {
      add({.code = "no_new_id",
           .where = oldRow(),
           .column = "id",
           .expected = sys::Sprintf("новый id строки %s", table),
           .found = "нет в codes.json"});
      return 0;
    }
    while (range_ && range_more_ && range_->Int(0) < *id) {
      extra(range_->Int(0));
      range_more_ = range_->Next();
    }
    if (range_ && range_more_ && range_->Int(0) == *id) range_more_ = range_->Next();
    for (size_t c = 0; c < columns.size() && c < expected.size(); ++c) {
      if (table != "cars" || columns[c] != "trailer") continue;
      auto link = trailers_.find(*id);
      if (link != trailers_.end()) expected[c] = link->second;
    }
    compare(table, *id, columns, compare_sql, expected);
    return *id;
  }
  // Found in order: the next target row whose owner (and kind) the expected row has.
  std::optional<std::pair<int64_t, int64_t>> want;
  for (size_t c = 0; c < columns.size() && c < expected.size(); ++c) {
    if (columns[c] != merge_key_) continue;
    std::optional<int64_t> owner = number(text(expected[c]));
    if (owner) want = std::pair<int64_t, int64_t>{merge_kind_.empty() ? 0 : group_, *owner};
  }
  while (want && merge_more_) {
    std::optional<std::pair<int64_t, int64_t>> key = mergeKey();
    if (key && *key >= *want) break;
    if (key) extra(merge_->Int(0));
    merge_more_ = merge_->Next();
  }
  if (!want || !merge_more_ || mergeKey() != want) {
    add({.code = "missing_row",
         .where = sys::Sprintf("%s -> %s", oldRow(), table),
         .column = "строка",
         .expected = "строка для " + merge_key_ + " " + (want ? std::to_string(want->second) : "?"),
         .found = "нет строки"});
    return 0;
  }
  int64_t id = merge_->Int(0);
  merge_more_ = merge_->Next();
  compare(table, id, columns, compare_sql, expected);
  return id;
}

void Expect::compare(const std::string& table, int64_t id, const std::vector<std::string>& columns,
                     const std::string& sql, const db::Params& expected) {
  db::Params params = expected;
  params.resize(columns.size());
  params.emplace_back(id);
  db::Rows rows = conn().Query(sql, params);
  // Written out only for a difference: most rows agree.
  auto where = [&] { return sys::Sprintf("%s -> %s id %d", oldRow(), table, id); };
  if (!rows.Next()) {
    add({.code = "missing_row",
         .where = where(),
         .column = "строка",
         .expected = "строка",
         .found = "нет строки"});
    return;
  }
  int n = static_cast<int>(columns.size());
  for (int c = 0; c < n; ++c) {
    if (rows.Int(c) == 1) continue;
    if (std::holds_alternative<int64_t>(params[c]) && std::get<int64_t>(params[c]) == kNoRef) {
      continue;
    }
    add({.code = "value",
         .where = where(),
         .column = columns[c],
         .expected = shown(text(params[c])),
         .found = shown(db::ValueText(rows, n + c))});
  }
}

}  // namespace

void VerifyRecords(Inputs& in, Findings& findings) {
  RunState& run = in.run;
  auto owned = std::make_unique<Expect>(run, findings);
  Expect& expect = *owned;
  run.writer = std::move(owned);
  run.observers.Add(&expect);
  auto attempt = [&](auto body) {
    try {
      body();
    } catch (const RunEnded&) {
      findings.Unverified(expect.oldRow() + ": " + expect.failure());
    } catch (const std::exception& e) {
      // A vehicle without a new id ends its group in the import's own code: it is a
      // difference of that row, the rest of the group unverified.
      findings.Add({.code = "failed",
                    .where = expect.oldRow(),
                    .column = "",
                    .expected = "строка переносится",
                    .found = e.what()});
    }
  };
  std::set<std::string> copied;
  for (const TableRules& t : ImportTables) {
    std::string dest = t.DestTable.empty() ? t.SrcTable : t.DestTable;
    bool recorded = copied.insert(t.SrcTable).second;
    attempt([&] {
      expect.BeginCopy(t.SrcTable, dest, recorded);
      ImportTable(run, t.SrcTable, dest, t.Rules);
    });
    expect.End();
  }
  for (bool insurance : {true, false}) {
    std::vector<ColumnGroup> groups = insurance ? InsuranceGroups() : InspectionGroups();
    attempt([&] { expect.BeginGroups(insurance ? "insurance" : "techinsp", groups); });
    for (const ColumnGroup& g : groups) {
      attempt([&] {
        expect.BeginGroup(g);
        ImportGroup(run, g);
      });
    }
    expect.End();
  }
}

}  // namespace motrek::verify
