#pragma once

// Everything the record stages write to the target goes through this narrow interface, so
// that one set of stages serves both the import, which writes, and the dry run (-check),
// which only records what would be written.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/db/sqlite.h"

namespace motrek {

// The rows of one INSERT text.
class Inserter {
 public:
  virtual ~Inserter() = default;
  // Writes one row of `values` and returns its new identifier. Throws sys::Failure with
  // the database's text.
  virtual int64_t Insert(const db::Params& values) = 0;
};

class TargetWriter {
 public:
  virtual ~TargetWriter() = default;

  // The writer of rows of `columns` into the target table `table`.
  virtual std::unique_ptr<Inserter> Prepare(const std::string& table,
                                            const std::vector<std::string>& columns) = 0;

  // The identifier of the row of the reference table `table` named exactly `name`, added
  // when there is none; `added` tells which. Throws sys::Failure with the database's text.
  virtual int64_t Ref(const std::string& table, const std::string& name, bool* added) = 0;
};

// Writes into the target database: each statement belongs to the open stage's batch, or
// commits on its own without one. A statement is prepared at its first row, so a copy that
// writes nothing prepares nothing.
class RealTarget : public TargetWriter {
 public:
  explicit RealTarget(db::Conn& conn) : conn_(conn) {}
  std::unique_ptr<Inserter> Prepare(const std::string& table,
                                    const std::vector<std::string>& columns) override;
  int64_t Ref(const std::string& table, const std::string& name, bool* added) override;

 private:
  db::Conn& conn_;
};

// Writes nothing: each INSERT text is prepared against the target (opened read only) and
// never run, so that a missing table or column shows as it would in the import, even for a
// copy without rows; a row gets a made-up identifier, unique in the run and above 0; a
// reference name gets the identifier of the row that has it, in the target or among the rows
// this run would have written, or a made-up one. What would make the import fail is noted
// as a problem, once each.
class DryTarget : public TargetWriter {
 public:
  // The target the statements are prepared against; set before the first of them.
  void Use(db::Conn& conn) { conn_ = &conn; }
  std::unique_ptr<Inserter> Prepare(const std::string& table,
                                    const std::vector<std::string>& columns) override;

  // Prepares the statement `sql` of the target's own writes (the record writer's) the same
  // way, without a writer of rows.
  void PrepareText(const std::string& sql);

  // A row of `table` with the name `name` would have the made-up identifier `id`; the first
  // one of a name stays.
  void Wrote(const std::string& table, const std::string& name, int64_t id) {
    refs_[table].emplace(name, id);
  }
  int64_t Ref(const std::string& table, const std::string& name, bool* added) override;

  // Notes `text` as a problem unless it is noted already.
  void Problem(const std::string& text);
  const std::vector<std::string>& problems() const { return problems_; }

  int64_t NextID() { return ++next_id_; }

 private:
  db::Conn* conn_ = nullptr;
  std::vector<std::string> problems_;
  std::set<std::string> seen_;                                  // problems already listed
  std::set<std::string> prepared_;                              // INSERT texts already tried
  std::map<std::string, std::map<std::string, int64_t>> refs_;  // table, name, made-up id
  int64_t next_id_ = 0;
};

}  // namespace motrek
