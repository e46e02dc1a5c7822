#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cmd/motrek/history/history.h"
#include "cmd/motrek/ids/ids.h"
#include "cmd/motrek/observe/log.h"
#include "cmd/motrek/observe/observer.h"
#include "cmd/motrek/run/target.h"
#include "pkg/db/base.h"
#include "pkg/db/batch.h"
#include "pkg/db/db.h"
#include "pkg/db/sqlite.h"

namespace motrek {

// How long the run waits, at any moment, for a target that another program holds: before the
// backup, the restore and the opening of the target, and at every statement and commit of
// the import.
inline constexpr std::chrono::milliseconds kTargetWait = std::chrono::seconds(60);

// The settings, handles and state of one run. The run sequence builds it and hands it to
// every stage by reference; nothing of a run lives anywhere else. Tests build their own.
struct RunState {
  std::string old_db_path;     // absolute path of the old database
  std::string old_dir;         // its directory: "motrek.log" and "codes.json" live here
  std::string target_dir;      // the "user" or "users" directory that holds "app.db"
  std::string target_db_path;  // "app.db" in target_dir
  std::string codes_path;      // "codes.json" in old_dir
  bool photos_off = false;     // -ni
  // The wait for the target (kTargetWait; a build for the tests may make it shorter).
  std::chrono::milliseconds target_wait = kTargetWait;

  std::unique_ptr<db::Base> base;
  std::unique_ptr<db::Conn> source;  // the old database, read only
  std::unique_ptr<db::DB> target;

  // Where the stages write to the target: the database itself, or nothing in a dry run.
  std::unique_ptr<TargetWriter> writer;

  // The correspondence of old and new identifiers.
  Identifiers ids;

  // Target column name to its combo's items, lower-cased title to id: StrToCombo's cache.
  std::map<std::string, std::map<std::string, int64_t>> combos;

  // The target's record of its imports, when the run keeps one (the tool does; tests may
  // not): the stages write into it what they completed.
  ImportRecord* record = nullptr;
  // The record's steps (ImportRecord), taken when the run keeps one, and nothing otherwise.
  void RecordBegin(const std::string& kind) {
    if (record != nullptr) record->Begin(kind);
  }
  void RecordStageDone(const std::string& stage) {
    if (record != nullptr) record->StageDone(stage);
  }
  void RecordEnd(const std::string& outcome) {
    if (record != nullptr) record->End(outcome);
  }

  // The batch of the open stage (see StageBatch); none outside a stage.
  db::Batch* batch = nullptr;
  // The stages that had a batch of their own so far, the open one included, and the rows
  // the open one wrote.
  int stage_batches = 0;
  int64_t stage_rows = 0;

  // Called at the points where a build for tests may stop the run, so that a test can place
  // another program's hold on the target exactly there (test_hooks.h): "begin N" before the
  // N-th stage batch begins its first transaction, "row R in N" after its R-th row, "commit
  // N" before its last commit. Empty in a build for use.
  std::function<void(const std::string& point)> test_point;

  Log log;

  // Everything the stages tell about their work.
  Observers observers;

  // Makes `target` the run's target, written by a RealTarget.
  void UseTarget(std::unique_ptr<db::DB> target_db) {
    writer.reset();
    target = std::move(target_db);
    writer = std::make_unique<RealTarget>(target->conn());
  }
};

}  // namespace motrek
