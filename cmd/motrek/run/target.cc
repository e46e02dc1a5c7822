/*
 * Turns table and column names into INSERT statements and either runs them on the target or, in a
 * dry run, prepares them and hands out made-up ids. Both writers build the text with the same
 * function, so the dry run tries the very statement the import would run. The dry inserter feeds
 * the names it sees back into its target's map, where a later Ref finds them before asking the
 * database.
 */
#include "cmd/motrek/run/target.h"

#include <exception>
#include <optional>
#include <variant>

namespace motrek {
namespace {

class RealInserter : public Inserter {
 public:
  RealInserter(db::Conn& conn, std::string sql) : conn_(conn), sql_(std::move(sql)) {}

  int64_t Insert(const db::Params& values) override {
    // The statement is kept for later rows; a bad table or column therefore fails here, not in
    // Prepare.
    if (!stmt_) stmt_.emplace(conn_.Prepare(sql_));
    stmt_->Exec(values);
    return conn_.LastInsertId();
  }

 private:
  db::Conn& conn_;
  std::string sql_;
  std::optional<db::Stmt> stmt_;
};

// A row of a table with a "name" column is remembered under its name, so that a reference
// look-up finds it as it would find the row in the target.
class DryInserter : public Inserter {
 public:
  DryInserter(DryTarget& target, std::string table, std::optional<size_t> name)
      : target_(target), table_(std::move(table)), name_(name) {}

  int64_t Insert(const db::Params& values) override {
    int64_t id = target_.NextID();
    // A row whose name is missing or is not text still takes an id but is not remembered.
    if (name_ && *name_ < values.size()) {
      if (const auto* name = std::get_if<std::string>(&values[*name_])) {
        target_.Wrote(table_, *name, id);
      }
    }
    return id;
  }

 private:
  DryTarget& target_;
  std::string table_;
  std::optional<size_t> name_;  // the position of the "name" column
};

// Table "shtat" with columns id and worker gives "INSERT INTO shtat (id,worker) VALUES (?,?)"; the
// marks follow the column order, so the values must too.
std::string insertText(const std::string& table, const std::vector<std::string>& columns) {
  std::string names, marks;
  for (size_t i = 0; i < columns.size(); ++i) {
    names += (i == 0 ? "" : ",") + columns[i];
    marks += i == 0 ? "?" : ",?";
  }
  return "INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")";
}

}  // namespace

std::unique_ptr<Inserter> RealTarget::Prepare(const std::string& table,
                                              const std::vector<std::string>& columns) {
  return std::make_unique<RealInserter>(conn_, insertText(table, columns));
}

int64_t RealTarget::Ref(const std::string& table, const std::string& name, bool* added) {
  *added = false;
  {
    // The inner block ends this query before the INSERT runs on the same connection.
    db::Rows rows = conn_.Query("SELECT id FROM " + table + " WHERE name = ?", {name});
    if (rows.Next()) return rows.Int(0);
  }
  conn_.Exec("INSERT INTO " + table + " (name) VALUES(?)", {name});
  *added = true;
  return conn_.LastInsertId();
}

std::unique_ptr<Inserter> DryTarget::Prepare(const std::string& table,
                                             const std::vector<std::string>& columns) {
  PrepareText(insertText(table, columns));
  std::optional<size_t> name;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == "name") name = i;
  }
  return std::make_unique<DryInserter>(*this, table, name);
}

void DryTarget::PrepareText(const std::string& sql) {
  if (!prepared_.insert(sql).second) return;
  try {
    // Prepared and bound, never stepped: nothing reaches the database.
    db::Rows unused = conn_->Query(sql, {});
  } catch (const std::exception& e) {
    Problem(std::string("ОШИБКА: целевая БД: ") + e.what());
  }
}

int64_t DryTarget::Ref(const std::string& table, const std::string& name, bool* added) {
  *added = false;
  // With no ids given yet, the first Ref of an unknown name returns 1 with `added` true, the
  // second returns 1 with `added` false.
  std::map<std::string, int64_t>& made_up = refs_[table];
  auto known = made_up.find(name);
  if (known != made_up.end()) return known->second;
  try {
    db::Rows rows = conn_->Query("SELECT id FROM " + table + " WHERE name = ?", {name});
    if (rows.Next()) return rows.Int(0);
  } catch (const std::exception& e) {
    // A failed look-up falls through to a made-up id, so the dry run goes on and can gather
    // further problems.
    Problem(std::string("ОШИБКА: целевая БД: ") + e.what());
  }
  int64_t id = NextID();
  made_up[name] = id;
  *added = true;
  return id;
}

void DryTarget::Problem(const std::string& text) {
  if (seen_.insert(text).second) problems_.push_back(text);
}

}  // namespace motrek
