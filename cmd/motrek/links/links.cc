#include "cmd/motrek/links/links.h"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "cmd/motrek/run/stage.h"
#include "pkg/db/text.h"
#include "pkg/sys/error.h"

namespace motrek {
namespace {

// One link rewrite as the observers see it: begun at construction, ended with the rows it
// changed at destruction, also on the way out of a failure. The rows are counted by the
// caller (Changed), or as the changes the connection made meanwhile (CountChangesOf).
class RewriteCounter {
 public:
  RewriteCounter(RunState& run, std::string ids, std::string table, std::string field)
      : run_(run), ids_(std::move(ids)), table_(std::move(table)), field_(std::move(field)) {
    run_.observers.RewriteBegin(ids_, table_, field_, [this] { return changed(); });
  }
  ~RewriteCounter() { run_.observers.RewriteEnd(ids_, table_, field_, changed()); }
  RewriteCounter(const RewriteCounter&) = delete;
  RewriteCounter& operator=(const RewriteCounter&) = delete;

  void Changed() { ++changed_; }
  void Changed(int64_t rows) { changed_ += rows; }
  void CountChangesOf(db::Conn& conn) {
    conn_ = &conn;
    changes_before_ = sqlite3_total_changes64(conn.handle());
  }
  const std::string& ids() const { return ids_; }

  // The rows changed so far.
  int64_t changed() const {
    if (conn_ == nullptr) return changed_;
    return sqlite3_total_changes64(conn_->handle()) - changes_before_;
  }

 private:
  RunState& run_;
  std::string ids_, table_, field_;
  int64_t changed_ = 0;
  db::Conn* conn_ = nullptr;
  int64_t changes_before_ = 0;
};

// Rows a rewrite pass rewrites per statement: some 20 ms of work, so an interruption is
// taken soon, while the statements stay few.
constexpr int64_t kPassBlock = 10000;

struct LinkRewrite {
  const char* ids;  // old table the links point into
  const char* table;
  const char* field;
  IdReplaceOpts opts;
};

// The twelve rewrites in their order.
// clang-format off
const LinkRewrite kRewrites[] = {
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

// The identifiers of the rows a rewrite with `opts` changes, lowest and highest; none when
// a Since table got no row in this run.
std::optional<std::pair<int64_t, int64_t>> rowsOf(const Identifiers& ids,
                                                  const IdReplaceOpts& opts) {
  if (!opts.Range.empty()) {
    auto range = ids.IdsByTable.find(opts.Range);
    if (range == ids.IdsByTable.end()) sys::Fail("неизвестный ids %s", opts.Range);
    return std::pair{range->second.StartID, range->second.EndID};
  }
  if (!opts.Since.empty()) {
    auto since = ids.FirstNewID.find(opts.Since);
    // Without a row added in this run there is nothing of this run to rewrite, and the rows
    // that were there before must keep their links.
    if (since == ids.FirstNewID.end() || since->second <= 0) return std::nullopt;
    return std::pair{since->second, std::numeric_limits<int64_t>::max()};
  }
  return std::pair{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
}

// The two-way rewrite: the linked row changes too, so every row is read before the first
// change, and each statement runs on its own.
void replaceTwoWay(RunState& run, const Ids& ids, const std::string& table,
                   const std::string& field, std::pair<int64_t, int64_t> rows_of) {
  db::Conn& conn = run.target->conn();
  // Only what will be written is kept, the row and its new link: a large fleet's vehicles
  // would otherwise be held as texts.
  std::vector<std::pair<int64_t, int64_t>> links;
  {
    db::Rows rows = conn.Query(
        "SELECT id," + field + " as val FROM " + table + " WHERE id >= ? AND id <= ? ORDER BY id",
        {rows_of.first, rows_of.second});
    IdVal row;
    while (rows.Next()) {
      row.ID = rows.Int(0);
      row.Val = db::ColumnText(rows, 1);
      if (std::optional<int64_t> to = ids.Ids.Find(row.Val)) links.emplace_back(row.ID, *to);
    }
  }
  db::Stmt update = conn.Prepare("UPDATE " + table + " SET " + field + "= $1 WHERE id = $2;");
  db::Stmt back = conn.Prepare("UPDATE " + table + " SET " + field + "= $2 WHERE id = $1;");
  db::Params values(2);
  for (const auto& [id, to] : links) {
    values[0] = to;
    values[1] = id;
    update.Exec(values);
    back.Exec(values);
    AfterRow(run);
  }
}

// One-way rewrites of the link columns of one target table, done together in one pass:
// each row's link values go through the rewrites in their order, and the row is written
// once with every column that changed. Each rewrite changes only the row it reads, so the
// rows end exactly as with one pass per rewrite.
//
// The rows are rewritten by the engine itself, a block of them per UPDATE, the lookups made
// by two functions of this pass: "motrek_hit(f, id, value)" says whether a rewrite of link
// column f applies to the row, "motrek_link(f, id, value)" gives the column's new value
// (the old one when no rewrite applies). A statement per row spends most of its time
// stepping the engine in and out; the journal's hundreds of thousands of rows are
// rewritten in about half the time this way.
class RewritePass {
 public:
  RewritePass(RunState& run, std::string table) : run_(run), table_(std::move(table)) {}

  // `counted`, when given, counts the rows this rewrite changes.
  void Add(const Ids& ids, const std::string& field, const IdReplaceOpts& opts,
           RewriteCounter* counted) {
    std::optional<std::pair<int64_t, int64_t>> rows_of = rowsOf(run_.ids, opts);
    if (!rows_of) return;
    auto column = std::find(fields_.begin(), fields_.end(), field);
    if (column == fields_.end()) column = fields_.insert(fields_.end(), field);
    steps_.push_back(Step{.ids = &ids.Ids,
                          .field = static_cast<size_t>(column - fields_.begin()),
                          .first = rows_of->first,
                          .last = rows_of->second,
                          .counted = counted});
  }

  // Over every row the rewrites cover, or with `only` over those rows alone (ascending).
  void Run(const std::vector<int64_t>* only = nullptr) {
    if (steps_.empty() || (only != nullptr && only->empty())) return;
    int64_t first = steps_[0].first, last = steps_[0].last;
    for (const Step& step : steps_) {
      first = std::min(first, step.first);
      last = std::max(last, step.last);
    }
    db::Conn& conn = run_.target->conn();
    dates_.clear();
    std::string hit, set;
    {
      // A link value is looked up as its text, and a text in a date column reads as a date.
      std::string columns;
      for (const std::string& field : fields_) columns += (columns.empty() ? "" : ",") + field;
      db::Rows declared = conn.Query("SELECT " + columns + " FROM " + table_ + " LIMIT 0");
      for (size_t f = 0; f < fields_.size(); ++f) {
        dates_.push_back(db::IsDateType(declared.DeclType(static_cast<int>(f))));
        std::string args = "(" + std::to_string(f) + ", id, " + fields_[f] + ")";
        hit += (f == 0 ? "" : " OR ") + std::string("motrek_hit") + args;
        set += (f == 0 ? "" : ", ") + fields_[f] + " = motrek_link" + args;
      }
    }
    Functions functions(conn, this);
    db::Stmt update = conn.Prepare("UPDATE " + table_ + " SET " + set +
                                   " WHERE id >= ? AND id <= ? AND (" + hit + ")");
    // The last row of each block: a block ends a statement, so an interruption waits for
    // one block at most.
    std::string block_end = "SELECT id FROM " + table_ +
                            " WHERE id >= ? AND id <= ? ORDER BY id LIMIT 1 OFFSET " +
                            std::to_string(kPassBlock - 1);
    if (only != nullptr) {
      int64_t done = 0;
      for (int64_t id : *only) {
        update.Exec({id, id});
        if (++done % kPassBlock == 0) AfterRow(run_);
      }
      AfterRow(run_);
      return;
    }
    for (int64_t from = first; from <= last;) {
      int64_t to = last;
      {
        db::Rows rows = conn.Query(block_end, {from, last});
        if (rows.Next()) to = rows.Int(0);
      }
      update.Exec({from, to});
      AfterRow(run_);
      if (to == last) break;
      from = to + 1;
    }
  }

 private:
  struct Step {
    const IdMap* ids;
    size_t field;  // index into fields_
    int64_t first, last;
    RewriteCounter* counted;
  };

  // The SQL functions of one pass, registered on the connection while it runs.
  class Functions {
   public:
    Functions(db::Conn& conn, RewritePass* pass) : db_(conn.handle()) {
      create("motrek_hit", pass, &RewritePass::hitFn);
      create("motrek_link", pass, &RewritePass::linkFn);
    }
    ~Functions() {
      sqlite3_create_function_v2(db_, "motrek_hit", 3, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
      sqlite3_create_function_v2(db_, "motrek_link", 3, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    }
    Functions(const Functions&) = delete;
    Functions& operator=(const Functions&) = delete;

   private:
    void create(const char* name, RewritePass* pass,
                void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
      // Direct-only: nothing in the target's schema (a trigger, a view) may call them.
      if (sqlite3_create_function_v2(db_, name, 3, SQLITE_UTF8 | SQLITE_DIRECTONLY, pass, fn,
                                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        sys::Fail("%s", sqlite3_errmsg(db_));
      }
    }
    sqlite3* db_;
  };

  // The value of link column `field` of row `id` after the rewrites that apply to it, and
  // whether any applied. Rewrites counted when `count`.
  std::optional<int64_t> apply(size_t field, int64_t id, sqlite3_value* value, bool count) {
    std::optional<int64_t> now;
    for (const Step& step : steps_) {
      if (step.field != field || id < step.first || id > step.last) continue;
      std::optional<int64_t> to = now ? step.ids->Find(*now) : lookUp(*step.ids, field, value);
      if (!to) continue;
      now = to;
      if (count && step.counted != nullptr) step.counted->Changed();
    }
    return now;
  }

  // `value` looked up by the text the table copy and the rows read give it (ColumnText): an
  // integer is looked up as a number, which is the same as its decimal text without making
  // the text.
  std::optional<int64_t> lookUp(const IdMap& ids, size_t field, sqlite3_value* value) {
    int type = sqlite3_value_type(value);
    if (type == SQLITE_INTEGER) return ids.Find(static_cast<int64_t>(sqlite3_value_int64(value)));
    std::string text = db::ValueText(value);
    if (type == SQLITE_TEXT && dates_[field]) return ids.Find(db::DateColumnText(text));
    return ids.Find(text);
  }

  static bool arguments(sqlite3_context* ctx, sqlite3_value** argv, size_t* field, int64_t* id) {
    auto* pass = static_cast<RewritePass*>(sqlite3_user_data(ctx));
    int64_t f = sqlite3_value_int64(argv[0]);
    if (f < 0 || static_cast<size_t>(f) >= pass->fields_.size()) {
      sqlite3_result_error(ctx, "motrek_link: no such column", -1);
      return false;
    }
    *field = static_cast<size_t>(f);
    *id = sqlite3_value_int64(argv[1]);
    return true;
  }

  static void hitFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* pass = static_cast<RewritePass*>(sqlite3_user_data(ctx));
    size_t field;
    int64_t id;
    if (!arguments(ctx, argv, &field, &id)) return;
    sqlite3_result_int(ctx, pass->apply(field, id, argv[2], false).has_value());
  }

  static void linkFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* pass = static_cast<RewritePass*>(sqlite3_user_data(ctx));
    size_t field;
    int64_t id;
    if (!arguments(ctx, argv, &field, &id)) return;
    if (std::optional<int64_t> to = pass->apply(field, id, argv[2], true)) {
      sqlite3_result_int64(ctx, *to);
    } else {
      sqlite3_result_value(ctx, argv[2]);
    }
  }

  RunState& run_;
  std::string table_;
  std::vector<std::string> fields_;
  std::vector<bool> dates_;  // for each of fields_, whether it is declared a date
  std::vector<Step> steps_;
};

}  // namespace

void IdReplace(RunState& run, const Ids& ids, const std::string& table, const std::string& field,
               const IdReplaceOpts& opts) {
  if (opts.TwoWay) {
    if (std::optional<std::pair<int64_t, int64_t>> rows_of = rowsOf(run.ids, opts)) {
      replaceTwoWay(run, ids, table, field, *rows_of);
    }
    return;
  }
  RewritePass pass(run, table);
  pass.Add(ids, field, opts, nullptr);
  pass.Run();
}

namespace {

// How the column `field` of `table` keeps a bound text, by SQLite's rules of affinity; a
// column declared a date, whose texts the rewrite looks up as dates, and one that cannot be
// read are left to the late rewrite.
LinkColumn linkColumn(db::Conn& conn, const std::string& table, const std::string& field) {
  std::string decl;
  try {
    db::Rows rows = conn.Query("SELECT " + field + " FROM " + table + " LIMIT 0");
    decl = std::string(rows.DeclType(0));
  } catch (const sys::Failure&) {
    return LinkColumn::kLate;
  }
  if (db::IsDateType(decl)) return LinkColumn::kLate;
  std::string upper;
  for (char c : decl) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  auto has = [&upper](const char* part) { return upper.find(part) != std::string::npos; };
  if (has("INT")) return LinkColumn::kInteger;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return LinkColumn::kText;
  if (has("BLOB") || upper.empty()) return LinkColumn::kAsGiven;
  if (has("REAL") || has("FLOA") || has("DOUB")) return LinkColumn::kLate;
  return LinkColumn::kInteger;  // NUMERIC
}

}  // namespace

LinkPlan::LinkPlan(RunState& run, const std::vector<TableRules>& copies) {
  constexpr size_t kCount = std::size(kRewrites);
  at_write_.assign(kCount, false);
  changed_.assign(kCount, 0);
  auto destOf = [](const TableRules& t) { return t.DestTable.empty() ? t.SrcTable : t.DestTable; };
  // Whether rewrite i can be applied as the rows are written: its rows are those of copies
  // into its table (a Since of that table, or a Range of one of its copies), each of them
  // after the first copy of the old table the links point into.
  auto qualifies = [&](const LinkRewrite& r) {
    if (r.opts.TwoWay) return false;
    if (r.opts.Range.empty() && r.opts.Since != r.table) return false;
    size_t first = copies.size();
    for (size_t k = 0; k < copies.size() && first == copies.size(); ++k) {
      if (copies[k].SrcTable == r.ids) first = k;
    }
    bool any = false;
    for (size_t j = 0; j < copies.size(); ++j) {
      if (destOf(copies[j]) != r.table) continue;
      if (!r.opts.Range.empty() && copies[j].SrcTable != r.opts.Range) continue;
      if (first >= j) return false;
      any = true;
    }
    return any;
  };
  // A column is resolved at the write by all of its rewrites or by none: a value the late
  // rewrite changes must not have been changed before.
  for (size_t i = 0; i < kCount; ++i) at_write_[i] = qualifies(kRewrites[i]);
  for (size_t i = 0; i < kCount; ++i) {
    for (size_t k = 0; k < kCount; ++k) {
      bool same = std::string_view(kRewrites[i].table) == kRewrites[k].table &&
                  std::string_view(kRewrites[i].field) == kRewrites[k].field;
      if (same && !qualifies(kRewrites[k])) at_write_[i] = false;
    }
  }
  for (size_t j = 0; j < copies.size(); ++j) {
    const TableRules& copy = copies[j];
    std::string dest = destOf(copy);
    std::vector<WriteLink>& links = links_[{copy.SrcTable, dest}];
    for (size_t i = 0; i < kCount; ++i) {
      const LinkRewrite& r = kRewrites[i];
      if (!at_write_[i] || r.table != dest) continue;
      if (!r.opts.Range.empty() && r.opts.Range != copy.SrcTable) continue;
      auto link = std::find_if(links.begin(), links.end(),
                               [&](const WriteLink& l) { return l.column == r.field; });
      if (link == links.end()) {
        std::vector<int64_t>& late = late_[{r.table, r.field}];
        links.push_back(WriteLink{.column = r.field,
                                  .kind = linkColumn(run.target->conn(), r.table, r.field),
                                  .late = &late});
        link = links.end() - 1;
      }
      link->steps.push_back(LinkStep{.ids = &run.ids.Of(r.ids).Ids, .changed = &changed_[i]});
    }
  }
}

const std::vector<WriteLink>& LinkPlan::ForCopy(const std::string& src,
                                                const std::string& dest) const {
  static const std::vector<WriteLink> kNone;
  auto found = links_.find({src, dest});
  return found == links_.end() ? kNone : found->second;
}

void ReplaceLinks(RunState& run, const LinkPlan* plan) {
  StageBatch batch(run);
  const LinkRewrite* end = std::end(kRewrites);
  auto atWrite = [&](const LinkRewrite* step) {
    return plan != nullptr && plan->at_write_[static_cast<size_t>(step - std::begin(kRewrites))];
  };
  for (const LinkRewrite* step = std::begin(kRewrites); step != end;) {
    if (step->opts.TwoWay) {
      RewriteCounter counted(run, step->ids, step->table, step->field);
      run.observers.OldTable(step->ids);
      counted.CountChangesOf(run.target->conn());
      IdReplace(run, run.ids.Of(step->ids), step->table, step->field, step->opts);
      ++step;
      continue;
    }
    // The one-way rewrites that follow each other on one table share a pass; the report
    // lists them in their order all the same. Those the copies applied as they wrote count
    // the rows they changed there, and rewrite here only the rows the copies left to them,
    // one column at a time: the other columns of those rows are rewritten already.
    std::deque<RewriteCounter> counts;
    RewritePass pass(run, step->table);
    std::vector<std::pair<const LinkRewrite*, RewriteCounter*>> written;
    for (const std::string table = step->table;
         step != end && !step->opts.TwoWay && table == step->table; ++step) {
      counts.emplace_back(run, step->ids, step->table, step->field);
      if (atWrite(step)) {
        counts.back().Changed(plan->changed_[static_cast<size_t>(step - std::begin(kRewrites))]);
        written.emplace_back(step, &counts.back());
      } else {
        pass.Add(run.ids.Of(step->ids), step->field, step->opts, &counts.back());
      }
    }
    run.observers.OldTable(counts.front().ids());
    pass.Run();
    std::vector<std::string> fields;
    for (const auto& [rewrite, counted] : written) {
      if (std::find(fields.begin(), fields.end(), rewrite->field) == fields.end()) {
        fields.push_back(rewrite->field);
      }
    }
    for (const std::string& field : fields) {
      auto late = plan->late_.find({written.front().first->table, field});
      if (late == plan->late_.end() || late->second.empty()) continue;
      RewritePass rows(run, written.front().first->table);
      for (const auto& [rewrite, counted] : written) {
        if (rewrite->field == field) {
          rows.Add(run.ids.Of(rewrite->ids), rewrite->field, rewrite->opts, counted);
        }
      }
      rows.Run(&late->second);
    }
  }
  batch.Commit();
}

}  // namespace motrek
